// The configured and expanded definition tables and the operations that create, append
// and remove their records.
#include "defs/semdef.h"
#include "defs/semname.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "defs/lastrun.h"
#include "defs/semlimits.h"
#include "sys/dossem.h"

PSEMDEF apSemDef[MAX_SEMDEFS];
PSEMDEF apSemDefExp[MAX_SEMDEFS];
LONG cSemDefs = 0;
static std::atomic<ULONG> ulSemDefsGen{1};

ULONG SemDefsGeneration(void) { return ulSemDefsGen.load(); }
void SemDefsChanged(void) { ulSemDefsGen.fetch_add(1); }

PSEMDEF InitSemDef(PSEMDEF pSemDef) {
  pSemDef->szSemFile[0] = '\0';
  pSemDef->szProgram[0] = '\0';
  pSemDef->szWorkDir[0] = '\0';
  pSemDef->cActivations = 0;
  memset(&pSemDef->timeLast, 0, sizeof pSemDef->timeLast);
  pSemDef->fAutoDelete = 1;
  pSemDef->fWaitForEnd = 1;
  pSemDef->ulWindowMode = 0;
  pSemDef->flAppType = 0;
  pSemDef->progType = 0;
  pSemDef->fMinimized = 1;
  memset(pSemDef->abReserved, 0, sizeof pSemDef->abReserved);
  return pSemDef;
}

int AllocSemDefPair(int i) {
  if (i < 0 || i >= MAX_SEMDEFS) return 0;
  // Zeroed, so that szParams is empty until something writes it.
  PSEMDEF pConf = new (std::nothrow) SEMDEF();
  PSEMDEF pExp = new (std::nothrow) SEMDEF();
  if (!pConf || !pExp) {
    delete pConf;
    delete pExp;
    return 0;
  }
  InitSemDef(pConf);
  InitSemDef(pExp);

  DosEnterCritSec();
  // A slot never shares its record with another slot, so what it held is ours to free.
  delete apSemDef[i];
  delete apSemDefExp[i];
  apSemDef[i] = pConf;
  apSemDefExp[i] = pExp;
  ClearLastRun(i);
  ClearSemLimits(i);
  SemDefsChanged();
  DosExitCritSec();
  return 1;
}

int AppendSemDef(void) {
  DosEnterCritSec();
  int index = cSemDefs;
  if (index < 0 || index >= MAX_SEMDEFS || !AllocSemDefPair(index)) {
    DosExitCritSec();
    return -1;
  }
  cSemDefs = index + 1;
  SemDefsChanged();
  DosExitCritSec();
  return index;
}

void RemoveSemDef(int i) {
  DosEnterCritSec();
  if (i < 0 || i >= cSemDefs || cSemDefs > MAX_SEMDEFS) {
    DosExitCritSec();
    return;
  }
  delete apSemDef[i];
  delete apSemDefExp[i];
  int cFollowing = cSemDefs - i - 1;
  if (cFollowing > 0) {
    memmove(&apSemDef[i], &apSemDef[i + 1], cFollowing * sizeof apSemDef[0]);
    memmove(&apSemDefExp[i], &apSemDefExp[i + 1], cFollowing * sizeof apSemDefExp[0]);
  }
  ShiftLastRun(i, cFollowing);
  ShiftSemLimits(i, cFollowing);
  cSemDefs--;
  // The vacated slot must not keep a second pointer to the record that moved down.
  apSemDef[cSemDefs] = nullptr;
  apSemDefExp[cSemDefs] = nullptr;
  SemDefsChanged();
  DosExitCritSec();
}

std::string PatternActivateRefusal(int i) {
  return "Semaphore #" + std::to_string(i + 1) +
         " ist ein Muster für viele Dateien; es gibt keine einzelne Datei, die angelegt werden könnte.";
}

BOOL CreateSemFile(int i) {
  char szSemFile[sizeof(apSemDefExp[0]->szSemFile)];
  DosEnterCritSec();
  if (i < 0 || i >= cSemDefs || !apSemDefExp[i]) {
    DosExitCritSec();
    return TRUE;
  }
  memcpy(szSemFile, apSemDefExp[i]->szSemFile, sizeof szSemFile);
  DosExitCritSec();
  szSemFile[sizeof szSemFile - 1] = 0;
  if (!szSemFile[0]) return TRUE;
  // A file named like the pattern itself would be a file like any other that it matches.
  if (IsSemPattern(szSemFile)) return FALSE;
  // A FIFO of that name never blocks.
  int fd = open(szSemFile, O_RDWR | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  if (fd >= 0) close(fd);
  return TRUE;
}
