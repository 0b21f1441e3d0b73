// LoadProfile and SaveProfile: the definitions, the idle time and the layout version in
// kelvrin.ini, read once at start, written at exit and after firings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>

#include <sys/stat.h>
#include <unistd.h>

#include "defs/profile.h"
#include "defs/semdef.h"
#include "defs/semlimits.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"

#define PROFILE_NAME "kelvrin.ini"
#define PROFILE_APP "Kelvrin"
#define PROFILE_VERSION 149
#define FIRST_CURRENT_VERSION 144  // older layouts cannot be read
#define LOGSIZE_DEFAULT 1048576  // LogSize when the profile has none: 1 MiB
#define SHARETIMEOUT_DEFAULT 5   // ShareTimeout when the profile has none or one below 1 s
#define SHARETIMEOUT_MAX 3600    // and at most an hour

static const char szObsoleteMsg[] =
    "Die Konfigurationsdatei %s ist veraltet und kann nicht ausgelesen werden. "
    "Bitte konfigurieren Sie die Semaphores erneut.";
static const char szInUseMsg[] = "Kelvrin läuft in diesem Verzeichnis bereits.";
static const char szNoProgramMsg[] =
    "Semaphore #%d:\nProgrammdatei \"%s\" wurde nicht gefunden, oder ist nicht ausführbar.";
static const char szCannotOpenMsg[] =
    "Die Konfigurationsdatei %s im Verzeichnis %s kann nicht geöffnet werden: %s. Kelvrin wird beendet.";
static const char szDamagedMsg[] =
    "Die Konfigurationsdatei %s ist beschädigt:%s\nGeladen wurde, was lesbar war, sonst gelten Standardwerte. "
    "Vor dem ersten Speichern wird die Datei, wie sie war, als %s aufbewahrt.";

#define PROFILE_BACKUP PROFILE_NAME ".bak"

// The profile held values that could not be read whole (or fewer records than it counts):
// the first save of the run keeps the file as it was found beside it, once.
static BOOL fProfileDamaged;
static BOOL fBackupKept;

BOOL fProfileRefused;
// The folder the profile was claimed in is gone from its path: nothing is written any more.
static BOOL fFolderLost;

// What the platform refused, in a sentence: the file, its owner and its mode.
static void FormatRefusal(char* pszText, size_t cbText) {
  PRFREFUSAL r;
  const char* pszWhat;

  if (!PrfQueryRefusal(&r)) {
    snprintf(pszText, cbText, "%s", "nicht sicher benutzbar");
    return;
  }
  pszWhat = S_ISDIR(r.ulMode) ? "das Verzeichnis" : S_ISLNK(r.ulMode) ? "der Verweis" : "die Datei";
  switch (r.flWhy) {
    case PRFR_LINK:
      snprintf(pszText, cbText, "die Sperrdatei %s ist ein symbolischer Verweis (Besitzer %s); einem Verweis folgt "
               "die Sperre nie", r.szPath, r.szOwner);
      break;
    case PRFR_NOT_A_FILE:
      snprintf(pszText, cbText, "die Sperrdatei %s ist keine gewöhnliche Datei", r.szPath);
      break;
    case PRFR_NO_LOCK:
      snprintf(pszText, cbText, "die Sperrdatei %s kann nicht gesperrt werden (%s)", r.szPath, strerror((int)r.lErrno));
      break;
    default:
      snprintf(pszText, cbText, "%s %s gehört %s und hat die Rechte %04lo; als root benutzt Kelvrin nur Verzeichnisse, "
               "Dateien und Verweise, die root gehören und die weder Gruppe noch andere ändern dürfen (ein "
               "Verzeichnis mit Sticky-Bit gilt als für andere beschreibbar)",
               pszWhat, r.szPath, r.szOwner, (unsigned long)(r.ulMode & 07777));
  }
}

