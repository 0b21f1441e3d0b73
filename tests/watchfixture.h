// Test fixture for the run log and the instant wake: the real watcher thread and launcher in
// a temporary directory, a small object window in place of the main dialog, and the run log
// written there.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "platform/pmtest.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "tempdir.h"
#include "watch/launcher.h"
#include "watch/notify.h"
#include "watch/runlog.h"
#include "watch/runs.h"
#include "watch/watcher.h"

#define UM_MARKER (WM_USER + 99)

struct WatchedEvents {
  int cPasses = 0, cIdle = 0;
  std::vector<LONG> fired;
  std::vector<std::pair<LONG, BOOL>> ended;  // UM_PROGENDED: definition, failed
  int cLogWarnings = 0;
  int cMarkers = 0;
  void (*pfnOnFired)(LONG) = nullptr;
};
inline WatchedEvents watched;

inline MRESULT WatchedDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case UM_CHECKING: fWatcherIdle = FALSE; watched.cPasses++; return 0;
    case UM_IDLE: fWatcherIdle = TRUE; watched.cIdle++; return 0;
    case UM_SEMFIRED: {
      LONG i = (LONG)LONGFROMMP(mp1);
      watched.fired.push_back(i);
      if (watched.pfnOnFired) watched.pfnOnFired(i);
      if (i < cSemDefs && !StartSemProgram(i)) DosPostEventSem(hevProgramEnded);
      return 0;
    }
    case WM_APPTERMINATENOTIFY: DosPostEventSem(hevProgramEnded); return 0;
    case UM_PROGENDED: watched.ended.push_back({(LONG)LONGFROMMP(mp1), (BOOL)LONGFROMMP(mp2)}); return 0;
    case UM_LOGWARNING: watched.cLogWarnings++; return 0;
    case UM_MARKER: watched.cMarkers++; return 0;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

class WatchedDirTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    hab = WinInitialize(0);
    WinCreateMsgQueue(hab, 0);
    WinRegisterClass(hab, "WatchedDlg", WatchedDlgProc, 0, 0);
    hwndMainDlg = WinCreateWindow(HWND_OBJECT, "WatchedDlg", "", 0, 0, 0, 0, 0, 0, HWND_TOP, 11, nullptr, nullptr);
    hwndFrame = 0;
    DosCreateEventSem(NULL, &hevWakeup, 0, FALSE);
    DosCreateEventSem(NULL, &hevProgramEnded, 0, FALSE);
    ulIdleSeconds = 3600;  // passes only when woken
    fPaused = FALSE;
    fWatcherIdle = FALSE;
    fShuttingDown = FALSE;
    ulLogSize = RUNLOG_DEFAULT_SIZE;
    PmTestAnswerMessageBoxes({});
    PmTestTakeMessageBoxes();
    watched = WatchedEvents();
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    RunLogOpen(dir_.c_str());
  }

  void TearDown() override {
    NotifyEnable(FALSE);
    WriteFile(dir_ + "/release", "");
    ulIdleSeconds = 3600;
    fPaused = FALSE;
    if (watcherStarted) PmTestRunUntil([] { return EventSemWaiters(hevWakeup) == 1; }, 10000);
    EXPECT_TRUE(RunLogFlush(5000));
    // The folder goes: later tests of this process write no log into it.
    ulLogSize = 0;
    WinDestroyWindow(hwndMainDlg);
    hwndMainDlg = 0;
    DosCloseEventSem(hevProgramEnded);
    DosCloseEventSem(hevWakeup);
    while (cSemDefs > 0) RemoveSemDef(cSemDefs - 1);
    PmTestAnswerMessageBoxes({});
    unsetenv("KELVRIN_TESTPROG_EXIT");
    unsetenv("KELVRIN_TESTPROG_WAITFOR");
    TempDirTest::TearDown();
  }

  int Define(const std::string& semFile, BOOL fAutoDelete, BOOL fWaitForEnd,
             const std::string& program = KELVRIN_TEST_HELPER) {
    int i = AppendSemDef();
    PSEMDEF p = apSemDef[i];
    snprintf(p->szSemFile, sizeof p->szSemFile, "%s", semFile.c_str());
    snprintf(p->szProgram, sizeof p->szProgram, "%s", program.c_str());
    p->fAutoDelete = fAutoDelete;
    p->fWaitForEnd = fWaitForEnd;
    p->fMinimized = TRUE;
    p->progType = PROG_DEFAULT;
    ExpandSemDef(i);
    return i;
  }

  void StartWatcher() {
    watcherStarted = true;
    TID tid;
    DosCreateThread(&tid, WatcherThread, 0, 0, 8192);
    ASSERT_TRUE(PmTestRunUntil([] { return watched.cIdle >= 1; }, 5000));
  }

  // Wakes the watcher and waits until its pass is over.
  void Pass() {
    int idles = watched.cIdle;
    DosPostEventSem(hevWakeup);
    ASSERT_TRUE(PmTestRunUntil([&] { return watched.cIdle > idles; }, 10000)) << "the pass did not end";
  }

  // The lines of the run log once everything handed over is written.
  std::vector<std::string> LogLines() {
    EXPECT_TRUE(RunLogFlush(5000));
    std::ifstream in(dir_ + "/" RUNLOG_NAME);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until a log line holds every one of the parts; that line, or "".
  std::string AwaitLogLine(const std::vector<std::string>& parts, int timeoutMs = 10000) {
    std::string found;
    PmTestRunUntil(
        [&] {
          for (const std::string& line : LogLines()) {
            bool all = true;
            for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
            if (all) {
              found = line;
              return true;
            }
          }
          return false;
        },
        timeoutMs);
    return found;
  }

  // Waits until every message posted to the stand-in dialog before now has been handled.
  void DrainPosted() {
    int before = watched.cMarkers;
    WinPostMsg(hwndMainDlg, UM_MARKER, 0, 0);
    ASSERT_TRUE(PmTestRunUntil([&] { return watched.cMarkers > before; }, 5000));
  }

  static void Touch(const std::string& path) { std::ofstream(path) << "x"; }

  HAB hab = 0;
  bool watcherStarted = false;
};
