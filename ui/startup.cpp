// Start-up, main frame and shutdown: KelvrinMain with its fixed order of steps, the
// frame's subclass procedure (moving yes, resizing no), the help instance, and the
// signals that close the main frame as the user would.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <pthread.h>

#include "ctl/ctlserver.h"
#include "defs/profile.h"
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "res/resources.h"
#include "serve/serve.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "ui/maindlg.h"
#include "ui/readme.h"
#include "ui/startup.h"
#include "watch/autosave.h"
#include "watch/firing.h"
#include "watch/notify.h"
#include "watch/runlog.h"
#include "watch/watcher.h"

#define FRAME_FLAGS \
  (FCF_TITLEBAR | FCF_SYSMENU | FCF_MENU | FCF_SIZEBORDER | FCF_MINBUTTON | FCF_TASKLIST | FCF_ICON)
#define SWP_TRACKMOVE (SWP_MOVE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE)
#define SWP_TRACKSIZE (SWP_SIZE | SWP_ZORDER | SWP_SHOW | SWP_ACTIVATE)

static PFNWP pfnOldFrameProc;
static HELPINIT helpinit;  // lives as long as the program

// Where start-up stands, for the signal thread. A signal closes the main frame; before the
// frame exists it posts WM_QUIT (or, before the window system is up, leaves a request that
// start-up posts as WM_QUIT), so the loop ends at once. During shutdown signals are
// ignored, since the process is ending anyway.
enum { RUN_STARTING, RUN_FRAME, RUN_SHUTDOWN };
static std::atomic<int> iRunState{RUN_STARTING};
static std::atomic<bool> fCloseRequested{false};

// One signal is enough to close; a storm of them posts once a second at most in the same
// state, so that the queue stays free for what the close needs.
static void SignalThread(sigset_t sigset) {
  std::chrono::steady_clock::time_point tpLastPost;
  int iLastState = -1;
  for (;;) {
    int sig;
    if (sigwait(&sigset, &sig) != 0) continue;
    fCloseRequested = true;
    int iState = iRunState;
    auto now = std::chrono::steady_clock::now();
    if (iState == iLastState && now - tpLastPost < std::chrono::seconds(1)) continue;
    iLastState = iState;
    tpLastPost = now;
    if (iState == RUN_FRAME) {
      WinPostMsg(hwndFrame, WM_CLOSE, MPVOID, MPVOID);  // thread safe
    } else if (iState == RUN_STARTING) {
      // No frame yet, but perhaps a box of the profile load waits for an answer: a quit
      // ends it, and the message loop ends at once, so the profile is still saved.
      WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);
    }
  }
}

// SIGTERM, SIGINT and SIGHUP close the main frame, so the profile is saved. They are
// blocked before any thread starts (Qt's own included), so that only the signal thread
// receives them.
static void CatchSignals(void) {
  static bool fStarted = false;
  if (fStarted) return;
  fStarted = true;
  sigset_t sigset;
  sigemptyset(&sigset);
  sigaddset(&sigset, SIGTERM);
  sigaddset(&sigset, SIGINT);
  sigaddset(&sigset, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigset, NULL);
  std::thread(SignalThread, sigset).detach();
}

MRESULT FrameSubclassProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  TRACKINFO ti;
  BOOL fTracked;

  if (msg != WM_TRACKFRAME) return pfnOldFrameProc(hwnd, msg, mp1, mp2);

  ti.cxBorder = WinQuerySysValue(HWND_DESKTOP, SV_CXSIZEBORDER);
  ti.cyBorder = WinQuerySysValue(HWND_DESKTOP, SV_CYSIZEBORDER);
  ti.cxGrid = 1;
  ti.cyGrid = 1;
  ti.cxKeyboard = 8;
  ti.cyKeyboard = 8;
  WinQueryWindowRect(hwnd, &ti.rclTrack);
  WinMapWindowPoints(hwnd, HWND_DESKTOP, (PPOINTL)&ti.rclTrack, 2);
  ti.rclBoundary.xLeft = 0;
  ti.rclBoundary.yBottom = 0;
  ti.rclBoundary.xRight = 1280;
  ti.rclBoundary.yTop = 1024;
  // Minimum and maximum are the current size: the frame moves but keeps its size.
  ti.ptlMinTrackSize.x = ti.rclTrack.xRight - ti.rclTrack.xLeft;
  ti.ptlMinTrackSize.y = ti.rclTrack.yTop - ti.rclTrack.yBottom;
  ti.ptlMaxTrackSize = ti.ptlMinTrackSize;
  ti.fs = SHORT1FROMMP(mp1);

  fTracked = WinTrackRect(HWND_DESKTOP, NULLHANDLE, &ti);
  if (fTracked) {
    WinSetWindowPos(hwnd, HWND_TOP, ti.rclTrack.xLeft, ti.rclTrack.yBottom, ti.rclTrack.xRight - ti.rclTrack.xLeft,
                    ti.rclTrack.yTop - ti.rclTrack.yBottom, (ti.fs & TF_MOVE) ? SWP_TRACKMOVE : SWP_TRACKSIZE);
  }
  return (MRESULT)(uintptr_t)fTracked;
}

