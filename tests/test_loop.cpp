// The owning thread's loop as the program runs it (WinGetMsg and WinDispatchMsg until
// WM_QUIT): sent and posted messages, sends from other threads, timers and the quit. The
// same table runs on the core's own loop (kelvrin_core_tests) and under the window part.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os2.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Seen {
  ULONG msg;
  ULONG param;  // mp1 as a number; the timer's id for WM_TIMER
  Clock::time_point at;
};

// Owning thread only: the procedure runs there, also for messages other threads send.
std::vector<Seen> seen;
std::function<void(ULONG msg, ULONG param)> onMessage;

MRESULT LogProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_TIMER || msg >= WM_USER) {
    ULONG param = msg == WM_TIMER ? SHORT1FROMMP(mp1) : LONGFROMMP(mp1);
    seen.push_back({msg, param, Clock::now()});
    if (onMessage) onMessage(msg, param);
    return MRFROMLONG(param + 1);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

struct LoopCase;

class Loop : public ::testing::TestWithParam<LoopCase> {
 public:
  void SetUp() override {
    hab = WinInitialize(0);
    ASSERT_NE(hab, 0u);
    hmq = WinCreateMsgQueue(hab, 0);
    ASSERT_TRUE(WinRegisterClass(hab, "LoopTest", LogProc, 0, 0));
    hwnd = WinCreateWindow(HWND_OBJECT, "LoopTest", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 1, nullptr, nullptr);
    ASSERT_NE(hwnd, 0u);
    seen.clear();
    onMessage = nullptr;
  }
  void TearDown() override {
    JoinThreads();
    onMessage = nullptr;
    WinDestroyWindow(hwnd);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
  }

  // Runs the program's loop until WM_QUIT. A guard posts the quit after 10 s, so that a
  // lost wake-up fails the case instead of hanging it; false when the guard ended it.
  bool RunLoop() {
    std::mutex m;
    std::condition_variable cv;
    bool over = false, guardFired = false;
    std::thread guard([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return over; })) {
        guardFired = true;
        WinPostMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr);
      }
    });
    QMSG qmsg;
    while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);
    {
      std::lock_guard<std::mutex> lock(m);
      over = true;
    }
    cv.notify_all();
    guard.join();
    return !guardFired;
  }

  // Another thread with its own anchor block and queue, as the watcher has.
  void OnThread(std::function<void()> fn) {
    threads.emplace_back([fn] {
      HAB habT = WinInitialize(0);
      WinCreateMsgQueue(habT, 0);
      fn();
    });
  }

  void JoinThreads() {
    for (std::thread& t : threads) t.join();
    threads.clear();
  }

  void Quit() { WinPostMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr); }

  std::vector<ULONG> Messages(bool (*keep)(const Seen&)) const {
    std::vector<ULONG> out;
    for (const Seen& s : seen)
      if (keep(s)) out.push_back(s.param);
    return out;
  }

  HAB hab = 0;
  HMQ hmq = 0;
  HWND hwnd = 0;
  std::vector<std::thread> threads;
};

struct LoopCase {
  const char* name;
  void (*run)(Loop& loop, HWND hwnd, HAB hab);
};

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

constexpr ULONG kSent = WM_USER + 1;
constexpr ULONG kPosted = WM_USER + 2;

bool IsSent(const Seen& s) { return s.msg == kSent; }
bool IsPosted(const Seen& s) { return s.msg == kPosted; }
bool IsTimer(const Seen& s) { return s.msg == WM_TIMER; }

// Sends wait for their answer and come in the order sent; posts come in the order posted.
void PostedAndSentInOrder(Loop& loop, HWND hwnd, HAB) {
  std::atomic<ULONG> first{0}, second{0};
  loop.OnThread([&first, &second, hwnd] {
    first = LONGFROMMR(WinSendMsg(hwnd, kSent, MPFROMLONG(10), nullptr));
    WinPostMsg(hwnd, kPosted, MPFROMLONG(1), nullptr);
    WinPostMsg(hwnd, kPosted, MPFROMLONG(2), nullptr);
    second = LONGFROMMR(WinSendMsg(hwnd, kSent, MPFROMLONG(20), nullptr));
    WinPostMsg(hwnd, kPosted, MPFROMLONG(3), nullptr);
    WinPostMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr);
  });
  ASSERT_TRUE(loop.RunLoop());
  EXPECT_EQ(first, 11u);
  EXPECT_EQ(second, 21u);
  EXPECT_EQ(loop.Messages(IsSent), (std::vector<ULONG>{10, 20}));
  EXPECT_EQ(loop.Messages(IsPosted), (std::vector<ULONG>{1, 2, 3}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().msg, kSent);
}