static const char* OpenFailureReason(ERRORID code) {
  switch (code) {
    case PMERR_INI_ACCESS_DENIED: return "Zugriff verweigert";
    case PMERR_INI_FOLDER_DENIED: return "Zugriff auf das Verzeichnis verweigert (Kelvrin muss dort Dateien anlegen)";
    case PMERR_INI_IS_DIRECTORY: return "das ist ein Verzeichnis";
    case PMERR_INI_NOT_A_FILE: return "das ist keine gewöhnliche Datei (FIFO, Socket oder Gerät)";
    case PMERR_INI_DANGLING_LINK: return "das ist ein Verweis auf eine Datei, die es nicht gibt";
    case PMERR_INI_READ_ONLY_FS: return "das Dateisystem ist schreibgeschützt";
    case PMERR_INI_NO_FOLDER: return "das Verzeichnis gibt es nicht";
    default: return "Lesefehler";
  }
}

// Said in a box and on the standard error, for a start from a terminal or a script.
static void ReportUnopenableProfile(ERRORID code) {
  char szDir[1024];
  char szReason[1600];
  char szMsg[2800];
  if (!getcwd(szDir, sizeof szDir)) snprintf(szDir, sizeof szDir, "%s", "(unbekannt)");
  if (code == PMERR_INI_NOT_SAFE) FormatRefusal(szReason, sizeof szReason);
  else snprintf(szReason, sizeof szReason, "%s", OpenFailureReason(code));
  snprintf(szMsg, sizeof szMsg, szCannotOpenMsg, PROFILE_NAME, szDir, szReason);
  fprintf(stderr, "Kelvrin: %s\n", szMsg);
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szMsg, "Kelvrin", 0, MB_MOVEABLE | MB_ICONHAND | MB_CANCEL);
}

// A stored string field without a terminator (a damaged profile) is cut at its last
// character boundary, so that nothing reads past it; the expansion has refused it already,
// so the cut text is shown but never acted on. An intact field is left byte for byte.
static void TerminateField(char* pch, size_t cb) {
  size_t n;

  if (memchr(pch, 0, cb)) return;
  n = cb - 1;
  while (n > 0 && ((unsigned char)pch[n] & 0xC0) == 0x80) n--;
  pch[n] = 0;
}

static void TerminateStrings(PSEMDEF pSemDef) {
  TerminateField(pSemDef->szSemFile, sizeof(pSemDef->szSemFile));
  TerminateField(pSemDef->szProgram, sizeof(pSemDef->szProgram));
  TerminateField(pSemDef->szWorkDir, sizeof(pSemDef->szWorkDir));
  TerminateField(pSemDef->szParams, sizeof(pSemDef->szParams));
}

// Two instances on one profile would start every program twice and lose counts at exit.
// The text also goes to the standard error, for a start from a terminal or a script.
// A folder or lock that is refused ends the program as well, with the reason.
int ClaimProfile(void) {
  char szReason[1600];
  char szMsg[1800];

  fProfileRefused = FALSE;
  if (PrfClaimProfile(hab, PROFILE_NAME)) return 1;
  if ((WinGetLastError(hab) & 0xFFFF) == PMERR_INI_CLAIMED) {
    fprintf(stderr, "Kelvrin: %s\n", szInUseMsg);
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szInUseMsg, "Kelvrin", 0, MB_MOVEABLE | MB_ICONHAND | MB_CANCEL);
    return 0;
  }
  fProfileRefused = TRUE;
  FormatRefusal(szReason, sizeof szReason);
  snprintf(szMsg, sizeof szMsg, "Kelvrin kann %s nicht benutzen: %s. Kelvrin wird beendet.", PROFILE_NAME, szReason);
  fprintf(stderr, "Kelvrin: %s\n", szMsg);
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szMsg, "Kelvrin", 0, MB_MOVEABLE | MB_ICONHAND | MB_CANCEL);
  return 0;
}

int ProfileFolderIntact(void) {
  char szFolder[1024];

  if (fFolderLost) return 0;
  if (PrfVerifyClaims(szFolder, sizeof szFolder)) return 1;
  fFolderLost = TRUE;
  fprintf(stderr, "Kelvrin: Das Verzeichnis %s ist nicht mehr das, in dem Kelvrin gestartet wurde (gelöscht, "
          "umbenannt oder ersetzt). Kelvrin wird beendet und schreibt dort nichts.\n", szFolder);
  return 0;
}

