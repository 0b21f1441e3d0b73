// The fixture of the message tests: an object window whose procedure counts the messages
// from WM_USER on and answers mp1 + 1.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "platform/os2.h"

namespace msgtest {

inline std::atomic<int> received{0};
inline std::atomic<ULONG> lastMsg{0};

inline MRESULT CountingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg >= WM_USER) {
    ++received;
    lastMsg = msg;
    return MRFROMLONG(LONGFROMMP(mp1) + 1);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class MsgCore : public ::testing::Test {
 protected:
  void SetUp() override {
    hab = WinInitialize(0);
    hmq = WinCreateMsgQueue(hab, 0);
    ASSERT_TRUE(WinRegisterClass(hab, "TestCounter", CountingProc, 0, 0));
    hwnd = WinCreateWindow(HWND_OBJECT, "TestCounter", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 7, nullptr, nullptr);
    ASSERT_NE(hwnd, 0u);
    received = 0;
  }
  void TearDown() override {
    WinDestroyWindow(hwnd);
    WinDestroyMsgQueue(hmq);
    WinTerminate(hab);
  }
  HAB hab = 0;
  HMQ hmq = 0;
  HWND hwnd = 0;
};

}  // namespace msgtest
