// The last-run table: one entry per definition slot, guarded by the table lock and moved
// with the definitions when one is removed.
#include "defs/lastrun.h"

#include <cstring>

#include "defs/semdef.h"
#include "sys/dossem.h"

// An index holds only until a removal shifts the slots; the serial travels with its entry, and
// FindLastRunSerial turns it back into the current index.
static LASTRUN aLastRun[MAX_SEMDEFS];
// Starts at 1 because 0 marks a cleared slot, which FindLastRunSerial never matches.
static ULONG ulNextSerial = 1;

void ClearLastRun(int i) {
  if (i < 0 || i >= MAX_SEMDEFS) return;
  DosEnterCritSec();
  memset(&aLastRun[i], 0, sizeof aLastRun[i]);
  aLastRun[i].ulSerial = ulNextSerial++;
  DosExitCritSec();
}

void ShiftLastRun(int i, int cFollowing) {
  if (i < 0 || cFollowing < 0 || i + cFollowing >= MAX_SEMDEFS) return;
  DosEnterCritSec();
  // With i = 2 and cFollowing = 3, entries 3 to 5 move to 2 to 4; slot 5 is then cleared so that
  // its serial does not remain twice.
  memmove(&aLastRun[i], &aLastRun[i + 1], cFollowing * sizeof aLastRun[0]);
  memset(&aLastRun[i + cFollowing], 0, sizeof aLastRun[0]);
  DosExitCritSec();
}

BOOL QueryLastRun(LONG i, PLASTRUN pLastRun) {
  DosEnterCritSec();
  BOOL fOk = i >= 0 && i < cSemDefs && i < MAX_SEMDEFS && apSemDef[i];
  if (fOk) *pLastRun = aLastRun[i];
  DosExitCritSec();
  return fOk;
}

LONG FindLastRunSerial(ULONG ulSerial) {
  if (!ulSerial) return -1;
  for (LONG i = 0; i < cSemDefs && i < MAX_SEMDEFS; i++)
    if (aLastRun[i].ulSerial == ulSerial) return i;
  return -1;
}

PLASTRUN LastRunSlot(LONG i) { return i >= 0 && i < MAX_SEMDEFS ? &aLastRun[i] : NULL; }
