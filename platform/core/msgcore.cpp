// The window handle table, anchor blocks and queues, and the delivery of sent and posted
// messages across threads, on the loop of the core or of the window part.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pmint.h"
#include "platform/pmtest.h"
#include "platform/pmwinsys.h"

namespace pm {
namespace {

constexpr ULONG kFirstSlot = 16;  // keeps handles clear of HWND_DESKTOP ... HWND_BOTTOM
constexpr ULONG kSlots = 0x10000;
constexpr ERRORID kSeverityError = 0x0004;

struct Slot {
  WindowRec* rec = nullptr;
  USHORT generation = 1;
};

// Guards the windowSlots so that other threads may ask whether a handle is valid. What other
// threads touch is never destroyed: the watcher and the reaper still run while the process
// exits, and a global destructor must not free what they read.
std::mutex tableMutex;
std::vector<Slot>& windowSlots = *new std::vector<Slot>(kFirstSlot);
std::vector<ULONG>& freeSlots = *new std::vector<ULONG>;
uint64_t sequence = 0;

struct PendingSend {
  HWND hwnd;
  ULONG msg;
  MPARAM mp1;
  MPARAM mp2;
  MRESULT result = nullptr;
  bool done = false;
};

// Guards the queues below and the up flag.
std::mutex queueMutex;
// Never destroyed: another thread may still wait in WinSendMsg when the process exits, and
// destroying a condition variable that has a waiter blocks the exit.
std::condition_variable& sendDone = *new std::condition_variable;
std::deque<PendingSend*>& pendingSends = *new std::deque<PendingSend*>;
std::deque<QMSG>& postQueue = *new std::deque<QMSG>;
// Calls other threads asked the owning thread to make (tests and benchmarks).
std::deque<std::function<void()>>& pendingCalls = *new std::deque<std::function<void()>>;
bool up = false;
// A wake-up is on its way to the owning thread: more work needs no second one.
bool wakePending = false;
const EventLoop* eventLoop = nullptr;  // the loop in use while up

std::thread::id uiThread;
std::atomic<bool> uiThreadKnown{false};
std::atomic<ULONG> nextHab{1};
thread_local HAB threadHab = 0;
thread_local ERRORID lastError = 0;
std::vector<ModalLoopScope*> modalLoops;  // innermost last

// Texts that a window procedure sets while it serves a message another thread sent reach
// their widgets once a frame, as the screen would show them: the status line that every
// pass sets and sets back costs no painting, and no wake-up, when the pass is shorter than
// a frame.
constexpr int kFrameMs = 16;
bool servingOtherThread = false;  // owning thread only, like the two below
struct DeferredText {
  HWND hwnd;
  std::string shown;  // the text its widget shows
};
std::vector<DeferredText> deferredTexts;
uint64_t frameTimer = 0;

// The widgets show the texts their windows hold now; a text set back to what a widget
// already shows changes nothing there.
void ShowDeferredTexts() {
  frameTimer = 0;  // it fired, and does not repeat
  std::vector<DeferredText> texts;
  texts.swap(deferredTexts);
  for (const DeferredText& t : texts) {
    WindowRec* rec = FindWindow(t.hwnd);
    if (rec && rec->onTextChanged) rec->onTextChanged(*rec);
  }
}

// Called with queueMutex held.
void WakeLocked() {
  if (!up || wakePending) return;
  wakePending = true;
  eventLoop->wake();
}

MRESULT CallProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !rec->proc) return nullptr;
  return rec->proc(hwnd, msg, mp1, mp2);
}

bool PopPosted(QMSG* out, bool includeQuit) {
  std::lock_guard<std::mutex> lock(queueMutex);
  for (auto it = postQueue.begin(); it != postQueue.end(); ++it) {
    if (!includeQuit && it->msg == WM_QUIT) continue;
    *out = *it;
    postQueue.erase(it);
    return true;
  }
  return false;
}

const WindowSystem* windowSystem = nullptr;

