// The watcher thread: waits for the idle time or a wake-up, then checks every definition's
// semaphore file in table order and reports to the main dialog with sent messages.
#include "watch/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"

static HAB habWatcher;

// Once the main thread has left its message loop (its semaphores closed, its dialog gone)
// nobody would start the programs: a pass now would stamp counts and delete semaphore files
// for nothing. The thread rests until the process ends. Only a firing whose message was
// already on its way when the loop ended goes unanswered.
[[noreturn]] static void RestUntilProcessEnds(void) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

ULONG IdleTimeoutMs(ULONG ulSeconds) {
  unsigned long long ms = static_cast<unsigned long long>(ulSeconds) * 1000ULL;
  // 0xFFFFFFFF means "for ever" to the wait; the longest timed wait is one below it.
  return ms >= SEM_INDEFINITE_WAIT ? SEM_INDEFINITE_WAIT - 1 : static_cast<ULONG>(ms);
}

// A semaphore file is there when it can be opened for reading. A directory never counts;
// O_NONBLOCK keeps a FIFO without a writer from blocking the pass.
static BOOL OpenSemFile(const char* pszPath, int* pfd) {
  int fd = open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return FALSE;
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    close(fd);
    return FALSE;
  }
  *pfd = fd;
  return TRUE;
}

// Deletes the semaphore file; unlink never removes a directory. A failure is ignored: the
// file stays and fires again at the next pass.
static void DeleteSemFile(const char* pszPath) { unlink(pszPath); }

// Checks definition i; returns FALSE when the table ended before it.
static BOOL CheckSemDef(LONG i) {
  char szSemFile[sizeof(apSemDefExp[0]->szSemFile)];
  DosEnterCritSec();
  if (i >= cSemDefs) {
    DosExitCritSec();
    return FALSE;
  }
  memcpy(szSemFile, apSemDefExp[i]->szSemFile, sizeof szSemFile);
  DosExitCritSec();
  szSemFile[sizeof szSemFile - 1] = 0;

  int fd;
  if (!OpenSemFile(szSemFile, &fd)) return TRUE;

  DATETIME dt;
  DosGetDateTime(&dt);
  DosEnterCritSec();
  PSEMDEF pSemDef = apSemDef[i];
  pSemDef->timeLast.hours = dt.hours;
  pSemDef->timeLast.minutes = dt.minutes;
  pSemDef->timeLast.seconds = dt.seconds;
  pSemDef->cActivations++;
  ULONG fAutoDelete = pSemDef->fAutoDelete;
  ULONG fWaitForEnd = pSemDef->fWaitForEnd;
  DosExitCritSec();

  close(fd);
  if (fAutoDelete) DeleteSemFile(szSemFile);

  WinSendMsg(hwndMainDlg, UM_SEMFIRED, MPFROMLONG(i), 0);
  if (fWaitForEnd) {
    if (DosWaitEventSem(hevProgramEnded, SEM_INDEFINITE_WAIT) == ERROR_INVALID_HANDLE) RestUntilProcessEnds();
  }
  return TRUE;
}

void RunCheckPass(void) {
  // The count is read anew under the table lock before each definition (CheckSemDef).
  for (LONG i = 0;; i++) {
    if (fShuttingDown || !WinIsWindow(habWatcher, hwndMainDlg)) RestUntilProcessEnds();
    if (!CheckSemDef(i)) break;
  }
}

void WatcherThread(uintptr_t) {
  habWatcher = WinInitialize(0);
  WinCreateMsgQueue(habWatcher, 0);
  HEV hev = hevWakeup;
  DosOpenEventSem(NULL, &hev);

  for (;;) {
    WinSendMsg(hwndMainDlg, UM_IDLE, 0, 0);
    APIRET rc;
    do {
      rc = DosWaitEventSem(hev, IdleTimeoutMs(ulIdleSeconds));
      ULONG ulPostCt = 0;
      // A post that came after the time ran out but before this reset is a wake-up all the
      // same; dropping it would lose a "Sem. Test" while paused.
      if (DosResetEventSem(hev, &ulPostCt) == NO_ERROR && ulPostCt > 0) rc = NO_ERROR;
      if (rc == ERROR_INVALID_HANDLE) RestUntilProcessEnds();
    } while (fPaused && rc == ERROR_TIMEOUT);
    WinSendMsg(hwndMainDlg, UM_CHECKING, 0, 0);
    RunCheckPass();
  }
}
