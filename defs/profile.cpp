// LoadProfile and SaveProfile: the definitions, the idle time and the layout version in
// kelvrin.ini, read once at start, written at exit and after firings.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "defs/profile.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"

#define PROFILE_NAME "kelvrin.ini"
#define PROFILE_APP "Kelvrin"
#define PROFILE_VERSION 149
#define FIRST_CURRENT_VERSION 144  // older layouts cannot be read
#define LOGSIZE_DEFAULT 1048576  // LogSize when the profile has none: 1 MiB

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
  char szMsg[1400];
  if (!getcwd(szDir, sizeof szDir)) snprintf(szDir, sizeof szDir, "%s", "(unbekannt)");
  snprintf(szMsg, sizeof szMsg, szCannotOpenMsg, PROFILE_NAME, szDir, OpenFailureReason(code));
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
int ClaimProfile(void) {
  if (PrfClaimProfile(hab, PROFILE_NAME)) return 1;
  fprintf(stderr, "Kelvrin: %s\n", szInUseMsg);
  WinMessageBox(HWND_DESKTOP, HWND_DESKTOP, szInUseMsg, "Kelvrin", 0, MB_MOVEABLE | MB_ICONHAND | MB_CANCEL);
  return 0;
}

void ReleaseProfile(void) { PrfReleaseProfile(hab, PROFILE_NAME); }

int LoadProfile(void) {
  HINI hini;
  LONG lCount, lVersion, lLogSize, i, cMissing;
  ULONG cb, flRefused;
  char szKey[16];
  char szMsg[1024];  // room for the longest program path: the texts are shown in full
  char szDamaged[512];
  static char szValueText[CCH_METRICSFILE + 2];

  fProfileDamaged = FALSE;
  fBackupKept = FALSE;
  hini = PrfOpenProfile(hab, PROFILE_NAME);
  if (!hini) {
    ReportUnopenableProfile(WinGetLastError(hab) & 0xFFFF);
    return 0;
  }

  lCount = PrfQueryProfileInt(hini, PROFILE_APP, "SemCount", 0);
  ulIdleSeconds = (ULONG)PrfQueryProfileInt(hini, PROFILE_APP, "IDLE", 30);
  lVersion = PrfQueryProfileInt(hini, PROFILE_APP, "Version", -1);
  fNotify = PrfQueryProfileInt(hini, PROFILE_APP, "Notify", 0) != 0;
  lLogSize = PrfQueryProfileInt(hini, PROFILE_APP, "LogSize", LOGSIZE_DEFAULT);
  ulLogSize = lLogSize < 0 ? LOGSIZE_DEFAULT : (ULONG)lLogSize;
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
  szDamaged[0] = 0;
  cMissing = 0;
  for (i = 0; i < lCount; i++) {
    if (!AllocSemDefPair(i)) {
      cSemDefs = i;  // out of memory: keep what was loaded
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
    flRefused = ExpandSemDef(i);
    TerminateStrings(apSemDef[i]);
    WarnSemDefTooLong(i, flRefused);
    // A refused program was named in its own warning; an empty name would say nothing more.
    if (!QueryProgramAppType(apSemDefExp[i]->szProgram, &apSemDef[i]->flAppType) && !(flRefused & EXPF_PROGRAM)) {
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

  return PrfCloseProfile(hini) ? 1 : 0;
}
