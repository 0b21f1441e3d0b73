// What every front end does with a firing the watcher reports, and the end of firing at
// shutdown.
#include "watch/firing.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/launcher.h"

void FormatFiringStatus(ULONG i, char* pszText, size_t cbText) {
  snprintf(pszText, cbText, "Semaphore #%d aktiv, warte auf Ende von %s", (int)(i + 1), apSemDefExp[i]->szProgram);
}

void StartFiredProgram(ULONG i, PSEMFIRING pFiring) {
  if (!StartSemProgram(i, pFiring)) DosPostEventSem(hevProgramEnded);
}

// The watcher is between the stamp and the send only for a close and an unlink, so the
// wait is short; a file system that hangs does not hang the exit.
void StopFiring(void) {
  QMSG qmsg;
  int cWaits = 0;

  DosEnterCritSec();
  fShuttingDown = TRUE;
  DosExitCritSec();
  while (fFiring && cWaits < 10000) {
    WinPeekMsg(hab, &qmsg, NULLHANDLE, 0, 0, PM_NOREMOVE);
    if (!fFiring) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cWaits++;
  }
}
