// Event semaphores (posting, resetting, timed and indefinite waits, closing under a
// waiter), the critical section and thread creation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "sys/dossem.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits until cond() holds, at most timeoutMs; returns cond().
bool WaitFor(const std::function<bool()>& cond, int timeoutMs) {
  // The condition is tested before the clock, so it is tried at least once even with a timeout of
  // 0. A check that expects false spends the whole timeout.
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Gives each test its own unposted semaphore. TearDown ignores the result of closing, because some
// tests have already closed the handle themselves.
class EventSem : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DosCreateEventSem(nullptr, &hev, 0, FALSE), (APIRET)NO_ERROR); }
  void TearDown() override { DosCloseEventSem(hev); }
  HEV hev = 0;
};

TEST_F(EventSem, PostsBeforeAResetCountAsOne) {
  EXPECT_EQ(DosWaitEventSem(hev, SEM_IMMEDIATE_RETURN), (APIRET)ERROR_TIMEOUT);
  EXPECT_EQ(DosPostEventSem(hev), (APIRET)NO_ERROR);
  EXPECT_EQ(DosPostEventSem(hev), (APIRET)ERROR_ALREADY_POSTED);
  // Waiting consumes nothing: the post stays until reset.
  EXPECT_EQ(DosWaitEventSem(hev, 0), (APIRET)NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(hev, 0), (APIRET)NO_ERROR);
  ULONG cPosts = 0;
  EXPECT_EQ(DosResetEventSem(hev, &cPosts), (APIRET)NO_ERROR);
  // The post that returned ERROR_ALREADY_POSTED is counted too, which makes two.
  EXPECT_EQ(cPosts, 2u);
  EXPECT_EQ(DosResetEventSem(hev, &cPosts), (APIRET)ERROR_ALREADY_RESET);
  // The count is written even when the reset reports an error: it still held 2 from the call
  // before.
  EXPECT_EQ(cPosts, 0u);
  EXPECT_EQ(DosWaitEventSem(hev, 0), (APIRET)ERROR_TIMEOUT);
}

TEST_F(EventSem, CreatedPostedAndOpenedByHandle) {
  HEV hevPosted = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hevPosted, 0, TRUE), (APIRET)NO_ERROR);
  EXPECT_NE(hevPosted, hev);
  EXPECT_EQ(DosWaitEventSem(hevPosted, 0), (APIRET)NO_ERROR);
  // The handle goes in through the same variable it comes back in, as no name is given.
  HEV hevOpen = hevPosted;
  EXPECT_EQ(DosOpenEventSem(nullptr, &hevOpen), (APIRET)NO_ERROR);
  EXPECT_EQ(hevOpen, hevPosted);
  EXPECT_EQ(DosCloseEventSem(hevPosted), (APIRET)NO_ERROR);
}

TEST_F(EventSem, ClosedOrUnknownHandleIsInvalid) {
  EXPECT_EQ(DosCloseEventSem(hev), (APIRET)NO_ERROR);
  // A handle just closed, zero, and a high value that no call here returned must all fail alike in
  // each function.
  for (HEV bad : {hev, (HEV)0, (HEV)0xFFFFFFF0}) {
    SCOPED_TRACE(bad);
    HEV hevOpen = bad;
    EXPECT_EQ(DosOpenEventSem(nullptr, &hevOpen), (APIRET)ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosPostEventSem(bad), (APIRET)ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosResetEventSem(bad, nullptr), (APIRET)ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosWaitEventSem(bad, 0), (APIRET)ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosCloseEventSem(bad), (APIRET)ERROR_INVALID_HANDLE);
  }
  // A new semaphore never takes over the closed one's handle.
  HEV hevNew = 0;
  ASSERT_EQ(DosCreateEventSem(nullptr, &hevNew, 0, FALSE), (APIRET)NO_ERROR);
  // Otherwise a stale copy of the old handle would act on the new semaphore.
  EXPECT_NE(hevNew, hev);
  DosCloseEventSem(hevNew);
}

TEST_F(EventSem, TimedWaitRunsOutOnlyAfterItsTime) {
  auto start = Clock::now();
  EXPECT_EQ(DosWaitEventSem(hev, 60), (APIRET)ERROR_TIMEOUT);
  // Only the lower bound is checked, since a busy machine may wake the thread later.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(60));
}