// The message core alone runs on its own loop; the window part brings Qt's, and fails
// without a display.
bool StartWindowSystem() {
  if (windowSystem && !windowSystem->start()) return false;
  const EventLoop* loop = windowSystem ? windowSystem->loop : CoreEventLoop();
  if (!loop->start()) return false;
  std::lock_guard<std::mutex> lock(queueMutex);
  eventLoop = loop;
  wakePending = false;
  up = true;
  return true;
}

void StopWindowSystem() {
  std::vector<HWND> all;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    for (ULONG i = kFirstSlot; i < windowSlots.size(); ++i) {
      WindowRec* rec = windowSlots[i].rec;
      if (rec && !rec->parent) all.push_back(rec->hwnd);
    }
  }
  for (HWND hwnd : all) WinDestroyWindow(hwnd);
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    up = false;
    pendingSends.clear();  // their senders see up == false and return 0
    postQueue.clear();
    pendingCalls.clear();
  }
  sendDone.notify_all();
  deferredTexts.clear();
  frameTimer = 0;
  RemoveAllTimers();
  eventLoop->stop();
  std::lock_guard<std::mutex> lock(queueMutex);
  eventLoop = nullptr;
}

}  // namespace

HWND AddWindow(WindowRec* rec) {
  std::lock_guard<std::mutex> lock(tableMutex);
  ULONG index;
  if (!freeSlots.empty()) {
    index = freeSlots.back();
    freeSlots.pop_back();
  } else if (windowSlots.size() < kSlots) {
    index = static_cast<ULONG>(windowSlots.size());
    windowSlots.emplace_back();
  } else {
    return 0;
  }
  windowSlots[index].rec = rec;
  rec->sequence = ++sequence;
  rec->hwnd = (static_cast<ULONG>(windowSlots[index].generation) << 16) | index;
  return rec->hwnd;
}

WindowRec* FindWindow(HWND hwnd) {
  std::lock_guard<std::mutex> lock(tableMutex);
  ULONG index = hwnd & 0xFFFF;
  if (index < kFirstSlot || index >= windowSlots.size()) return nullptr;
  const Slot& slot = windowSlots[index];
  if (!slot.rec || slot.generation != (hwnd >> 16)) return nullptr;
  return slot.rec;
}

std::vector<HWND> ChildWindows(HWND hwnd) {
  std::vector<std::pair<uint64_t, HWND>> found;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    for (ULONG i = kFirstSlot; i < windowSlots.size(); ++i) {
      WindowRec* rec = windowSlots[i].rec;
      if (rec && rec->parent == hwnd && !rec->destroying) found.emplace_back(rec->sequence, rec->hwnd);
    }
  }
  // Slots are reused, so handles say nothing about the order of creation.
  std::sort(found.begin(), found.end());
  std::vector<HWND> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

std::vector<HWND> AllWindows() {
  std::vector<std::pair<uint64_t, HWND>> found;
  {
    std::lock_guard<std::mutex> lock(tableMutex);
    for (ULONG i = kFirstSlot; i < windowSlots.size(); ++i) {
      WindowRec* rec = windowSlots[i].rec;
      if (rec && !rec->destroying) found.emplace_back(rec->sequence, rec->hwnd);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<HWND> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

void ReleaseWindowSlot(HWND hwnd) {
  std::lock_guard<std::mutex> lock(tableMutex);
  ULONG index = hwnd & 0xFFFF;
  if (index < kFirstSlot || index >= windowSlots.size()) return;
  windowSlots[index].rec = nullptr;
  if (++windowSlots[index].generation == 0) windowSlots[index].generation = 1;
  freeSlots.push_back(index);
}

bool IsUiThread() { return uiThreadKnown && std::this_thread::get_id() == uiThread; }

bool WindowSystemUp() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return up;
}

void SetLastError(ERRORID code) { lastError = code ? ((kSeverityError << 16) | (code & 0xFFFF)) : 0; }

const EventLoop* CurrentEventLoop() { return eventLoop; }

void ServeWake() {
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    wakePending = false;
  }
  ServeSentMessages();
  if (!modalLoops.empty()) {
    DispatchPostedMessages();
    EndModalLoopForQuit();
  }
}

static bool ServePendingCall() {
  std::function<void()> call;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (pendingCalls.empty()) return false;
    call = std::move(pendingCalls.front());
    pendingCalls.pop_front();
  }
  call();
  return true;
}