// Several threads send at once; every send gets its own answer, each thread's in order.
void SendsFromManyThreads(Loop& loop, HWND hwnd, HAB) {
  constexpr int kThreads = 4, kEach = 200;
  static std::atomic<int> wrong, running;
  wrong = 0;
  running = kThreads;
  for (int t = 0; t < kThreads; ++t) {
    loop.OnThread([t, hwnd] {
      for (ULONG i = 0; i < kEach; ++i) {
        ULONG value = t * 1000 + i;
        if (LONGFROMMR(WinSendMsg(hwnd, kSent, MPFROMLONG(value), nullptr)) != value + 1) ++wrong;
      }
      if (--running == 0) WinPostMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr);
    });
  }
  ASSERT_TRUE(loop.RunLoop());
  EXPECT_EQ(wrong, 0);
  std::vector<ULONG> last(kThreads, 0);
  std::vector<int> count(kThreads, 0);
  for (ULONG value : loop.Messages(IsSent)) {
    int t = value / 1000;
    if (count[t]++) {
      EXPECT_GT(value, last[t]) << "thread " << t << " out of order";
    }
    last[t] = value;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kEach) << "thread " << t;
}

// A timer ticks no sooner than its period, again and again.
void TimerKeepsItsPeriod(Loop& loop, HWND hwnd, HAB hab) {
  onMessage = [&loop](ULONG msg, ULONG) {
    if (seen.size() == 4) loop.Quit();
  };
  ASSERT_EQ(WinStartTimer(hab, hwnd, 3, 20), 3u);
  ASSERT_TRUE(loop.RunLoop());
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].param, 3u);
    EXPECT_GE(seen[i].at - seen[i - 1].at, std::chrono::milliseconds(19)) << "tick " << i << " came early";
  }
}

// A stopped timer stays quiet while another ticks; started again, it ticks again.
void StoppedTimerIsQuietAndRestarts(Loop& loop, HWND hwnd, HAB hab) {
  static int ticksOfOther, ticksOfStopped;
  ticksOfOther = ticksOfStopped = 0;
  onMessage = [&loop, hwnd, hab](ULONG msg, ULONG id) {
    if (msg != WM_TIMER) return;
    if (id == 1) {
      if (++ticksOfStopped == 1) WinStopTimer(hab, hwnd, 1);
      else loop.Quit();
    } else if (++ticksOfOther == 10) {
      WinStartTimer(hab, hwnd, 1, 5);
    }
  };
  WinStartTimer(hab, hwnd, 1, 5);
  WinStartTimer(hab, hwnd, 2, 2);
  ASSERT_TRUE(loop.RunLoop());
  EXPECT_EQ(ticksOfStopped, 2);
  // Between the stop and the new start, only the other timer ticked.
  size_t firstTick = 0;
  while (seen[firstTick].param != 1) ++firstTick;
  int othersBetween = 0;
  for (size_t i = firstTick + 1; i < seen.size() && seen[i].param != 1; ++i) ++othersBetween;
  EXPECT_GE(othersBetween, 10);
}

// A 0 ms timer ticks on every turn of the loop and still lets every post through.
void ZeroMsTimerLetsPostsThrough(Loop& loop, HWND hwnd, HAB hab) {
  constexpr ULONG kPosts = 50;
  static bool quitting;
  quitting = false;
  onMessage = [&loop](ULONG, ULONG) {
    if (!quitting && loop.Messages(IsPosted).size() == kPosts && loop.Messages(IsTimer).size() >= 3) {
      quitting = true;
      loop.Quit();
    }
  };
  ASSERT_EQ(WinStartTimer(hab, hwnd, 9, 0), 9u);
  loop.OnThread([hwnd] {
    for (ULONG i = 1; i <= kPosts; ++i) WinPostMsg(hwnd, kPosted, MPFROMLONG(i), nullptr);
  });
  ASSERT_TRUE(loop.RunLoop());
  std::vector<ULONG> expected;
  for (ULONG i = 1; i <= kPosts; ++i) expected.push_back(i);
  EXPECT_EQ(loop.Messages(IsPosted), expected);
}

