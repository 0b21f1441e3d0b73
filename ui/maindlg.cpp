// MainDlgProc: the main dialog, client of the main frame, with its status line, idle
// time, buttons and definition list, every command of the main menu, and the two commands
// that act on the selected definition (delete, activate), and the control requests.
#include <cstdio>

#include "ctl/ctlserver.h"
#include "defs/semcheck.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "ui/aboutdlg.h"
#include "ui/idledlg.h"
#include "ui/maindlg.h"
#include "ui/semdlg.h"
#include "ui/semlist.h"
#include "watch/firing.h"
#include "watch/launcher.h"
#include "watch/notify.h"
#include "watch/runs.h"
#include "watch/watcher.h"

// The watcher found the semaphore file of definition i: say so, show the row's new count
// and time, then start its program. A start that fails releases a watcher that would wait
// for the program's end.
static void SemFired(HWND hwnd, ULONG i, PSEMFIRING pFiring) {
  // Room for the whole text with a program path of full length.
  char szText[64 + sizeof(apSemDefExp[0]->szProgram)];
  if ((LONG)i >= cSemDefs || !apSemDefExp[i]) return;
  FormatFiringStatus(i, szText, sizeof szText);
  WinSetDlgItemText(hwnd, IDC_STATUS, szText);
  UpdateContainerRecord(hwnd, i);
  StartFiredProgram(i, pFiring);
  // The row's tooltip now names this start.
  UpdateContainerRecord(hwnd, i);
}

// After a program that ended with a code other than 0 or by a signal, the status line says
// so until the next pass begins (instead of "Leerlauf").
static char szEndNote[128];

static void ProgramEnded(HWND hwnd, ULONG i, BOOL fFailed) {
  UpdateContainerRecord(hwnd, i);
  if (!fFailed) return;
  snprintf(szEndNote, sizeof szEndNote, "%s", LastRunFailureNote((LONG)i).c_str());
  if (szEndNote[0] && fWatcherIdle && !fPaused) WinSetDlgItemText(hwnd, IDC_STATUS, szEndNote);
}

static void ShowIdleStatus(HWND hwnd) {
  // Room for the notes with a folder path of full length.
  char szText[sizeof szEndNote + 512];
  FormatIdleStatus(fPaused ? "angehalten" : szEndNote[0] ? szEndNote : "Leerlauf", szText, sizeof szText);
  WinSetDlgItemText(hwnd, IDC_STATUS, szText);
}

static void ShowIdleTime(HWND hwnd) {
  char szText[32];
  LONG lSeconds = (LONG)ulIdleSeconds;
  snprintf(szText, sizeof szText, "%02d:%02d min.", (int)(lSeconds / 60), (int)(lSeconds % 60));
  WinSetDlgItemText(hwnd, IDC_IDLETIME, szText);
}

static void ShowPaused(HWND hwnd) {
  WinSetDlgItemText(hwnd, IDC_PAUSE, fPaused ? "Fortsetzen" : "Anhalten");
  // While the watcher checks, its next UM_IDLE shows the new state.
  if (fWatcherIdle) WinSendMsg(hwnd, UM_IDLE, MPVOID, MPVOID);
}

static void TogglePause(HWND hwnd) {
  fPaused = !fPaused;
  ShowPaused(hwnd);
}

// A control request changed what the window shows.
static void ControlRefresh(ULONG flWhat, LONG iDef) {
  if (flWhat & CTLR_LIST) FillContainer(hwndMainDlg);
  if (flWhat & CTLR_ROW) UpdateContainerRecord(hwndMainDlg, (ULONG)iDef);
  if (flWhat & CTLR_IDLE) ShowIdleTime(hwndMainDlg);
  if (flWhat & CTLR_PAUSE) ShowPaused(hwndMainDlg);
}

static void QueryStatusLine(char* pszText, size_t cbText) {
  WinQueryDlgItemText(hwndMainDlg, IDC_STATUS, (LONG)cbText, pszText);
}

const CTLFRONTEND ctlfeMainDlg = {"kelvrin", ControlRefresh, QueryStatusLine};

static void SendHelp(ULONG msg, ULONG ulPanel) {
  if (hwndHelp) WinSendMsg(hwndHelp, msg, MPFROMLONG(ulPanel), MPFROMSHORT(HM_RESOURCEID));
}

