// The checks of a definition (texts, room, program, expansion) and its storing, one copy for
// the settings dialog and the control commands.
#include "defs/semcheck.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/dossem.h"

// Validates a definition typed by the user and writes it into the shared tables. The checks change
// no table; a refusal leaves its German text in the caller's buffer. The return values differ in
// sense: the text and limit checks return 1 for a refusal, the room and program checks return 1
// for a pass. StoreSemDef repeats none of the text checks, so they have to run first; it takes the
// type flags that CheckSemDefProgram found and the limits that CheckSemDefLimits parsed.
const char szDeleteBusyMsg[] =
    "Loeschen des Semaphores momentan nicht möglich, da die Semaphores gerade bearbeitet werden.";

// The 256 is spelled out in the text and has to follow MAX_SEMDEFS.
static const char szFullMsg[] = "Es können höchstens 256 Semaphores definiert werden.";
static const char szProgramMsg[] =
    "Programmdatei \"%s\" wurde nicht gefunden, oder ist nicht ausführbar.\n"
    "Semaphoredefinition trotzdem erstellen?";

int CheckSemDefTexts(const char* pszSemFile, const char* pszProgram, const char* pszWorkDir,
                     const char* pszParams, char* pszMsg, size_t cbMsg) {
  static const struct {
    const char* pszName;
    size_t cbField;
  } aFields[] = {
      {"Der Pfad der Semaphore-Datei", sizeof(SEMDEF::szSemFile)},
      {"Der Pfad der Programmdatei", sizeof(SEMDEF::szProgram)},
      {"Das Arbeitsverzeichnis", sizeof(SEMDEF::szWorkDir)},
      {"Die Parameterliste", sizeof(SEMDEF::szParams)},
  };
  // Same order as aFields, since one index walks both; NULL becomes "" so that strlen below is
  // valid.
  const char* apsz[] = {pszSemFile ? pszSemFile : "", pszProgram ? pszProgram : "", pszWorkDir ? pszWorkDir : "",
                        pszParams ? pszParams : ""};

  if (!apsz[0][0]) {
    snprintf(pszMsg, cbMsg, "%s", "keine Semaphore-Datei angegeben");
    return 1;
  }
  if (!apsz[1][0]) {
    snprintf(pszMsg, cbMsg, "%s", "keine Programmdatei angegeben");
    return 1;
  }
  // A cut path would name another file: a text longer than its field is refused.
  for (int k = 0; k < 4; k++) {
    // The terminator needs a byte too: in a 256-byte field 255 bytes pass, 256 are refused and the
    // message names 255.
    if (strlen(apsz[k]) >= aFields[k].cbField) {
      snprintf(pszMsg, cbMsg, "%s ist zu lang; höchstens %d Bytes sind möglich.", aFields[k].pszName,
               (int)aFields[k].cbField - 1);
      return 1;
    }
  }
  return 0;
}

// A whole number of at most nine digits, no sign and no blanks, up to ulMax.
static BOOL ParseLimit(const char* psz, ULONG ulMax, ULONG* pul) {
  size_t n = psz ? strlen(psz) : 0;
  // The empty test also catches NULL before strspn sees it. Nine digits give at most 999999999,
  // which fits 32 bits, so strtoul cannot overflow; "007" passes as 7.
  if (n == 0 || n > 9 || strspn(psz, "0123456789") != n) return FALSE;
  unsigned long ul = strtoul(psz, NULL, 10);
  if (ul > ulMax) return FALSE;
  *pul = (ULONG)ul;
  return TRUE;
}

int CheckSemDefLimits(const char* pszTimeout, const char* pszMaxRunning, PSEMLIMITS pLimits, char* pszMsg,
                      size_t cbMsg) {
  // Filled locally first, so *pLimits stays untouched when the second value is refused.
  SEMLIMITS lim;
  if (!ParseLimit(pszTimeout, MAX_TIMEOUT_SECONDS, &lim.ulTimeout)) {
    snprintf(pszMsg, cbMsg, "Das Zeitlimit muss eine ganze Zahl von 0 bis %lu Sekunden sein (0 = keins).",
             (unsigned long)MAX_TIMEOUT_SECONDS);
    return 1;
  }
  if (!ParseLimit(pszMaxRunning, MAX_RUNNING_CAP, &lim.ulMaxRunning)) {
    snprintf(pszMsg, cbMsg,
             "Die Zahl der höchstens gleichzeitig laufenden Programme muss eine ganze Zahl von 0 bis %lu sein "
             "(0 = beliebig).",
             (unsigned long)MAX_RUNNING_CAP);
    return 1;
  }
  *pLimits = lim;
  return 0;
}

