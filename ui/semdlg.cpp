// EditSemDef and SemDefDlgProc: the semaphore settings dialog, in which definitions are
// added and changed, with the file dialog for the semaphore file and the program.
#include <cstdio>
#include <cstring>

#include "defs/semcheck.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "ui/semdlg.h"
#include "ui/semlist.h"
#include "watch/claim.h"
#include "watch/notify.h"
#include "watch/pattern.h"

#define MB_SETTINGSERROR (MB_MOVEABLE | MB_ICONHAND | MB_CANCEL)
#define MB_SETTINGSQUERY (MB_MOVEABLE | MB_ICONHAND | MB_YESNO)

static BOOL fAddSemDef;   // 1: a new definition; 0: definition iEditSemDef
static LONG iEditSemDef;

// The window mode radio buttons and the mode each stands for, ended by (-1, -1).
static const LONG aWindowModeIds[][2] = {
    {IDC_MODEAUTO, 0},
    {IDC_MODEWINDOW, 1},
    {IDC_MODEFULL, 2},
    {-1, -1},
};

// Shared by both "Suchen..." buttons; cleared before every use.
static FILEDLG fdlg;

static void SettingsError(PCSZ pszText) {
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, pszText, "Einstellungsfehler", 0, MB_SETTINGSERROR);
}

void EditSemDef(HWND hwndOwner, BOOL fAdd) {
  if (!WinWindowFromID(hwndMainDlg, IDC_SEMLIST)) return;
  if (fAdd) {
    // The tables have no room for another definition: say so before anything is typed.
    char szMsg[128];
    if (!CheckSemDefRoom(szMsg, sizeof szMsg)) {
      SettingsError(szMsg);
      return;
    }
    fAddSemDef = TRUE;
  } else {
    PSEMRECORD pRecord = QuerySelectedSemRecord();
    if (!pRecord || (LONG)pRecord->ulSemIndex >= cSemDefs) return;
    fAddSemDef = FALSE;
    iEditSemDef = (LONG)pRecord->ulSemIndex;
  }

  // Control requests add or remove no definition meanwhile: iEditSemDef must stay valid.
  fEditingSemDefs = TRUE;
  ULONG ulResult = WinDlgBox(HWND_DESKTOP, hwndOwner, SemDefDlgProc, NULLHANDLE, IDD_SEMSETTINGS, NULL);
  fEditingSemDefs = FALSE;
  if (ulResult != DID_OK) return;
  if (fAddSemDef) {
    FillContainer(hwndMainDlg);
  } else {
    UpdateContainerRecord(hwndMainDlg, iEditSemDef);
  }
}

// The line under the semaphore field: for a pattern, that it is one and how many files
// match it now; nothing for an exact name.
static void UpdateSemNote(HWND hwnd) {
  char szSemFile[256], szExpanded[256], szNote[128] = "";
  WinQueryDlgItemText(hwnd, IDC_SEMFILE, sizeof szSemFile, szSemFile);
  if (ExpandEnvVars(szExpanded, szSemFile) && IsSemPattern(szExpanded)) {
    LONG c = CountPatternMatches(szExpanded);
    if (c < 0) snprintf(szNote, sizeof szNote, "%s", "Muster; der Ordner kann nicht gelesen werden.");
    else snprintf(szNote, sizeof szNote, "Muster für mehrere Dateien; jetzt %s %ld.", c == 1 ? "passt" : "passen", (long)c);
  }
  WinSetDlgItemText(hwnd, IDC_SEMNOTE, szNote);
}

