// Starting and stopping what serves the definitions, shared by the window program and
// kelvrind.
#include "serve/serve.h"

#include "ctl/ctlserver.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/autosave.h"
#include "watch/firing.h"
#include "watch/metrics.h"
#include "watch/notify.h"
#include "watch/watcher.h"

// Creates both event semaphores before the watcher thread and the control server start, so the
// handles are set before those can use them; stopping closes them last.
void StartWatching(const CTLFRONTEND* pfe) {
  TID tid;
  DosCreateEventSem(NULL, &hevWakeup, 0, FALSE);
  DosCreateEventSem(NULL, &hevProgramEnded, 0, FALSE);
  StartAutoSave();
  DosCreateThread(&tid, WatcherThread, 0, 0, 8192);
  StartControlServer(hwndMainDlg, pfe);
  if (fNotify) NotifyEnable(TRUE);
  StartMetricsFile(pfe && pfe->pszName ? pfe->pszName : "kelvrin");
}

void StopWatching(void) {
  StopControlServer();
  StopAutoSave();
  StopFiring();
  StopMetricsFile();
  // A wait still running in the detached watcher thread then returns ERROR_INVALID_HANDLE.
  DosCloseEventSem(hevProgramEnded);
  DosCloseEventSem(hevWakeup);
}
