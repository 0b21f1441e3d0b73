// The layer's timers, and the loop the owning thread waits in when no window part is
// installed: poll on one eventfd that other threads write to, with the next timer as timeout.
//
// Why our own loop and not sd-event or one timerfd per timer: the core needs one wake-up
// from other threads and a handful of timers (window timers, the autosave). One eventfd and
// a short list of deadlines do that with a single poll per wait, no descriptor and no system
// call per timer start, and without tying kelvrinctl and the window program to libsystemd.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/pmint.h"
#include "platform/pmwinsys.h"

namespace pm {
namespace {

using Clock = std::chrono::steady_clock;

struct LoopTimer {
  Clock::duration period;
  Clock::time_point due;
  bool repeat;
  std::function<void()> fire;
};

// Owning thread only. A few timers at most: a map walked in full is cheaper than a heap.
std::map<uint64_t, LoopTimer> loopTimers;
uint64_t lastTimerId = 0;
Clock::time_point armedDue = Clock::time_point::max();  // what the loop was last told

// Whole milliseconds until t, rounded up so that a wait never ends before t.
int MsUntil(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now + std::chrono::milliseconds(1) -
                                                                  Clock::duration(1));
  return static_cast<int>(std::min<long long>(ms.count(), 0x7FFFFFFF));
}

Clock::time_point NextDue() {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& t : loopTimers) next = std::min(next, t.second.due);
  return next;
}

// Tells the loop when the next timer is due, when that changed.
void ArmLoop() {
  Clock::time_point next = NextDue();
  if (next == armedDue) return;
  armedDue = next;
  const EventLoop* loop = CurrentEventLoop();
  if (!loop || !loop->timersChanged) return;
  loop->timersChanged(next == Clock::time_point::max() ? -1 : MsUntil(next, Clock::now()));
}

// ---- the loop without a window part ----------------------------------------------------

int wakeFd = -1;  // made once, never closed: a sender may write to it while the loop stops

bool PollStart() {
  if (wakeFd < 0) wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wakeFd >= 0;
}

void PollStop() {}

void PollWake() {
  uint64_t one = 1;
  // A full counter still wakes the reader: nothing is lost when the write fails.
  (void)!write(wakeFd, &one, sizeof one);
}

void PollWait(int timeoutMs) {
  int untilTimer = MsUntilNextTimer();
  if (untilTimer >= 0 && (timeoutMs < 0 || untilTimer < timeoutMs)) timeoutMs = untilTimer;
  struct pollfd pfd = {wakeFd, POLLIN, 0};
  int n = poll(&pfd, 1, timeoutMs);
  if (n > 0 && (pfd.revents & POLLIN)) {
    uint64_t count;
    (void)!read(wakeFd, &count, sizeof count);
    ServeWake();
  }
  RunDueTimers();
}

const EventLoop kPollLoop = {PollStart, PollStop, PollWake, nullptr, PollWait};

}  // namespace

const EventLoop* CoreEventLoop() { return &kPollLoop; }

uint64_t AddTimer(ULONG periodMs, bool repeat, std::function<void()> fire) {
  uint64_t id = ++lastTimerId;
  auto period = std::chrono::milliseconds(periodMs);
  loopTimers[id] = LoopTimer{period, Clock::now() + period, repeat, std::move(fire)};
  ArmLoop();
  return id;
}

bool RestartTimer(uint64_t id, ULONG periodMs) {
  auto it = loopTimers.find(id);
  if (it == loopTimers.end()) return false;
  it->second.period = std::chrono::milliseconds(periodMs);
  it->second.due = Clock::now() + it->second.period;
  ArmLoop();
  return true;
}

void RemoveTimer(uint64_t id) {
  if (loopTimers.erase(id)) ArmLoop();
}

void RemoveAllTimers() {
  loopTimers.clear();
  armedDue = Clock::time_point::max();
}

int MsUntilNextTimer() {
  Clock::time_point next = NextDue();
  return next == Clock::time_point::max() ? -1 : MsUntil(next, Clock::now());
}

void RunDueTimers() {
  Clock::time_point now = Clock::now();
  std::vector<uint64_t> due;
  for (const auto& t : loopTimers)
    if (t.second.due <= now) due.push_back(t.first);
  for (uint64_t id : due) {
    // A timer fired before may have stopped or restarted this one.
    auto it = loopTimers.find(id);
    if (it == loopTimers.end() || it->second.due > now) continue;
    std::function<void()> fire = it->second.fire;
    if (it->second.repeat) it->second.due = now + it->second.period;
    else loopTimers.erase(it);
    // The loop learns of the next deadline before the timer runs: its procedure may open a
    // modal loop, and timers keep running in there.
    armedDue = Clock::time_point::min();
    ArmLoop();
    fire();
  }
  armedDue = Clock::time_point::min();
  ArmLoop();
}

}  // namespace pm