void InitSemDefDlg(HWND hwnd) {
  WinSendDlgItemMsg(hwnd, IDC_SEMFILE, EM_SETTEXTLIMIT, MPFROMSHORT(255), 0);
  WinSendDlgItemMsg(hwnd, IDC_PROGRAM, EM_SETTEXTLIMIT, MPFROMSHORT(255), 0);
  WinSendDlgItemMsg(hwnd, IDC_PARAMS, EM_SETTEXTLIMIT, MPFROMSHORT(127), 0);
  WinSendDlgItemMsg(hwnd, IDC_WORKDIR, EM_SETTEXTLIMIT, MPFROMSHORT(255), 0);
  // Longer than any value allowed, so that a number too large is refused, never cut.
  WinSendDlgItemMsg(hwnd, IDC_TIMEOUT, EM_SETTEXTLIMIT, MPFROMSHORT(9), 0);
  WinSendDlgItemMsg(hwnd, IDC_MAXRUNNING, EM_SETTEXTLIMIT, MPFROMSHORT(9), 0);

  if (fAddSemDef) {
    WinSetWindowText(hwnd, "Semaphore hinzufügen");
    WinSetDlgItemText(hwnd, IDC_TIMEOUT, "0");
    WinSetDlgItemText(hwnd, IDC_MAXRUNNING, "0");
    WinSendDlgItemMsg(hwnd, IDC_AUTODELETE, BM_SETCHECK, MPFROMSHORT(1), 0);
    WinSendDlgItemMsg(hwnd, IDC_WAIT, BM_SETCHECK, MPFROMSHORT(1), 0);
    WinSendDlgItemMsg(hwnd, IDC_MODEAUTO, BM_SETCHECK, MPFROMSHORT(1), 0);
    return;
  }

  PSEMDEF p = apSemDef[iEditSemDef];
  WinSetDlgItemText(hwnd, IDC_SEMFILE, p->szSemFile);
  WinSetDlgItemText(hwnd, IDC_PROGRAM, p->szProgram);
  WinSetDlgItemText(hwnd, IDC_PARAMS, p->szParams);
  WinSetDlgItemText(hwnd, IDC_WORKDIR, p->szWorkDir);
  SEMLIMITS lim;
  char szNumber[16];
  QuerySemLimits(iEditSemDef, &lim);
  snprintf(szNumber, sizeof szNumber, "%lu", (unsigned long)lim.ulTimeout);
  WinSetDlgItemText(hwnd, IDC_TIMEOUT, szNumber);
  snprintf(szNumber, sizeof szNumber, "%lu", (unsigned long)lim.ulMaxRunning);
  WinSetDlgItemText(hwnd, IDC_MAXRUNNING, szNumber);
  UpdateSemNote(hwnd);
  WinSendDlgItemMsg(hwnd, IDC_AUTODELETE, BM_SETCHECK, MPFROMSHORT(p->fAutoDelete), 0);
  WinSendDlgItemMsg(hwnd, IDC_MINIMIZED, BM_SETCHECK, MPFROMSHORT(p->fMinimized), 0);
  WinSendDlgItemMsg(hwnd, p->fWaitForEnd ? IDC_WAIT : IDC_PARALLEL, BM_SETCHECK, MPFROMSHORT(1), 0);
  // A stored mode that no button stands for selects none and is kept on OK.
  for (int k = 0; aWindowModeIds[k][0] != -1; k++) {
    if ((ULONG)aWindowModeIds[k][1] == p->ulWindowMode) {
      WinSendDlgItemMsg(hwnd, aWindowModeIds[k][0], BM_SETCHECK, MPFROMSHORT(1), 0);
      break;
    }
  }
}

// "Suchen...": the file dialog, starting from what the field holds; the field takes the
// chosen name only when the user chose one.
static void FindFile(HWND hwnd, USHORT usCmd) {
  ULONG idField = usCmd == IDC_FINDSEMFILE ? IDC_SEMFILE : IDC_PROGRAM;

  memset(&fdlg, 0, sizeof fdlg);
  fdlg.cbSize = sizeof(FILEDLG);  // larger than the classic 328 bytes: pointers are 64 bits wide
  fdlg.fl = FDS_CENTER | FDS_OPEN_DIALOG;
  if (usCmd == IDC_FINDSEMFILE) {
    fdlg.pszTitle = (PSZ) "Semaphore-Datei";
    WinQueryDlgItemText(hwnd, IDC_SEMFILE, sizeof fdlg.szFullFile, fdlg.szFullFile);
  } else {
    fdlg.pszTitle = (PSZ) "Programmdatei";
    WinQueryDlgItemText(hwnd, IDC_PROGRAM, sizeof fdlg.szFullFile, fdlg.szFullFile);
    if (!fdlg.szFullFile[0]) strcpy(fdlg.szFullFile, "*.exe;*.cmd;*.bat");
  }

  WinFileDlg(HWND_DESKTOP, hwnd, &fdlg);
  // A name longer than the field would be cut, and a cut path names another file.
  if ((fdlg.lReturn != DID_OK && fdlg.lSRC == FDS_ERR_PATH_TOO_LONG) ||
      (fdlg.lReturn == DID_OK && strlen(fdlg.szFullFile) > 255)) {
    SettingsError("Der Pfad der gewählten Datei ist zu lang; höchstens 255 Zeichen sind möglich.");
    return;
  }
  if (fdlg.lReturn == DID_OK) WinSetDlgItemText(hwnd, idField, fdlg.szFullFile);
}