int CheckSemDefRoom(char* pszMsg, size_t cbMsg) {
  // Read without the table lock; AppendSemDef tests the count again under it, so storing can still
  // fail after a 1 here.
  if (cSemDefs < MAX_SEMDEFS) return 1;
  snprintf(pszMsg, cbMsg, "%s", szFullMsg);
  return 0;
}

int CheckSemDefProgram(const char* pszProgram, ULONG* pflAppType, char* pszMsg, size_t cbMsg) {
  // Larger than the program field, so an expansion that is too long for it can still be measured
  // and shown in the message.
  char szExpanded[512];

  *pflAppType = 0;
  ExpandEnvVars(szExpanded, pszProgram);
  // An expansion longer than the definition's field could not be started as it stands.
  if (strlen(szExpanded) < sizeof(SEMDEF::szProgram) && QueryProgramAppType(szExpanded, pflAppType)) return 1;
  *pflAppType = 0;
  snprintf(pszMsg, cbMsg, szProgramMsg, szExpanded);
  return 0;
}

ULONG QuerySemDefExpansion(const char* pszSemFile, const char* pszProgram, const char* pszWorkDir,
                           const char* pszParams) {
  // One buffer serves all three paths because their fields have the same size; only the fit is of
  // interest, the text is discarded.
  char szPath[sizeof(SEMDEF::szSemFile)];
  char szParams[sizeof(SEMDEF::szParams)];
  ULONG fl = 0;

  if (!ExpandEnvVars(szPath, pszSemFile)) fl |= EXPF_SEMFILE;
  if (!ExpandEnvVars(szPath, pszProgram)) fl |= EXPF_PROGRAM;
  if (!ExpandEnvVars(szPath, pszWorkDir)) fl |= EXPF_WORKDIR;
  if (!ExpandEnvVars(szParams, pszParams)) fl |= EXPF_PARAMS;
  return fl;
}

BOOL StoreSemDef(LONG* piIndex, const char* pszSemFile, const char* pszProgram, const char* pszWorkDir,
                 const char* pszParams, const SEMOPTIONS* pOptions, ULONG flAppType, ULONG* pflTooLong) {
  PSEMDEF p;
  LONG i = *piIndex;

  // The watcher reads definitions under this lock, so a check pass sees the definition
  // either as it was or complete, never half written.
  DosEnterCritSec();
  // AppendSemDef enters the same lock again, so this relies on the lock being nestable.
  if (i < 0) {
    i = AppendSemDef();
    if (i < 0) {
      DosExitCritSec();
      return FALSE;
    }
  } else if (i >= cSemDefs || !apSemDef[i]) {
    DosExitCritSec();
    return FALSE;
  }
  p = apSemDef[i];
  // An overwritten definition keeps its cActivations and timeLast. All four texts must be in place
  // before ExpandSemDef reads them from the record.
  snprintf(p->szSemFile, sizeof p->szSemFile, "%s", pszSemFile);
  snprintf(p->szProgram, sizeof p->szProgram, "%s", pszProgram);
  snprintf(p->szWorkDir, sizeof p->szWorkDir, "%s", pszWorkDir);
  snprintf(p->szParams, sizeof p->szParams, "%s", pszParams);
  *pflTooLong = ExpandSemDef(i);
  p->fAutoDelete = pOptions->fAutoDelete;
  p->fWaitForEnd = pOptions->fWaitForEnd;
  p->fMinimized = pOptions->fMinimized;
  p->ulWindowMode = pOptions->ulWindowMode;
  // Must follow the window mode, which it reads and may replace: mode 2 with FAPPTYP_WINDOWAPI
  // ends as PROG_PM with mode 1.
  ResolveProgType(p, flAppType);
  SetSemLimits(i, &pOptions->limits);
  DosExitCritSec();
  *piIndex = i;
  return TRUE;
}
