// Window timers on the real clock: WM_TIMER carries the timer's id, a second start
// restarts the timer with the new period, and a timer ends when it is stopped or its
// window goes.
#include <gtest/gtest.h>

#include <vector>

#include "platform/os2.h"
#include "platform/pmtest.h"

namespace {

std::vector<ULONG> ticks;  // the ids of the WM_TIMER messages received

MRESULT TickProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_TIMER) ticks.push_back(SHORT1FROMMP(mp1));
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

TEST(WinTimer, TicksWithItsIdRestartsWithANewPeriodAndEndsWithItsWindow) {
  HAB hab = WinInitialize(0);
  WinRegisterClass(hab, "TimerTest", TickProc, 0, 0);
  HWND hwnd = WinCreateWindow(HWND_OBJECT, "TimerTest", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 1, nullptr, nullptr);
  ASSERT_NE(hwnd, 0u);
  ticks.clear();
  ASSERT_EQ(WinStartTimer(hab, hwnd, 999, 5), 999u);
  ASSERT_TRUE(PmTestRunUntil([] { return ticks.size() >= 2; }, 5000));
  EXPECT_EQ(ticks[0], 999u);
  EXPECT_EQ(PmTestTimerPeriod(hwnd, 999), 5u);

  // A second start of a running timer restarts it with the new period.
  ASSERT_EQ(WinStartTimer(hab, hwnd, 999, 60000), 999u);
  EXPECT_EQ(PmTestTimerPeriod(hwnd, 999), 60000u);
  ASSERT_TRUE(WinStartTimer(hab, hwnd, 7, 5));
  ticks.clear();
  ASSERT_TRUE(PmTestRunUntil([] { return ticks.size() >= 3; }, 5000));
  for (ULONG id : ticks) EXPECT_EQ(id, 7u) << "the long timer has not run out";

  EXPECT_TRUE(WinStopTimer(hab, hwnd, 7));
  EXPECT_FALSE(WinStopTimer(hab, hwnd, 7)) << "stopped already";
  EXPECT_EQ(PmTestTimerPeriod(hwnd, 7), 0u);
  WinDestroyWindow(hwnd);
  EXPECT_EQ(PmTestTimerPeriod(hwnd, 999), 0u) << "the window took its timer along";
  EXPECT_EQ(WinStartTimer(hab, hwnd, 999, 5), 0u) << "no timer for a window that is gone";
}

}  // namespace
