// The limits table beside the definitions, and the cap check the watcher makes before it
// fires a file.
#include "defs/semlimits.h"

#include <cstdio>
#include <cstring>

#include "defs/lastrun.h"
#include "defs/semdef.h"
#include "sys/dossem.h"

// Holds one limits entry per definition slot, index for index with apSemDef, so an entry must be
// cleared or shifted whenever its definition is. Access to the table stays inside the critical
// section.
static SEMLIMITS aSemLimits[MAX_SEMDEFS];

void ClearSemLimits(int i) {
  if (i < 0 || i >= MAX_SEMDEFS) return;
  DosEnterCritSec();
  memset(&aSemLimits[i], 0, sizeof aSemLimits[i]);
  DosExitCritSec();
}

void ShiftSemLimits(int i, int cFollowing) {
  // The sum is the last slot touched: with i = 2 and cFollowing = 3, slots 3 to 5 move to 2 to 4
  // and slot 5 is zeroed.
  if (i < 0 || cFollowing < 0 || i + cFollowing >= MAX_SEMDEFS) return;
  DosEnterCritSec();
  memmove(&aSemLimits[i], &aSemLimits[i + 1], cFollowing * sizeof aSemLimits[0]);
  memset(&aSemLimits[i + cFollowing], 0, sizeof aSemLimits[0]);
  DosExitCritSec();
}

BOOL QuerySemLimits(LONG i, PSEMLIMITS pLimits) {
  DosEnterCritSec();
  BOOL fOk = i >= 0 && i < cSemDefs && i < MAX_SEMDEFS && apSemDef[i];
  if (fOk) *pLimits = aSemLimits[i];
  else memset(pLimits, 0, sizeof *pLimits);
  DosExitCritSec();
  return fOk;
}

void SetSemLimits(LONG i, const SEMLIMITS* pLimits) {
  if (i < 0 || i >= MAX_SEMDEFS) return;
  DosEnterCritSec();
  aSemLimits[i] = *pLimits;
  DosExitCritSec();
}

BOOL SemDefAtCap(LONG i) {
  BOOL fAtCap = FALSE;
  DosEnterCritSec();
  PLASTRUN p = LastRunSlot(i);
  // A cap of 0 fails the third test and holds nothing back. Count and flag share one critical
  // section.
  if (i >= 0 && i < cSemDefs && p && aSemLimits[i].ulMaxRunning && p->cRunning >= aSemLimits[i].ulMaxRunning) {
    fAtCap = TRUE;
    p->fCapWait = TRUE;
  }
  DosExitCritSec();
  return fAtCap;
}

void SemLimitKeys(LONG i, char* pszTimeoutKey, char* pszMaxRunningKey, size_t cbKey) {
  snprintf(pszTimeoutKey, cbKey, "SEM%03dTimeout", (int)i);
  snprintf(pszMaxRunningKey, cbKey, "SEM%03dMaxRunning", (int)i);
}
