// Saving the counts while the program runs. The watcher notices after a pass that counts or
// times changed and posts to an object window of the main thread, which saves there: the
// tables change shape only on that thread, so a save sees every record whole and in place.
#include "watch/autosave.h"

#include <atomic>
#include <chrono>

#include "defs/profile.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"

#define UM_SAVECOUNTS (WM_USER + 40)
#define TID_AUTOSAVE 1

static const char szAutoSaveClass[] = "KelvrinAutoSave";
static const char szSaveFailedMsg[] =
    "Die Konfigurationsdatei kelvrin.ini konnte nicht gespeichert werden. Zähler und Zeiten seit dem "
    "letzten Speichern gingen bei einem Absturz verloren. Kelvrin versucht es bei der nächsten "
    "Aktivierung erneut.";

static std::atomic<HWND> hwndAutoSave{0};

// Main thread only.
static std::chrono::steady_clock::time_point tpLastSave;
static BOOL fSavedOnce, fTimerRunning, fFailureShown;

// Watcher thread only (and StartAutoSave before that thread runs): the counts and times as
// the last pass left them.
static LONG cSeen;
static ULONG ulGenSeen;  // the tables' generation they were taken at
static ULONG aulSeenCount[MAX_SEMDEFS];
static CTIME atimeSeen[MAX_SEMDEFS];

// Takes the counts and times now in the table; TRUE when they differ from the ones taken
// before. A removed or added definition shifts them and counts as a change, too. Tables that
// did not change since cost no look at their records.
static BOOL TakeStamps(void) {
  BOOL fChanged;
  LONG i;

  if (SemDefsGeneration() == ulGenSeen) return FALSE;
  DosEnterCritSec();
  ulGenSeen = SemDefsGeneration();
  fChanged = cSemDefs != cSeen;
  cSeen = cSemDefs;
  for (i = 0; i < cSemDefs && i < MAX_SEMDEFS; i++) {
    PSEMDEF p = apSemDef[i];
    if (!p) continue;
    if (p->cActivations != aulSeenCount[i] || p->timeLast.hours != atimeSeen[i].hours ||
        p->timeLast.minutes != atimeSeen[i].minutes || p->timeLast.seconds != atimeSeen[i].seconds) {
      fChanged = TRUE;
      aulSeenCount[i] = p->cActivations;
      atimeSeen[i] = p->timeLast;
    }
  }
  DosExitCritSec();
  return fChanged;
}

// A failure is told once; a save that works again lets the next failure be told.
static void SaveNow(HWND hwnd) {
  if (fTimerRunning) {
    WinStopTimer(hab, hwnd, TID_AUTOSAVE);
    fTimerRunning = FALSE;
  }
  tpLastSave = std::chrono::steady_clock::now();
  fSavedOnce = TRUE;
  if (SaveProfile()) {
    fFailureShown = FALSE;
    return;
  }
  if (fFailureShown) return;
  // Set before the box: its modal loop serves the next requests, which must not ask again.
  fFailureShown = TRUE;
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szSaveFailedMsg, "Warnung", 0, MB_MOVEABLE | MB_ICONEXCLAMATION | MB_OK);
}

// A request within the interval after a save is kept for its end, so that the last firing
// of a burst is saved, too; more requests meanwhile add nothing.
static MRESULT AutoSaveProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case UM_SAVECOUNTS: {
      if (fTimerRunning) return 0;
      auto msSince = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tpLastSave).count();
      if (!fSavedOnce || msSince >= AUTOSAVE_INTERVAL_MS) {
        SaveNow(hwnd);
      } else {
        fTimerRunning = WinStartTimer(hab, hwnd, TID_AUTOSAVE, (ULONG)(AUTOSAVE_INTERVAL_MS - msSince)) != 0;
        if (!fTimerRunning) SaveNow(hwnd);
      }
      return 0;
    }
    case WM_TIMER:
      if (SHORT1FROMMP(mp1) == TID_AUTOSAVE) SaveNow(hwnd);
      return 0;
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

BOOL StartAutoSave(void) {
  HWND hwnd;

  if (hwndAutoSave) return TRUE;
  fSavedOnce = FALSE;
  fTimerRunning = FALSE;
  fFailureShown = FALSE;
  cSeen = 0;
  ulGenSeen = SemDefsGeneration() - 1;
  TakeStamps();  // what was loaded is saved already
  if (!WinRegisterClass(hab, szAutoSaveClass, AutoSaveProc, 0, 0)) return FALSE;
  hwnd = WinCreateWindow(HWND_OBJECT, szAutoSaveClass, "", 0, 0, 0, 0, 0, NULLHANDLE, HWND_TOP, 0, NULL, NULL);
  hwndAutoSave = hwnd;
  return hwnd != NULLHANDLE;
}

void StopAutoSave(void) {
  HWND hwnd = hwndAutoSave.exchange(NULLHANDLE);
  if (hwnd) WinDestroyWindow(hwnd);  // its timer goes with it
  fTimerRunning = FALSE;
}

void AutoSaveAfterPass(void) {
  HWND hwnd = hwndAutoSave;
  if (hwnd && TakeStamps()) WinPostMsg(hwnd, UM_SAVECOUNTS, 0, 0);
}