void ReleaseProfile(void) { PrfReleaseProfile(hab, PROFILE_NAME); }

// A limit as stored: a number from 0 to ulMax; a negative or unreadable value means none,
// a larger one the largest.
static ULONG QueryLimit(HINI hini, const char* pszKey, ULONG ulMax) {
  LONG l = PrfQueryProfileInt(hini, PROFILE_APP, pszKey, 0);
  if (l <= 0) return 0;
  return (ULONG)l > ulMax ? ulMax : (ULONG)l;
}

static void LoadSemLimits(HINI hini, LONG i) {
  char szTimeoutKey[32], szMaxRunningKey[32];
  SEMLIMITS lim;
  SemLimitKeys(i, szTimeoutKey, szMaxRunningKey, sizeof szTimeoutKey);
  lim.ulTimeout = QueryLimit(hini, szTimeoutKey, MAX_TIMEOUT_SECONDS);
  lim.ulMaxRunning = QueryLimit(hini, szMaxRunningKey, MAX_RUNNING_CAP);
  SetSemLimits(i, &lim);
}

// Only a limit that is set has a key, so that a definition without limits leaves the
// profile as it was; the keys of slots no definition holds go, so that a definition added
// later does not inherit the limits of one removed.
static void SaveSemLimits(HINI hini) {
  char szTimeoutKey[32], szMaxRunningKey[32], szValue[16];
  SEMLIMITS lim;
  for (LONG i = 0; i < MAX_SEMDEFS; i++) {
    SemLimitKeys(i, szTimeoutKey, szMaxRunningKey, sizeof szTimeoutKey);
    if (!QuerySemLimits(i, &lim) && PrfQueryProfileInt(hini, PROFILE_APP, szTimeoutKey, 0) == 0 &&
        PrfQueryProfileInt(hini, PROFILE_APP, szMaxRunningKey, 0) == 0)
      continue;
    snprintf(szValue, sizeof szValue, "%lu", (unsigned long)lim.ulTimeout);
    PrfWriteProfileString(hini, PROFILE_APP, szTimeoutKey, lim.ulTimeout ? szValue : NULL);
    snprintf(szValue, sizeof szValue, "%lu", (unsigned long)lim.ulMaxRunning);
    PrfWriteProfileString(hini, PROFILE_APP, szMaxRunningKey, lim.ulMaxRunning ? szValue : NULL);
  }
}

// What the look at a program file gave: its answer, and the flags it set (kFlagsUntouched
// when it set none). Definitions often share a program, and a load looks at each one once.
typedef struct _PROGRAMLOOK {
  BOOL fFound;
  ULONG flAppType;
} PROGRAMLOOK;
static const ULONG kFlagsUntouched = 0xFFFFFFFFu;

static BOOL QueryProgramOnce(std::unordered_map<std::string, PROGRAMLOOK>* pmapLooked, const char* pszProgram,
                             ULONG* pflAppType) {
  auto found = pmapLooked->find(pszProgram);
  if (found == pmapLooked->end()) {
    PROGRAMLOOK look;
    look.flAppType = kFlagsUntouched;
    look.fFound = QueryProgramAppType(pszProgram, &look.flAppType);
    found = pmapLooked->emplace(pszProgram, look).first;
  }
  if (found->second.flAppType != kFlagsUntouched) *pflAppType = found->second.flAppType;
  return found->second.fFound;
}

