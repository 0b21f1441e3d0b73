// Starting the program of a definition as a new session, and the error box when it fails.
#include "watch/launcher.h"

#include <cstdio>
#include <cstring>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/runlog.h"
#include "watch/runs.h"

// All live as long as the program; the structure is cleared and filled anew at every start.
// The texts are copies: while the start waits, a control command may change the definition.
static PROGDETAILS progDetails;
// Long enough for the title with a path of full length, so it is never cut.
static char szTitle[sizeof("Semaphore Ereignis: ") + sizeof(apSemDefExp[0]->szProgram)];
static char szExecutable[sizeof(apSemDefExp[0]->szProgram)];
static char szStartupDir[sizeof(apSemDefExp[0]->szWorkDir)];

static void ShowStartError(ULONG i, PCSZ pszExecutable) {
  // Formatted in full, whatever the length of the path.
  char szText[256 + sizeof(apSemDefExp[0]->szProgram)];
  ERRORID code = WinGetLastError(hab) & 0xFFFF;
  if (code == PMERR_DOS_ERROR) {
    snprintf(szText, sizeof szText, "Die Programmdatei '%s' ist ungültig oder konnte nicht ausgeführt werden.",
             pszExecutable);
  } else if (code == PMERR_NO_DISPLAY) {
    snprintf(szText, sizeof szText,
             "Die Programmdatei '%s' ist ein grafisches Programm und kann ohne grafische Oberfläche "
             "nicht gestartet werden (weder DISPLAY noch WAYLAND_DISPLAY ist gesetzt).",
             pszExecutable);
  } else if (code == PMERR_DOS_NO_DISPLAY) {
    snprintf(szText, sizeof szText,
             "Das DOS-Programm '%s' kann ohne grafische Oberfläche nicht gestartet werden: "
             "dosbox läuft hier nicht ohne Anzeige.",
             pszExecutable);
  } else if (code == PMERR_START_TIMEOUT) {
    snprintf(szText, sizeof szText,
             "Die Programmdatei '%s' wurde nicht gestartet: das Dateisystem des Programms, seines "
             "Arbeitsverzeichnisses oder seiner Parameterdatei antwortet nicht.",
             pszExecutable);
  } else if (code == PMERR_START_NO_PROCESS) {
    snprintf(szText, sizeof szText,
             "Die Programmdatei '%s' wurde nicht gestartet: es konnte kein weiterer Prozess erzeugt werden "
             "(Prozessgrenze RLIMIT_NPROC oder die des Systems erreicht).",
             pszExecutable);
  } else if (code == PMERR_START_NO_MEMORY) {
    snprintf(szText, sizeof szText,
             "Die Programmdatei '%s' wurde nicht gestartet: nicht genug Speicher für einen neuen Prozess.",
             pszExecutable);
  } else if (code == PMERR_TERMINAL_FAILED) {
    snprintf(szText, sizeof szText,
             "Das Terminalfenster für die Programmdatei '%s' konnte nicht geöffnet werden; "
             "das Programm wurde nicht gestartet.",
             pszExecutable);
  } else {
    snprintf(szText, sizeof szText, "Fehler beim Starten der Programmdatei '%s'\nFehlercode: %08X", pszExecutable,
             static_cast<unsigned>(code));
  }
  NoteStartError((LONG)i, szText);
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szText, "Kelvrin", 0,
                MB_MOVEABLE | MB_ICONHAND | MB_CANCEL);
}

HAPP StartSemProgram(ULONG i) {
  PSEMDEF pSemDef = apSemDef[i];
  PSEMDEF pSemDefExp = apSemDefExp[i];
  ULONG progType = pSemDef->progType;

  snprintf(szTitle, sizeof szTitle, "Semaphore Ereignis: %s", pSemDefExp->szProgram);
  memcpy(szExecutable, pSemDefExp->szProgram, sizeof szExecutable);
  memcpy(szStartupDir, pSemDefExp->szWorkDir, sizeof szStartupDir);

  memset(&progDetails, 0, sizeof progDetails);
  progDetails.Length = sizeof progDetails;  // not the classic 72 bytes: pointers are 64 bits wide
  progDetails.progt.progc = progType;
  progDetails.progt.fbVisible = SHE_VISIBLE;
  progDetails.pszTitle = szTitle;
  progDetails.pszExecutable = szExecutable;
  progDetails.pszParameters = const_cast<PSZ>("");
  progDetails.pszStartupDir = szStartupDir;
  progDetails.pszIcon = NULL;
  progDetails.pszEnvironment = NULL;
  progDetails.swpInitial.fl = SWP_ACTIVATE | SWP_ZORDER;
  progDetails.swpInitial.hwndInsertBehind = HWND_TOP;
  progDetails.swpInitial.hwnd = hwndMainDlg;

  ULONG ulPostCt;
  DosResetEventSem(hevProgramEnded, &ulPostCt);

  if (!pSemDef->fMinimized) {
    WinSetActiveWindow(HWND_DESKTOP, hwndFrame);
  } else {
    progDetails.swpInitial.fl |= SWP_MINIMIZE;
  }

  char* pszParams = new char[256];
  if (pSemDefExp->szParams[0]) {
    snprintf(pszParams, 256, " %s", pSemDefExp->szParams);
  } else {
    pszParams[0] = 0;
  }

  InitRuns();
  long long llStartMs = NowMs();
  long long llStartNs = MonotonicNs();
  HAPP happ = WinStartApp(pSemDef->fWaitForEnd ? hwndMainDlg : 0, &progDetails, pszParams, NULL, 0);
  delete[] pszParams;

  if (!happ) {
    ShowStartError(i, progDetails.pszExecutable);
    return 0;
  }
  NoteProgramStarted((LONG)i, happ, llStartMs, llStartNs);
  return happ;
}