// The timer's procedure posts; each post is dispatched before the next tick.
void TimerAndPostTogether(Loop& loop, HWND hwnd, HAB hab) {
  onMessage = [&loop, hwnd, hab](ULONG msg, ULONG param) {
    if (msg == WM_TIMER) {
      WinPostMsg(hwnd, kPosted, MPFROMLONG(seen.size()), nullptr);
    } else if (param >= 9) {
      WinStopTimer(hab, hwnd, 4);
      loop.Quit();
    }
  };
  WinStartTimer(hab, hwnd, 4, 5);
  ASSERT_TRUE(loop.RunLoop());
  ASSERT_EQ(seen.size(), 10u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].msg, i % 2 ? kPosted : (ULONG)WM_TIMER) << i;
}

// A loop that waits for a timer far off wakes at once for a post from another thread.
void PostWakesALoopWaitingForAFarTimer(Loop& loop, HWND hwnd, HAB hab) {
  static std::mutex m;
  static std::condition_variable cv;
  static bool go;
  go = false;
  onMessage = [&loop, hwnd, hab](ULONG msg, ULONG id) {
    if (msg == WM_TIMER && id == 5) {
      // The short timer is done: from now on the loop waits for the long one alone.
      WinStopTimer(hab, hwnd, 5);
      std::lock_guard<std::mutex> lock(m);
      go = true;
      cv.notify_all();
    } else if (msg == kPosted) {
      loop.Quit();
    }
  };
  WinStartTimer(hab, hwnd, 6, 600000);
  WinStartTimer(hab, hwnd, 5, 5);
  loop.OnThread([hwnd] {
    std::unique_lock<std::mutex> lock(m);
    if (cv.wait_for(lock, std::chrono::seconds(10), [] { return go; }))
      WinPostMsg(hwnd, kPosted, MPFROMLONG(1), nullptr);
  });
  EXPECT_TRUE(loop.RunLoop()) << "the post did not wake the loop";
  EXPECT_EQ(loop.Messages(IsPosted), (std::vector<ULONG>{1}));
}

// WM_QUIT ends the loop after what was posted before it; what came after stays queued.
void QuitEndsTheLoopInQueueOrder(Loop& loop, HWND hwnd, HAB hab) {
  loop.OnThread([hwnd] {
    WinPostMsg(hwnd, kPosted, MPFROMLONG(1), nullptr);
    WinPostMsg(hwnd, kPosted, MPFROMLONG(2), nullptr);
    WinPostMsg(NULLHANDLE, WM_QUIT, nullptr, nullptr);
    WinPostMsg(hwnd, kPosted, MPFROMLONG(3), nullptr);
  });
  ASSERT_TRUE(loop.RunLoop());
  loop.JoinThreads();
  EXPECT_EQ(loop.Messages(IsPosted), (std::vector<ULONG>{1, 2}));
  QMSG qmsg;
  ASSERT_TRUE(WinPeekMsg(hab, &qmsg, NULLHANDLE, 0, 0, PM_REMOVE));
  EXPECT_EQ(qmsg.msg, kPosted);
  EXPECT_EQ(LONGFROMMP(qmsg.mp1), 3u);
}

const LoopCase kLoopCases[] = {
    {"PostedAndSentInOrder", PostedAndSentInOrder},
    {"SendsFromManyThreads", SendsFromManyThreads},
    {"TimerKeepsItsPeriod", TimerKeepsItsPeriod},
    {"StoppedTimerIsQuietAndRestarts", StoppedTimerIsQuietAndRestarts},
    {"ZeroMsTimerLetsPostsThrough", ZeroMsTimerLetsPostsThrough},
    {"TimerAndPostTogether", TimerAndPostTogether},
    {"PostWakesALoopWaitingForAFarTimer", PostWakesALoopWaitingForAFarTimer},
    {"QuitEndsTheLoopInQueueOrder", QuitEndsTheLoopInQueueOrder},
};

TEST_P(Loop, Behaves) { GetParam().run(*this, hwnd, hab); }

INSTANTIATE_TEST_SUITE_P(Cases, Loop, ::testing::ValuesIn(kLoopCases),
                         [](const ::testing::TestParamInfo<LoopCase>& info) { return std::string(info.param.name); });

}  // namespace