void ServeSentMessages() {
  while (ServePendingCall()) {
  }
  for (;;) {
    PendingSend* ps;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (pendingSends.empty()) return;
      ps = pendingSends.front();
      pendingSends.pop_front();
    }
    bool wasServing = servingOtherThread;
    servingOtherThread = true;
    MRESULT result = CallProc(ps->hwnd, ps->msg, ps->mp1, ps->mp2);
    servingOtherThread = wasServing;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      ps->result = result;
      ps->done = true;
    }
    sendDone.notify_all();
  }
}

bool DeferTextToFrame(WindowRec& rec, const std::string& shownBefore) {
  auto it = std::find_if(deferredTexts.begin(), deferredTexts.end(),
                         [&](const DeferredText& t) { return t.hwnd == rec.hwnd; });
  // An entry field's widget holds its text itself: it is always set at once.
  if (!servingOtherThread || !rec.widget || rec.queryText) {
    // Set at once, the widget shows the window's text again: nothing is left for the frame.
    if (it != deferredTexts.end()) deferredTexts.erase(it);
    return false;
  }
  if (it == deferredTexts.end()) it = deferredTexts.insert(deferredTexts.end(), {rec.hwnd, shownBefore});
  // Set back to what the widget shows: nothing is left to show.
  if (rec.text == it->shown) deferredTexts.erase(it);
  if (deferredTexts.empty()) {
    RemoveTimer(frameTimer);
    frameTimer = 0;
  } else if (!frameTimer) {
    frameTimer = AddTimer(kFrameMs, false, ShowDeferredTexts);
  }
  return true;
}

void DispatchPostedMessages() {
  QMSG qmsg;
  while (PopPosted(&qmsg, false)) WinDispatchMsg(threadHab, &qmsg);
}

static bool QuitQueued() {
  std::lock_guard<std::mutex> lock(queueMutex);
  for (const QMSG& q : postQueue)
    if (q.msg == WM_QUIT) return true;
  return false;
}

// Has the owning thread's loop look at the queue: a modal loop dispatches what waits there
// and ends on a queued quit.
static void WakeIfPostsQueued() {
  std::lock_guard<std::mutex> lock(queueMutex);
  if (!postQueue.empty()) WakeLocked();
}

void EndModalLoopForQuit() {
  if (modalLoops.empty() || !QuitQueued()) return;
  ModalLoopScope* innermost = modalLoops.back();
  if (innermost->quitRequested_) return;
  innermost->quitRequested_ = true;
  if (innermost->endLoop_) innermost->endLoop_();
}

ModalLoopScope::ModalLoopScope(std::function<void()> endLoop) : endLoop_(std::move(endLoop)) {
  modalLoops.push_back(this);
  // What the user does inside the loop is served as usual, not as part of the sent message
  // that opened it.
  wasServingOtherThread_ = servingOtherThread;
  servingOtherThread = false;
  // Messages queued before the loop began (for instance the end of a program the watcher
  // waits for) are dispatched as soon as it runs.
  WakeIfPostsQueued();
}

ModalLoopScope::~ModalLoopScope() {
  modalLoops.erase(std::find(modalLoops.begin(), modalLoops.end(), this));
  servingOtherThread = wasServingOtherThread_;
  // The loop around this one ends next, up to the main loop, which takes WM_QUIT.
  if (!modalLoops.empty()) WakeIfPostsQueued();
}

std::string Utf8(PCSZ psz) { return psz ? std::string(psz) : std::string(); }

size_t TruncateUtf8(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  size_t n = maxBytes;
  // Step back over continuation bytes to the start of the character that was cut.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

void DropPostedMessagesFor(HWND hwnd) {
  std::lock_guard<std::mutex> lock(queueMutex);
  for (auto it = postQueue.begin(); it != postQueue.end();) {
    if (it->hwnd == hwnd) it = postQueue.erase(it);
    else ++it;
  }
}

const WindowSystem* InstalledWindowSystem() { return windowSystem; }

void InstallWindowSystem(const WindowSystem* installed) { windowSystem = installed; }

}  // namespace pm

