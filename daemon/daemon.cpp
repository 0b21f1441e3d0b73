// kelvrind's start-up, its object window that answers the watcher, the signals, and the
// shutdown that saves the profile.
#include "daemon/daemon.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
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

// Room for the firing text with a program path of full length, and for the idle state with
// its notes and a folder path of full length.
static char szStatus[640 + sizeof(apSemDefExp[0]->szProgram)] = "";
static std::atomic<HWND> hwndDaemon{0};
static std::atomic<bool> fQuitRequested{false};

// SIGHUP: one save for every SIGHUP that came before it began, and at most one in
// HUP_SAVE_GAP_MS, so that a storm of them never holds up firings or the end. Set by the
// signal thread when it posts the request, cleared on the main thread as the save begins.
#define HUP_SAVE_GAP_MS 1000
#define TID_HUPSAVE 1
static std::atomic<bool> fHupSavePending{false};
static std::chrono::steady_clock::time_point tpLastHupSave;
static BOOL fHupTimerRunning;

const char* DaemonStatusText(void) { return szStatus; }

static void SetStatus(const char* pszText);

static void SetIdleStatus(void) {
  char szText[sizeof szStatus];
  FormatIdleStatus(fPaused ? "angehalten" : "Leerlauf", szText, sizeof szText);
  SetStatus(szText);
}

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
  if ((flWhat & CTLR_PAUSE) && fWatcherIdle) SetIdleStatus();
}

static void QueryStatusLine(char* pszText, size_t cbText) { snprintf(pszText, cbText, "%s", szStatus); }

static const CTLFRONTEND ctlfeDaemon = {"kelvrind", ControlRefresh, QueryStatusLine};

// Saves now, or once the gap since the last such save is over; the SIGHUPs meanwhile add
// nothing but this one save.
static void SaveOnHangup(HWND hwnd) {
  auto now = std::chrono::steady_clock::now();
  auto sinceMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - tpLastHupSave).count();
  if (tpLastHupSave.time_since_epoch().count() && sinceMs < HUP_SAVE_GAP_MS) {
    if (!fHupTimerRunning) fHupTimerRunning = WinStartTimer(hab, hwnd, TID_HUPSAVE, (ULONG)(HUP_SAVE_GAP_MS - sinceMs));
    return;
  }
  fHupSavePending = false;  // a SIGHUP from now on asks for one more
  tpLastHupSave = now;
  SaveProfile();
}

static MRESULT DaemonWndProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case UM_CHECKING:
      fWatcherIdle = FALSE;
      SetStatus("Überprüfe Semaphores");
      return 0;

    case UM_IDLE:
      SetIdleStatus();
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
      SaveOnHangup(hwnd);
      return 0;

    case WM_TIMER:
      if (SHORT1FROMMP(mp1) != TID_HUPSAVE) break;
      WinStopTimer(hab, hwnd, TID_HUPSAVE);
      fHupTimerRunning = FALSE;
      SaveOnHangup(hwnd);
      return 0;

    case UM_CONTROL:
      return ServeControlMessage(mp1, mp2);
  }
  // WM_CLOSE included: the default procedure posts WM_QUIT, which ends the loop.
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

// SIGTERM and SIGINT end kelvrind as closing the window ends Kelvrin; SIGHUP saves the
// profile and goes on. Blocked before any thread starts, so only this thread gets them.
// A SIGHUP posts a save only where none is pending; SIGTERMs in a row post their close
// once a second at most, since the first one is enough unless it was lost.
static void SignalThread(sigset_t sigset) {
  std::chrono::steady_clock::time_point tpLastClose;
  for (;;) {
    int sig;
    if (sigwait(&sigset, &sig) != 0) continue;
    HWND hwnd = hwndDaemon;
    if (sig == SIGHUP) {
      if (hwnd && !fHupSavePending.exchange(true) && !WinPostMsg(hwnd, UM_SAVEPROFILE, MPVOID, MPVOID))
        fHupSavePending = false;
      continue;
    }
    fQuitRequested = true;
    auto now = std::chrono::steady_clock::now();
    if (tpLastClose.time_since_epoch().count() && now - tpLastClose < std::chrono::seconds(1)) continue;
    tpLastClose = now;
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
  // Nobody sees a pass of a millisecond: the status changes only when it says something new.
  fPassStatusOnChange = TRUE;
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
    rc = fProfileRefused ? KD_EXIT_UNSAFE : KD_EXIT_RUNNING;
  } else if (!LoadProfile()) {
    rc = fProfileRefused ? KD_EXIT_UNSAFE : KD_EXIT_FAILED;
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