int LoadProfile(void) {
  HINI hini;
  LONG lCount, lVersion, lLogSize, lShareTimeout, i, cMissing;
  ULONG cb, flRefused;
  char szKey[16];
  char szMsg[1024];  // room for the longest program path: the texts are shown in full
  char szDamaged[512];
  static char szValueText[CCH_METRICSFILE + 2];

  fProfileDamaged = FALSE;
  fBackupKept = FALSE;
  hini = PrfOpenProfile(hab, PROFILE_NAME);
  if (!hini) {
    ERRORID code = WinGetLastError(hab) & 0xFFFF;
    fProfileRefused = code == PMERR_INI_NOT_SAFE;
    ReportUnopenableProfile(code);
    return 0;
  }

  lCount = PrfQueryProfileInt(hini, PROFILE_APP, "SemCount", 0);
  ulIdleSeconds = (ULONG)PrfQueryProfileInt(hini, PROFILE_APP, "IDLE", 30);
  lVersion = PrfQueryProfileInt(hini, PROFILE_APP, "Version", -1);
  fNotify = PrfQueryProfileInt(hini, PROFILE_APP, "Notify", 0) != 0;
  lLogSize = PrfQueryProfileInt(hini, PROFILE_APP, "LogSize", LOGSIZE_DEFAULT);
  ulLogSize = lLogSize < 0 ? LOGSIZE_DEFAULT : (ULONG)lLogSize;
  lShareTimeout = PrfQueryProfileInt(hini, PROFILE_APP, "ShareTimeout", SHARETIMEOUT_DEFAULT);
  ulShareTimeout = lShareTimeout < 1 ? SHARETIMEOUT_DEFAULT : (ULONG)std::min(lShareTimeout, (LONG)SHARETIMEOUT_MAX);
  // A program start touches the file system too (program, working directory): a share that
  // does not answer costs that start the same bound.
  WinSetStartTimeout(ulShareTimeout * 1000);
  // On where the profile says so; kelvrind --claim has switched it on before.
  if (PrfQueryProfileInt(hini, PROFILE_APP, "Claim", 0) != 0) fClaimSemFiles = TRUE;
  // Set only by hand; the key stays in the file as it is, since it is never written.
  LONG lSettle = PrfQueryProfileInt(hini, PROFILE_APP, "Settle", -1);
  lSettleSeconds = lSettle < 0 ? -1 : lSettle;
  // A text too long for its field is refused, not cut: a cut path names another file.
  if (PrfQueryProfileString(hini, PROFILE_APP, "OnFailure", "", szValueText, sizeof szValueText) > sizeof szOnFailure)
    szValueText[0] = 0;
  DosEnterCritSec();
  snprintf(szOnFailure, sizeof szOnFailure, "%s", szValueText);
  DosExitCritSec();
  if (PrfQueryProfileString(hini, PROFILE_APP, "MetricsFile", "", szValueText, sizeof szValueText) > sizeof szMetricsFile)
    szValueText[0] = 0;
  snprintf(szMetricsFile, sizeof szMetricsFile, "%s", szValueText);

  if (lVersion < 1) {
    fFirstRun = TRUE;
    lCount = 0;
  } else if (lVersion < FIRST_CURRENT_VERSION) {
    snprintf(szMsg, sizeof(szMsg), szObsoleteMsg, PROFILE_NAME);
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szMsg, "Kelvrin", 0, MB_MOVEABLE | MB_ICONHAND | MB_CANCEL);
    lCount = 0;
  }
  if (lCount < 0) lCount = 0;
  if (lCount > MAX_SEMDEFS) lCount = MAX_SEMDEFS;

  cSemDefs = lCount;
  SemDefsChanged();
  szDamaged[0] = 0;
  std::unordered_map<std::string, PROGRAMLOOK> mapLooked;
  cMissing = 0;
  for (i = 0; i < lCount; i++) {
    if (!AllocSemDefPair(i)) {
      cSemDefs = i;  // out of memory: keep what was loaded
      SemDefsChanged();
      break;
    }
    snprintf(szKey, sizeof(szKey), "SEM%03d", (int)i);
    // No szParams default exists; a value too short to reach it leaves it empty.
    apSemDef[i]->szParams[0] = 0;
    cb = sizeof(SEMDEF);
    if (!PrfQueryProfileData(hini, PROFILE_APP, szKey, apSemDef[i], &cb)) {
      cMissing++;
    } else if ((WinGetLastError(hab) & 0xFFFF) == PMERR_INI_DAMAGED_VALUE) {
      size_t n = strlen(szDamaged);
      if (n + 40 < sizeof(szDamaged))
        snprintf(szDamaged + n, sizeof(szDamaged) - n, "\nSemaphore #%d: der gespeicherte Wert %s ist beschädigt.",
                 (int)i + 1, szKey);
    }
    LoadSemLimits(hini, i);
    flRefused = ExpandSemDef(i);
    TerminateStrings(apSemDef[i]);
    WarnSemDefTooLong(i, flRefused);
    // A refused program was named in its own warning; an empty name would say nothing more.
    if (!QueryProgramOnce(&mapLooked, apSemDefExp[i]->szProgram, &apSemDef[i]->flAppType) &&
        !(flRefused & EXPF_PROGRAM)) {
      snprintf(szMsg, sizeof(szMsg), szNoProgramMsg, (int)i + 1, apSemDefExp[i]->szProgram);
      WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szMsg, "Warnung", 0, MB_MOVEABLE | MB_ICONHAND | MB_OK);
    }
  }

  PrfCloseProfile(hini);

  if (cMissing) {
    size_t n = strlen(szDamaged);
    snprintf(szDamaged + n, sizeof(szDamaged) - n, "\nSemCount nennt %d Semaphores, gespeichert sind nur %d.",
             (int)lCount, (int)(lCount - cMissing));
  }
  if (szDamaged[0]) {
    fProfileDamaged = TRUE;
    snprintf(szMsg, sizeof(szMsg), szDamagedMsg, PROFILE_NAME, szDamaged, PROFILE_BACKUP);
    WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szMsg, "Warnung", 0, MB_MOVEABLE | MB_ICONHAND | MB_OK);
  }
  return 1;
}

