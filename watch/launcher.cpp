// Starting the program of a definition as a new session, and the error box when it fails.
#include "watch/launcher.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/failed.h"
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

// Splits configured parameters at their placeholders, by the same reading as the expansion:
// "%%" is a plain '%', "%NAME%" a reference (a placeholder inside it is none).
static BOOL SplitAtPlaceholders(const char* psz, std::vector<std::string>* pParts) {
  std::string strPart;
  BOOL fFound = FALSE;
  for (const char* p = psz; *p;) {
    if (p[0] == '%' && p[1] == '%') {
      strPart += "%%";
      p += 2;
    } else if (p[0] == '%' && p[1] == '@') {
      pParts->push_back(strPart);
      strPart.clear();
      fFound = TRUE;
      p += 2;
    } else if (p[0] == '%' && strchr(p + 1, '%')) {
      const char* pClose = strchr(p + 1, '%');
      strPart.append(p, (size_t)(pClose - p + 1));
      p = pClose + 1;
    } else {
      strPart += *p++;
    }
  }
  pParts->push_back(strPart);
  return fFound;
}

// One word for the parameter split: single quotes around everything but single quotes,
// which stand in double ones. Blanks, line breaks and any other byte stay inside.
static std::string QuoteWord(const char* psz) {
  std::string str = "'";
  for (const char* p = psz; *p; p++) {
    if (*p == '\'') str += "'\"'\"'";
    else str += *p;
  }
  return str + "'";
}

std::string ParamsWithFile(const char* pszConfigured, const char* pszExpanded, const char* pszFile) {
  std::vector<std::string> parts;
  if (!SplitAtPlaceholders(pszConfigured, &parts)) return pszExpanded;
  std::string strOut;
  char chQuote = 0;  // the quote open at the end of strOut
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) {
      // Inside the user's own quotes: close them around the word and open them again.
      if (chQuote) strOut += chQuote;
      strOut += QuoteWord(pszFile);
      if (chQuote) strOut += chQuote;
    }
    std::vector<char> buf(parts[k].size() * 4 + 4096);
    ExpandEnvVars(buf.data(), buf.size(), parts[k].c_str());
    for (const char* p = buf.data(); *p; p++) {
      if (!chQuote && (*p == '"' || *p == '\'')) chQuote = *p;
      else if (*p == chQuote) chQuote = 0;
    }
    strOut += buf.data();
  }
  return strOut;
}

// KELVRIN_FILE, KELVRIN_NAME and KELVRIN_SEM as an environment block.
static std::string FiringEnvironment(ULONG i, const SEMFIRING* pFiring) {
  std::string str;
  if (pFiring) {
    str += std::string("KELVRIN_FILE=") + pFiring->szFile + '\0';
    str += std::string("KELVRIN_NAME=") + pFiring->szName + '\0';
  }
  str += "KELVRIN_SEM=" + std::to_string(i + 1) + '\0';
  return str + '\0';
}

HAPP StartSemProgram(ULONG i, PSEMFIRING pFiring) {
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
  std::string strEnv = FiringEnvironment(i, pFiring);
  progDetails.pszEnvironment = &strEnv[0];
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

  std::string strParams = ParamsWithFile(pSemDef->szParams, pSemDefExp->szParams, pFiring ? pFiring->szFile : "");
  if (!strParams.empty()) strParams.insert(0, " ");

  InitRuns();
  long long llStartMs = NowMs();
  long long llStartNs = MonotonicNs();
  HAPP happ = WinStartApp(pSemDef->fWaitForEnd ? hwndMainDlg : 0, &progDetails, strParams.c_str(), NULL, 0);
  progDetails.pszEnvironment = NULL;
  const char* pszWorkFile = pFiring && pFiring->szWorkFile[0] ? pFiring->szWorkFile : NULL;
  if (pszWorkFile) pFiring->fHandedOver = TRUE;

  if (!happ) {
    // Before the box, which may wait for a person: the file is safe first.
    if (pszWorkFile) MoveToFailed(pszWorkFile, pFiring->szName);
    ShowStartError(i, progDetails.pszExecutable);
    return 0;
  }
  NoteProgramStarted((LONG)i, happ, llStartMs, llStartNs, pszWorkFile, pFiring ? pFiring->szName : NULL);
  return happ;
}
