// kelvrind's start-up, its object window that answers the watcher, the signals, and the
// shutdown that saves the profile.
#include "daemon/daemon.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "ctl/ctlserver.h"
#include "daemon/journal.h"
#include "daemon/sdnotify.h"
#include "defs/profile.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "serve/serve.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/autosave.h"
#include "watch/firing.h"
#include "watch/notify.h"
#include "watch/runlog.h"
#include "watch/watcher.h"

#define DAEMON_CLASS "KelvrinDaemon"

BOOL fDaemonNotify = FALSE;

// Room for the firing text with a program path of full length.
static char szStatus[64 + sizeof(apSemDefExp[0]->szProgram)] = "";
static std::atomic<HWND> hwndDaemon{0};
static std::atomic<bool> fQuitRequested{false};

const char* DaemonStatusText(void) { return szStatus; }

static void SetStatus(const char* pszText) {
  if (strcmp(szStatus, pszText) == 0) return;
  snprintf(szStatus, sizeof szStatus, "%s", pszText);
  NotifyStatus(szStatus);
}

static void SemFired(ULONG i, PSEMFIRING pFiring) {
  char szText[sizeof szStatus];
  if ((LONG)i >= cSemDefs || !apSemDefExp[i]) return;
  FormatFiringStatus(i, szText, sizeof szText);
  SetStatus(szText);
  StartFiredProgram(i, pFiring);
}

// A control request changed the pause: the status line says so at once while the watcher waits.
static void ControlRefresh(ULONG flWhat, LONG) {
  if ((flWhat & CTLR_PAUSE) && fWatcherIdle) SetStatus(fPaused ? "angehalten" : "Leerlauf");
}

static void QueryStatusLine(char* pszText, size_t cbText) { snprintf(pszText, cbText, "%s", szStatus); }

static const CTLFRONTEND ctlfeDaemon = {"kelvrind", ControlRefresh, QueryStatusLine};

static MRESULT DaemonWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case UM_CHECKING:
      fWatcherIdle = FALSE;
      SetStatus("Überprüfe Semaphores");
      return 0;

    case UM_IDLE:
      SetStatus(fPaused ? "angehalten" : "Leerlauf");
      fWatcherIdle = TRUE;
      NotifyReady();  // the profile is read and the watcher waits
      return 0;

    case UM_SEMFIRED:
      SemFired(LONGFROMMP(mp1), static_cast<PSEMFIRING>(PVOIDFROMMP(mp2)));
      return 0;

    case WM_APPTERMINATENOTIFY:
      DosPostEventSem(hevProgramEnded);
      return 0;

    case UM_SAVEPROFILE:
      SaveProfile();
      return 0;

    case UM_CONTROL:
      return ServeControlMessage(mp1, mp2);
  }
  // WM_CLOSE included: the default procedure posts WM_QUIT, which ends the loop.
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// SIGTERM and SIGINT end kelvrind as closing the window ends Kelvrin; SIGHUP saves the
// profile and goes on. Blocked before any thread starts, so only this thread gets them.
static void SignalThread(sigset_t sigset) {
  for (;;) {
    int sig;
    if (sigwait(&sigset, &sig) != 0) continue;
    HWND hwnd = hwndDaemon;
    if (sig == SIGHUP) {
      if (hwnd) WinPostMsg(hwnd, UM_SAVEPROFILE, MPVOID, MPVOID);
      continue;
    }
    fQuitRequested = true;
    if (hwnd) WinPostMsg(hwnd, WM_CLOSE, MPVOID, MPVOID);
    else WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);
  }
}

static void CatchSignals(void) {
  sigset_t sigset;
  sigemptyset(&sigset);
  sigaddset(&sigset, SIGTERM);
  sigaddset(&sigset, SIGINT);
  sigaddset(&sigset, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigset, NULL);
  std::thread(SignalThread, sigset).detach();
}

static void WatcherAlive(void) { NotifyWatchdog(); }

static void RunDaemon(void) {
  QMSG qmsg;

  WinRegisterClass(hab, DAEMON_CLASS, DaemonWndProc, 0, 0);
  hwndMainDlg = WinCreateWindow(HWND_OBJECT, DAEMON_CLASS, "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP, 1, NULL, NULL);
  if (!hwndMainDlg) {
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, "Das Nachrichtenfenster konnte nicht erstellt werden.", "Kelvrin", 0,
                  MB_MOVEABLE | MB_ICONHAND | MB_OK);
    return;
  }
  hwndDaemon = hwndMainDlg;
  // A signal that came before the window existed could not close it.
  if (fQuitRequested) WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);

  ulWatcherAliveMs = WatchdogIntervalMs();
  if (ulWatcherAliveMs) pfnWatcherAlive = WatcherAlive;
  StartWatching(&ctlfeDaemon);

  while (WinGetMsg(hab, &qmsg, NULLHANDLE, 0, 0)) WinDispatchMsg(hab, &qmsg);

  NotifyStopping();
  hwndDaemon = 0;
  StopWatching();
}

int DaemonMain(void) {
  HMQ hmq;
  int rc = KD_EXIT_OK;

  // As the window program: as many open files as we may have, the programs started get
  // the limit we were started with.
  DosRaiseMaxFH(NULL);
  fShuttingDown = FALSE;
  // Unattended: a kill between finding a file and starting its program must lose no event,
  // so a deleting definition's file is renamed away first and removed after the start.
  fTakeBeforeStart = TRUE;
  CatchSignals();
  hab = WinInitialize(0);
  if (!hab) {
    fputs("kelvrind: Kelvrin: Das Nachrichtensystem konnte nicht gestartet werden.\n", stderr);
    return KD_EXIT_FAILED;
  }
  hmq = WinCreateMsgQueue(hab, 0);
  if (fQuitRequested) WinPostMsg(NULLHANDLE, WM_QUIT, MPVOID, MPVOID);

  if (!ClaimProfile()) {
    rc = KD_EXIT_RUNNING;
  } else if (!LoadProfile()) {
    rc = KD_EXIT_FAILED;
  } else {
    if (fDaemonNotify) fNotify = TRUE;
    RunLogOpen(NULL);
    JournalOpen();
    RunDaemon();
    if (!SaveProfile()) rc = KD_EXIT_FAILED;
    // The last lines reach the disk, unless it hangs.
    RunLogFlush(1000);
  }
  ReleaseProfile();

  WinDestroyMsgQueue(hmq);
  WinTerminate(hab);
  return rc;
}