int SaveProfile(void) {
  HINI hini;
  LONG i;
  char szKey[16];
  char szValue[16];
  SEMDEF semdef;

  if (fFolderLost) return 0;
  // A value the load could only partly read is replaced now: the file as found stays
  // beside it, once per run.
  if (fProfileDamaged && !fBackupKept) {
    if (DosCopy(PROFILE_NAME, PROFILE_BACKUP, DCPY_EXISTING) != NO_ERROR) {
      fprintf(stderr, "Kelvrin: %s konnte nicht als %s aufbewahrt werden.\n", PROFILE_NAME, PROFILE_BACKUP);
    }
    fBackupKept = TRUE;
  }
  hini = PrfOpenProfile(hab, PROFILE_NAME);
  if (!hini) return 0;

  snprintf(szValue, sizeof(szValue), "%d", (int)cSemDefs);
  PrfWriteProfileString(hini, PROFILE_APP, "SemCount", szValue);
  snprintf(szValue, sizeof(szValue), "%d", (int)ulIdleSeconds.load());
  PrfWriteProfileString(hini, PROFILE_APP, "IDLE", szValue);
  snprintf(szValue, sizeof(szValue), "%d", PROFILE_VERSION);
  PrfWriteProfileString(hini, PROFILE_APP, "Version", szValue);
  // Written once switched on, so that a profile that never used it stays as it was.
  if (fNotify || PrfQueryProfileInt(hini, PROFILE_APP, "Notify", -1) != -1)
    PrfWriteProfileString(hini, PROFILE_APP, "Notify", fNotify ? "1" : "0");
  // Written only where it is on: profiles that never used it stay as they were.
  PrfWriteProfileString(hini, PROFILE_APP, "Claim", fClaimSemFiles ? "1" : NULL);
  // The same for OnFailure; MetricsFile is the user's to write and never touched.
  char szCommand[CCH_ONFAILURE];
  DosEnterCritSec();
  snprintf(szCommand, sizeof szCommand, "%s", szOnFailure);
  DosExitCritSec();
  PrfWriteProfileString(hini, PROFILE_APP, "OnFailure", szCommand[0] ? szCommand : NULL);

  for (i = 0; i < cSemDefs && i < MAX_SEMDEFS; i++) {
    // The watcher stamps time and count under this lock: never save one without the other.
    DosEnterCritSec();
    memcpy(&semdef, apSemDef[i], sizeof(SEMDEF));
    DosExitCritSec();
    snprintf(szKey, sizeof(szKey), "SEM%03d", (int)i);
    PrfWriteProfileData(hini, PROFILE_APP, szKey, &semdef, sizeof(SEMDEF));
  }
  SaveSemLimits(hini);

  return PrfCloseProfile(hini) ? 1 : 0;
}
