// The window handle table and the delivery of sent and posted messages across threads;
// these run on the core's own loop and under the window part alike.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/os2.h"
#include "platform/pmtest.h"
#include "msgfixture.h"

namespace {

using msgtest::MsgCore;
using msgtest::received;

TEST_F(MsgCore, SendFromOwningThreadRunsTheProcedureAtOnce) {
  // The expected reply is one more than mp1: 41 gives 42 here, and 9 gives 10 in the next test.
  EXPECT_EQ(LONGFROMMR(WinSendMsg(hwnd, WM_USER + 5, MPFROMLONG(41), nullptr)), 42u);
  EXPECT_EQ(received, 1);
}

TEST_F(MsgCore, SendFromAnotherThreadBlocksUntilServed) {
  std::atomic<ULONG> result{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    HAB habT = WinInitialize(0);
    WinCreateMsgQueue(habT, 0);
    result = LONGFROMMR(WinSendMsg(hwnd, WM_USER + 1, MPFROMLONG(9), nullptr));
    done = true;
  });
  // The sender stays blocked until this thread serves its message, so the loop has to run before
  // the join; joining first would leave both threads waiting.
  ASSERT_TRUE(PmTestRunUntil([&] { return done.load(); }, 5000));
  t.join();
  EXPECT_EQ(result, 10u);
}

TEST_F(MsgCore, StaleAndSpecialHandlesAreRejected) {
  HWND stale = hwnd;
  WinDestroyWindow(hwnd);
  // Created right after the destruction, so a handle table that simply gave the freed value out
  // again would fail the comparison below.
  hwnd = WinCreateWindow(HWND_OBJECT, "TestCounter", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 7, nullptr, nullptr);
  EXPECT_NE(stale, hwnd);
  EXPECT_FALSE(WinIsWindow(hab, stale));
  EXPECT_EQ(WinSendMsg(stale, WM_USER, nullptr, nullptr), nullptr);
  EXPECT_FALSE(WinPostMsg(stale, WM_USER, nullptr, nullptr));
  for (HWND special : {HWND_DESKTOP, HWND_OBJECT, HWND_TOP, HWND_BOTTOM, (HWND)0}) {
    EXPECT_FALSE(WinIsWindow(hab, special)) << special;
  }
  EXPECT_EQ(received, 0);
}

TEST_F(MsgCore, PostedMessagesArriveInOrderAndWmCloseEndsTheLoop) {
  std::thread t([&] {
    WinPostMsg(hwnd, WM_USER + 1, nullptr, nullptr);
    WinPostMsg(hwnd, WM_USER + 2, nullptr, nullptr);
    WinPostMsg(hwnd, WM_CLOSE, nullptr, nullptr);
  });
  // Joining first means all three posts are queued before the first WinGetMsg.
  t.join();
  QMSG qmsg;
  std::vector<ULONG> seen;
  // Dispatching WM_CLOSE leads to WM_QUIT, for which WinGetMsg returns FALSE; so WM_QUIT stays in
  // qmsg but never enters seen.
  while (WinGetMsg(hab, &qmsg, 0, 0, 0)) {
    seen.push_back(qmsg.msg);
    WinDispatchMsg(hab, &qmsg);
  }
  EXPECT_EQ(qmsg.msg, (ULONG)WM_QUIT);
  EXPECT_EQ(seen, (std::vector<ULONG>{WM_USER + 1, WM_USER + 2, WM_CLOSE}));
  EXPECT_EQ(received, 2);
}

TEST_F(MsgCore, SendAfterTheWindowSystemEndedReturnsAtOnce) {
  std::atomic<bool> inSend{false}, done{false};
  std::thread t([&] {
    // Set before the call, so WinTerminate may come just ahead of the send or while it waits.
    inSend = true;
    WinSendMsg(hwnd, WM_USER + 3, nullptr, nullptr);  // never served: the system ends first
    done = true;
  });
  while (!inSend) std::this_thread::yield();
  WinTerminate(hab);
  t.join();
  EXPECT_TRUE(done);
  // WinTerminate ended the old anchor, so the fixture gets a new one and no window.
  hab = WinInitialize(0);
  hwnd = 0;
}

}  // namespace