void CreateHelp(void) {
  helpinit.cb = sizeof(HELPINIT);  // larger than the classic 44 bytes: pointers are 64 bits wide
  helpinit.ulReturnCode = 0;
  helpinit.pszTutorialName = NULL;
  helpinit.phtHelpTable = HELPTABLE_FROM_RESOURCE(ID_HELPTABLE);
  helpinit.hmodHelpTableModule = NULLHANDLE;
  helpinit.hmodAccelActionBarModule = NULLHANDLE;
  helpinit.idAccelTable = 0;
  helpinit.idActionBar = 0;
  helpinit.pszHelpWindowTitle = (PSZ) "Kelvrin Hilfe";
  helpinit.fShowPanelId = CMIC_HIDE_PANEL_ID;
  helpinit.pszHelpLibraryName = (PSZ) "KELVRIN.HLP";

  hwndHelp = WinCreateHelpInstance(hab, &helpinit);
  if (!hwndHelp || helpinit.ulReturnCode) {
    WinMessageBox(HWND_DESKTOP, hwndFrame,
                  "Achtung! KELVRIN.HLP nicht gefunden. Die Hilfefunktionen sind nicht verfügbar", "Kelvrin", 0,
                  MB_MOVEABLE | MB_ICONEXCLAMATION | MB_OK);
  } else {
    WinAssociateHelpInstance(hwndHelp, hwndFrame);
  }
}

void DestroyHelp(void) {
  if (hwndHelp) WinDestroyHelpInstance(hwndHelp);
}

// Builds the frame with the main dialog as its client and places it: 16 pixels from the
// left edge of the screen, its top 32 pixels (less the frame's lower border) below the
// top of the screen, exactly as large as the dialog needs. pswpTask receives the shell's
// proposal for a new task window.
static void CreateMainWindow(PSWP pswpTask) {
  ULONG flFrame = FRAME_FLAGS;
  SWP swpDlg = {}, swpScreen = {};
  RECTL rclFrame;

  hwndFrame = WinCreateStdWindow(HWND_DESKTOP, 0, &flFrame, NULL, "Kelvrin", 0, NULLHANDLE, ID_MAINWND, NULL);
  if (hwndFrame) iRunState = RUN_FRAME;
  pfnOldFrameProc = WinSubclassWindow(hwndFrame, FrameSubclassProc);
  hwndMainDlg = WinLoadDlg(hwndFrame, hwndFrame, MainDlgProc, NULLHANDLE, IDD_MAIN, NULL);

  WinQueryWindowPos(hwndMainDlg, &swpDlg);
  rclFrame.xLeft = 0;
  rclFrame.yBottom = 0;
  rclFrame.xRight = swpDlg.cx;
  rclFrame.yTop = swpDlg.cy;
  WinCalcFrameRect(hwndFrame, &rclFrame, FALSE);
  WinQueryWindowPos(HWND_DESKTOP, &swpScreen);
  WinQueryTaskSizePos(hab, 0, pswpTask);
  WinSetWindowPos(hwndFrame, HWND_TOP, 16, swpScreen.cy - rclFrame.yTop - 32, rclFrame.xRight - rclFrame.xLeft,
                  rclFrame.yTop - rclFrame.yBottom, pswpTask->fl);
  WinSetWindowPos(hwndMainDlg, HWND_TOP, -rclFrame.xLeft, -rclFrame.yBottom, 0, 0, SWP_TRACKMOVE);
}

// Help, README, semaphores, the watcher and the message loop; then the first steps of
// shutdown.
static void RunMainWindow(PSWP pswpTask) {
  QMSG qmsg;

  CreateHelp();
  if (fFirstRun) ShowReadme(pswpTask);
  StartWatching(&ctlfeMainDlg);

  while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);

  iRunState = RUN_SHUTDOWN;
  StopWatching();
  DestroyHelp();
}

int KelvrinMain(void) {
  HMQ hmq;
  SWP swpTask = {};
  int rc = 1;

  // Every running program that is waited for holds a descriptor of ours, and every check
  // opens its semaphore file: as many as the system lets us have. The programs themselves
  // get the limit we were started with.
  DosRaiseMaxFH(NULL);
  iRunState = RUN_STARTING;
  fShuttingDown = FALSE;
  CatchSignals();
  RegisterResources();
  hab = WinInitialize(0);
  if (!hab) {
    // Without a display there is no window system; the profile stays untouched.
    fputs("Kelvrin: keine grafische Oberfläche verfügbar (DISPLAY ist nicht gesetzt).\n", stderr);
    return 1;
  }
  hmq = WinCreateMsgQueue(hab, 0);
  // A signal that came before the window system was up could not be posted yet.
  if (fCloseRequested) WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);

  // A profile that another Kelvrin uses, or that cannot be opened, ends the program at
  // once: no window, nothing written. A profile that cannot be opened is a failure (the
  // load said why), unlike a clean end.
  if (ClaimProfile()) {
    if (LoadProfile()) {
      RunLogOpen(NULL);
      CreateMainWindow(&swpTask);
      if (hwndMainDlg && hwndFrame) RunMainWindow(&swpTask);
      iRunState = RUN_SHUTDOWN;
      SaveProfile();
      // The last lines (the firings just served) reach the disk, unless it hangs.
      RunLogFlush(1000);
    } else {
      rc = KELVRIN_EXIT_NO_PROFILE;
    }
  }
  ReleaseProfile();

  WinDestroyMsgQueue(hmq);
  WinTerminate(hab);
  return rc;
}