void ApplySemDefDlg(HWND hwnd) {
  char szSemFile[256], szProgram[256], szWorkDir[256], szParams[128];
  char szTimeout[16], szMaxRunning[16];
  char szMsg[1024];
  ULONG flAppType = 0, flTooLong = 0;
  SEMOPTIONS opts;
  LONG i;

  WinQueryDlgItemText(hwnd, IDC_SEMFILE, sizeof szSemFile, szSemFile);
  WinQueryDlgItemText(hwnd, IDC_PROGRAM, sizeof szProgram, szProgram);
  WinQueryDlgItemText(hwnd, IDC_WORKDIR, sizeof szWorkDir, szWorkDir);
  WinQueryDlgItemText(hwnd, IDC_PARAMS, sizeof szParams, szParams);
  WinQueryDlgItemText(hwnd, IDC_TIMEOUT, sizeof szTimeout, szTimeout);
  WinQueryDlgItemText(hwnd, IDC_MAXRUNNING, sizeof szMaxRunning, szMaxRunning);
  if (CheckSemDefTexts(szSemFile, szProgram, szWorkDir, szParams, szMsg, sizeof szMsg) ||
      CheckSemDefLimits(szTimeout, szMaxRunning, &opts.limits, szMsg, sizeof szMsg)) {
    SettingsError(szMsg);
    return;
  }

  if (!CheckSemDefProgram(szProgram, &flAppType, szMsg, sizeof szMsg) &&
      WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szMsg, "Einstellungsfehler", 0, MB_SETTINGSQUERY) == MBID_NO)
    return;

  if (fAddSemDef && !CheckSemDefRoom(szMsg, sizeof szMsg)) {
    SettingsError(szMsg);
    return;
  }

  // A stored mode that no button stands for is kept.
  opts.ulWindowMode = fAddSemDef ? 0 : apSemDef[iEditSemDef]->ulWindowMode;
  opts.fAutoDelete = SHORT1FROMMR(WinSendDlgItemMsg(hwnd, IDC_AUTODELETE, BM_QUERYCHECK, 0, 0));
  opts.fWaitForEnd = SHORT1FROMMR(WinSendDlgItemMsg(hwnd, IDC_WAIT, BM_QUERYCHECK, 0, 0));
  opts.fMinimized = SHORT1FROMMR(WinSendDlgItemMsg(hwnd, IDC_MINIMIZED, BM_QUERYCHECK, 0, 0));
  for (int k = 0; aWindowModeIds[k][0] != -1; k++) {
    if (SHORT1FROMMR(WinSendDlgItemMsg(hwnd, aWindowModeIds[k][0], BM_QUERYCHECK, 0, 0)))
      opts.ulWindowMode = (ULONG)aWindowModeIds[k][1];
  }
  i = fAddSemDef ? -1 : iEditSemDef;
  if (!StoreSemDef(&i, szSemFile, szProgram, szWorkDir, szParams, &opts, flAppType, &flTooLong)) {
    SettingsError("Nicht genügend Speicher für eine weitere Semaphoredefinition.");
    return;
  }
  iEditSemDef = i;
  NotifyDefsChanged();

  // A field whose expansion does not fit stays empty in the expanded record; say so.
  if (flTooLong) WarnSemDefTooLong(iEditSemDef, flTooLong);
  // Kept as it is, but the user should know that Claim does not cover it.
  char szNote[256];
  if (ClaimNote(iEditSemDef, szNote, sizeof szNote))
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szNote, "Hinweis", 0, MB_MOVEABLE | MB_ICONEXCLAMATION | MB_OK);
  WinDismissDlg(hwnd, DID_OK);
}

MRESULT SemDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      InitSemDefDlg(hwnd);
      return (MRESULT)FALSE;

    case WM_COMMAND:
      switch (SHORT1FROMMP(mp1)) {
        case DID_OK: ApplySemDefDlg(hwnd); return 0;
        case DID_CANCEL: return WinDefDlgProc(hwnd, msg, mp1, mp2);
        case IDC_FINDSEMFILE:
        case IDC_FINDPROGRAM: FindFile(hwnd, SHORT1FROMMP(mp1)); return 0;
      }
      return 0;

    case WM_CONTROL:
      if (SHORT1FROMMP(mp1) == IDC_SEMFILE && SHORT2FROMMP(mp1) == EN_CHANGE) UpdateSemNote(hwnd);
      break;

    case WM_HELP:
      if (hwndHelp) WinSendMsg(hwndHelp, HM_DISPLAY_HELP, MPFROMSHORT(PANEL_SEMSETTINGS), MPFROMSHORT(HM_RESOURCEID));
      return 0;
  }
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}