void DeleteSelectedSem(void) {
  // Room for the whole question with a path of full length.
  char szText[80 + sizeof(apSemDef[0]->szSemFile)];
  PSEMRECORD pRecord;
  ULONG ulSemIndex;

  if (!WinWindowFromID(hwndMainDlg, IDC_SEMLIST)) return;
  pRecord = QuerySelectedSemRecord();
  if (!pRecord) return;
  ulSemIndex = pRecord->ulSemIndex;
  if ((LONG)ulSemIndex >= cSemDefs) return;
  snprintf(szText, sizeof szText, "Soll Semaphoredefinition \"%s\" wirklich gelöscht werden?",
           apSemDef[ulSemIndex]->szSemFile);
  // Control requests leave the list alone while pRecord is held.
  fEditingSemDefs = TRUE;
  ULONG ulAnswer = WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szText, "Semaphore löschen", 0,
                                 MB_MOVEABLE | MB_ICONQUESTION | MB_YESNO);
  fEditingSemDefs = FALSE;
  if (ulAnswer != MBID_YES) return;
  // Asked only now: a pass may have begun while the question was open.
  if (!fWatcherIdle) {
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szDeleteBusyMsg, "Fehler", 0, MB_MOVEABLE | MB_ICONEXCLAMATION | MB_OK);
    return;
  }
  RemoveContainerRecord(pRecord);
  RemoveSemDef((int)ulSemIndex);
  NotifyDefsChanged();
  // Every row's index again equals its position.
  FillContainer(hwndMainDlg);
}

void ActivateSelectedSem(void) {
  PSEMRECORD pRecord;

  if (!WinWindowFromID(hwndMainDlg, IDC_SEMLIST)) return;
  pRecord = QuerySelectedSemRecord();
  if (!pRecord || (LONG)pRecord->ulSemIndex >= cSemDefs) return;
  if (!CreateSemFile((int)pRecord->ulSemIndex))
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, PatternActivateRefusal((int)pRecord->ulSemIndex).c_str(), "Fehler", 0,
                  MB_MOVEABLE | MB_ICONEXCLAMATION | MB_OK);
}

static void MainCommand(HWND hwnd, USHORT usCmd) {
  switch (usCmd) {
    case IDC_TEST: DosPostEventSem(hevWakeup); break;
    case IDC_PAUSE: TogglePause(hwnd); break;
    case IDC_ACTIVATE: ActivateSelectedSem(); DosPostEventSem(hevWakeup); break;
    case IDM_HELPCONTENTS: if (hwndHelp) WinSendMsg(hwndHelp, HM_HELP_CONTENTS, MPVOID, MPVOID); break;
    case IDM_HELPEXTENDED: SendHelp(HM_DISPLAY_HELP, PANEL_EXTENDED); break;
    case IDM_HELPHELP: SendHelp(HM_DISPLAY_HELP, 0); break;
    case IDM_DELETESEM: DeleteSelectedSem(); break;
    case IDM_ADDSEM: EditSemDef(hwnd, TRUE); break;
    case IDM_CONFIGSEM: EditSemDef(hwnd, FALSE); break;
    case IDM_SETTINGS: EditIdleTime(hwnd); break;
    case IDM_ABOUT: ShowAboutDlg(hwnd); break;
    default: break;  // DID_OK and DID_CANCEL included: Enter and Esc never close the window
  }
}

MRESULT MainDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      // hwndMainDlg is not yet assigned here.
      InitContainer(hwnd);
      ShowIdleTime(hwnd);
      return (MRESULT)FALSE;

    case WM_COMMAND:
      MainCommand(hwnd, SHORT1FROMMP(mp1));
      return 0;

    case WM_CONTROL:
      if (SHORT1FROMMP(mp1) == IDC_SEMLIST && SHORT2FROMMP(mp1) == CN_HELP) SendHelp(HM_DISPLAY_HELP, PANEL_SEMLIST);
      return 0;

    case WM_PAINT: {
      RECTL rcl;
      HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rcl);
      WinFillRect(hps, &rcl, SYSCLR_DIALOGBACKGROUND);
      WinEndPaint(hps);
      return 0;
    }

    case WM_BUTTON1DOWN:
    case WM_BUTTON2DOWN:
    case WM_BUTTON3DOWN:
      if (WinQueryActiveWindow(HWND_DESKTOP) != hwndFrame) WinSetActiveWindow(HWND_DESKTOP, hwndFrame);
      return 0;

    case WM_APPTERMINATENOTIFY:
      DosPostEventSem(hevProgramEnded);
      return 0;

    case UM_CHECKING:
      fWatcherIdle = FALSE;
      szEndNote[0] = 0;
      WinSetDlgItemText(hwnd, IDC_STATUS, "Überprüfe Semaphores");
      return 0;

    case UM_IDLE:
      ShowIdleStatus(hwnd);
      fWatcherIdle = TRUE;
      return 0;

    case UM_PROGENDED:
      ProgramEnded(hwnd, LONGFROMMP(mp1), LONGFROMMP(mp2));
      return 0;

    case UM_LOGWARNING:
      WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, (PCSZ)PVOIDFROMMP(mp1), "Warnung", 0,
                    MB_MOVEABLE | MB_ICONEXCLAMATION | MB_OK);
      return 0;

    case UM_SEMFIRED:
      SemFired(hwnd, LONGFROMMP(mp1), static_cast<PSEMFIRING>(PVOIDFROMMP(mp2)));
      return 0;

    case UM_CONTROL:
      return ServeControlMessage(mp1, mp2);

    case WM_CHAR:
      // Keyboard navigation between the controls.
      return WinDefDlgProc(hwnd, msg, mp1, mp2);
  }
  // WM_CLOSE included: the default procedure posts WM_QUIT, which ends the program.
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}