TEST_F(EventSem, PostWakesTimedAndIndefiniteWaiters) {
  // 999 is none of the expected results, so a result that was never stored cannot pass for
  // NO_ERROR.
  std::atomic<APIRET> rcTimed{999}, rcIndefinite{999};
  std::thread timed([&] { rcTimed = DosWaitEventSem(hev, 60000); });
  std::thread indefinite([&] { rcIndefinite = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT); });
  // Both threads must be waiting before the post. One that came later would find the semaphore
  // posted and return at once, without having been woken.
  ASSERT_TRUE(WaitFor([&] { return EventSemWaiters(hev) == 2; }, 10000));
  EXPECT_EQ(DosPostEventSem(hev), (APIRET)NO_ERROR);
  timed.join();
  indefinite.join();
  EXPECT_EQ(rcTimed, (APIRET)NO_ERROR);
  EXPECT_EQ(rcIndefinite, (APIRET)NO_ERROR);
}

TEST_F(EventSem, CloseWakesItsWaitersWithInvalidHandle) {
  std::atomic<APIRET> rcTimed{999}, rcIndefinite{999};
  std::thread timed([&] { rcTimed = DosWaitEventSem(hev, 60000); });
  std::thread indefinite([&] { rcIndefinite = DosWaitEventSem(hev, SEM_INDEFINITE_WAIT); });
  // A thread arriving after the close would get the same error for an unknown handle, and the test
  // would pass without any waiter being woken.
  ASSERT_TRUE(WaitFor([&] { return EventSemWaiters(hev) == 2; }, 10000));
  EXPECT_EQ(DosCloseEventSem(hev), (APIRET)NO_ERROR);
  timed.join();
  indefinite.join();
  EXPECT_EQ(rcTimed, (APIRET)ERROR_INVALID_HANDLE);
  EXPECT_EQ(rcIndefinite, (APIRET)ERROR_INVALID_HANDLE);
}

TEST(CritSec, ExcludesAnotherThreadAndNests) {
  std::atomic<bool> started{false}, entered{false};
  ASSERT_EQ(DosEnterCritSec(), (APIRET)NO_ERROR);
  // The second enter comes from the owning thread and must not block. The section is now held
  // twice, so one exit leaves it held and only the second lets the other thread in.
  ASSERT_EQ(DosEnterCritSec(), (APIRET)NO_ERROR);
  std::thread other([&] {
    started = true;
    DosEnterCritSec();
    entered = true;
    DosExitCritSec();
  });
  // Without this, "not entered" could just mean that the other thread had not started yet.
  ASSERT_TRUE(WaitFor([&] { return started.load(); }, 10000));
  EXPECT_FALSE(WaitFor([&] { return entered.load(); }, 100)) << "entered while held";
  EXPECT_EQ(DosExitCritSec(), (APIRET)NO_ERROR);
  EXPECT_FALSE(WaitFor([&] { return entered.load(); }, 50)) << "entered while still held once";
  EXPECT_EQ(DosExitCritSec(), (APIRET)NO_ERROR);
  EXPECT_TRUE(WaitFor([&] { return entered.load(); }, 10000));
  other.join();
  // An exit without an enter is refused, not undefined.
  EXPECT_EQ(DosExitCritSec(), (APIRET)ERROR_CRITSEC_UNDERFLOW);
}

// These are globals because the routine receives nothing but an integer. The new thread is not
// joined, so it may still be leaving RecordArg when the test body ends, and locals could be gone
// by then.
std::mutex threadLock;
std::condition_variable threadDone;
uintptr_t threadArg = 0;

void RecordArg(uintptr_t ulArg) {
  // Setting the value under the lock keeps the waiter from missing the notification between its
  // check and its sleep.
  std::lock_guard<std::mutex> guard(threadLock);
  threadArg = ulArg;
  threadDone.notify_all();
}

TEST(Thread, RunsTheRoutineWithItsArgument) {
  TID tid = 0;
  ASSERT_EQ(DosCreateThread(&tid, RecordArg, 4711, 0, 8192), (APIRET)NO_ERROR);
  EXPECT_NE(tid, 0u);
  std::unique_lock<std::mutex> guard(threadLock);
  // The predicate covers a thread that finished before this wait began, and also spurious wakeups.
  // The argument differs from the initial 0, so it can only have come through the call.
  EXPECT_TRUE(threadDone.wait_for(guard, std::chrono::seconds(10), [] { return threadArg == 4711; }));
}

}  // namespace