using namespace pm;

HAB WinInitialize(ULONG) {
  if (threadHab) return threadHab;
  if (!uiThreadKnown || std::this_thread::get_id() == uiThread) {
    if (!StartWindowSystem()) return 0;
    uiThread = std::this_thread::get_id();
    uiThreadKnown = true;
  }
  threadHab = nextHab++;
  return threadHab;
}

BOOL WinTerminate(HAB hab) {
  if (!hab || hab != threadHab) return FALSE;
  if (IsUiThread() && WindowSystemUp()) StopWindowSystem();
  threadHab = 0;
  return TRUE;
}

HMQ WinCreateMsgQueue(HAB hab, LONG) { return hab && hab == threadHab ? hab : 0; }

BOOL WinDestroyMsgQueue(HMQ hmq) { return hmq != 0; }

ERRORID WinGetLastError(HAB) {
  ERRORID e = lastError;
  lastError = 0;
  return e;
}

MRESULT WinSendMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (IsUiThread()) {
    if (!FindWindow(hwnd)) {
      SetLastError(PMERR_INVALID_HWND);
      return nullptr;
    }
    return CallProc(hwnd, msg, mp1, mp2);
  }
  if (!FindWindow(hwnd)) return nullptr;
  PendingSend ps{hwnd, msg, mp1, mp2};
  std::unique_lock<std::mutex> lock(queueMutex);
  if (!up) return nullptr;
  pendingSends.push_back(&ps);
  WakeLocked();
  sendDone.wait(lock, [&] { return ps.done || !up; });
  if (!ps.done) {
    // The window system went down: the owning thread dropped the queue already.
    return nullptr;
  }
  return ps.result;
}

BOOL WinPostMsg(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (hwnd && !FindWindow(hwnd)) {
    SetLastError(PMERR_INVALID_HWND);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(queueMutex);
  if (!up) return FALSE;
  QMSG q{};
  q.hwnd = hwnd;
  q.msg = msg;
  q.mp1 = mp1;
  q.mp2 = mp2;
  postQueue.push_back(q);
  WakeLocked();
  return TRUE;
}

BOOL WinGetMsg(HAB, PQMSG pqmsg, HWND, ULONG, ULONG) {
  if (!IsUiThread()) return FALSE;
  for (;;) {
    ServeSentMessages();
    if (PopPosted(pqmsg, true)) return pqmsg->msg != WM_QUIT;
    if (!WindowSystemUp()) {
      *pqmsg = QMSG{};
      pqmsg->msg = WM_QUIT;
      return FALSE;
    }
    eventLoop->wait(-1);
  }
}

BOOL WinPeekMsg(HAB, PQMSG pqmsg, HWND, ULONG, ULONG, ULONG fl) {
  if (!IsUiThread() || !pqmsg) return FALSE;
  ServeSentMessages();
  if (fl & PM_REMOVE) return PopPosted(pqmsg, true) ? TRUE : FALSE;
  std::lock_guard<std::mutex> lock(queueMutex);
  if (postQueue.empty()) return FALSE;
  *pqmsg = postQueue.front();
  return TRUE;
}

MRESULT WinDispatchMsg(HAB, PQMSG pqmsg) {
  if (!pqmsg || !pqmsg->hwnd) return nullptr;
  return CallProc(pqmsg->hwnd, pqmsg->msg, pqmsg->mp1, pqmsg->mp2);
}

bool PmTestRunOnUiThread(const std::function<void()>& fn, int timeoutMs) {
  if (IsUiThread()) {
    fn();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (!up) return false;
    pendingCalls.push_back([fn, done] {
      fn();
      done->set_value();
    });
    WakeLocked();
  }
  return finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
}

bool PmTestRunUntil(const std::function<bool()>& cond, int timeoutMs) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    ServeSentMessages();
    DispatchPostedMessages();
    if (cond()) return true;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (elapsed.count() >= timeoutMs) return false;
    // Sleep in the loop until something arrives, at most a few milliseconds.
    if (WindowSystemUp()) eventLoop->wait(3);
    else std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
}
