// The watcher thread: waits for the idle time or a wake-up, then checks every definition's
// semaphore file in table order and reports to the main dialog with sent messages.
#include "watch/watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "defs/profile.h"
#include "defs/semdef.h"
#include "defs/semlimits.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/autosave.h"
#include "watch/claim.h"
#include "watch/metrics.h"
#include "watch/notify.h"
#include "watch/runlog.h"
#include "watch/shares.h"

static HAB habWatcher;

void (*pfnWatcherAlive)(void) = NULL;
ULONG ulWatcherAliveMs = 0;

// The wait on a semaphore, in slices of ulWatcherAliveMs when someone watches that the
// watcher is alive (a service manager's watchdog): waiting, even for a long program, is not
// being stuck. Returns as DosWaitEventSem does for the whole time.
static APIRET WaitAlive(HEV hev, ULONG ulTimeout) {
  if (!pfnWatcherAlive || !ulWatcherAliveMs) return DosWaitEventSem(hev, ulTimeout);
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    ULONG ulSlice = ulWatcherAliveMs;
    if (ulTimeout != SEM_INDEFINITE_WAIT) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      unsigned long long ullElapsed = static_cast<unsigned long long>(elapsed.count());
      if (ullElapsed >= ulTimeout) return ERROR_TIMEOUT;
      if (ulTimeout - ullElapsed < ulSlice) ulSlice = static_cast<ULONG>(ulTimeout - ullElapsed);
    }
    APIRET rc = DosWaitEventSem(hev, ulSlice);
    if (rc != ERROR_TIMEOUT) return rc;
    pfnWatcherAlive();
  }
}

// Once shutdown has begun (its semaphores closed, its dialog about to go) nobody would start
// the programs: a pass now would stamp counts and delete semaphore files for nothing. The
// thread rests until the process ends.
[[noreturn]] static void RestUntilProcessEnds(void) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void FormatIdleStatus(const char* pszState, char* pszText, size_t cbText) {
  std::string strNotes;
  if (cSemsUnchecked)
    strNotes = std::to_string((unsigned)cSemsUnchecked.load()) + " Semaphores nicht geprüft: zu viele offene Dateien";
  std::string strShares = ShareFaultNote();
  if (!strShares.empty()) strNotes += (strNotes.empty() ? "" : "; ") + strShares;
  if (strNotes.empty()) snprintf(pszText, cbText, "%s", pszState);
  else snprintf(pszText, cbText, "%s (%s)", pszState, strNotes.c_str());
}

ULONG IdleTimeoutMs(ULONG ulSeconds) {
  unsigned long long ms = static_cast<unsigned long long>(ulSeconds) * 1000ULL;
  // 0xFFFFFFFF means "for ever" to the wait; the longest timed wait is one below it.
  return ms >= SEM_INDEFINITE_WAIT ? SEM_INDEFINITE_WAIT - 1 : static_cast<ULONG>(ms);
}

enum { SEM_ABSENT, SEM_FOUND, SEM_UNCHECKED, SEM_NOANSWER };

// A semaphore is a regular file (or a symbolic link to one) that can be opened for reading.
// Directories, FIFOs, sockets and devices never count and are never opened: opening a device
// can have effects of its own. O_NONBLOCK keeps a FIFO swapped in after the test from
// blocking the pass; the test after the open catches that. Out of descriptors, the file was
// not looked at at all: it is not absent, only unchecked until the next pass. *pst receives
// the opened file's device and inode, *pErr the errno of the call that failed (0 when the
// file is there but no semaphore).
static int OpenSemFile(const char* pszPath, int* pfd, struct stat* pst, int* pErr) {
  struct stat st;
  *pErr = 0;
  if (stat(pszPath, &st) != 0) {
    *pErr = errno;
    return SEM_ABSENT;
  }
  if (!S_ISREG(st.st_mode)) return SEM_ABSENT;
  int fd = open(pszPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *pErr = errno;
    return errno == EMFILE || errno == ENFILE ? SEM_UNCHECKED : SEM_ABSENT;
  }
  if (fstat(fd, pst) != 0) *pErr = errno;
  if (*pErr || !S_ISREG(pst->st_mode)) {
    close(fd);
    return SEM_ABSENT;
  }
  *pfd = fd;
  return SEM_FOUND;
}

// The look at one semaphore file, as a job for the folder it is in (watch/shares.h): on a
// worker the file is closed there too, since a close on a network file system may ask the
// server as well.
typedef struct _SEMLOOK {
  char szPath[sizeof(apSemDefExp[0]->szSemFile)];
  int iFound;
  int fd;
  struct stat st;
} SEMLOOK;

static int LookSemJob(void* pv) {
  SEMLOOK* p = static_cast<SEMLOOK*>(pv);
  int err;
  p->fd = -1;
  p->iFound = OpenSemFile(p->szPath, &p->fd, &p->st, &err);
  if (p->fd >= 0 && ShareOnWorker()) {
    close(p->fd);
    p->fd = -1;
  }
  return err;
}

// SEM_FOUND with *pfd (-1 when the file was closed already) and *pst, SEM_ABSENT,
// SEM_UNCHECKED, or SEM_NOANSWER when its folder does not answer.
static int LookSemFile(const char* pszPath, int* pfd, struct stat* pst) {
  SEMLOOK look;
  snprintf(look.szPath, sizeof look.szPath, "%s", pszPath);
  look.iFound = SEM_ABSENT;
  look.fd = -1;
  if (ShareCall(pszPath, LookSemJob, &look, sizeof look, NULL) != SHARE_OK) return SEM_NOANSWER;
  *pfd = look.fd;
  *pst = look.st;
  return look.iFound;
}

// Deletes the semaphore file; a symbolic link goes, not what it points to. unlink never
// removes a directory. A failure is ignored: the file stays and fires again at the next pass.
// Only the file that was opened is removed (or a link to it): a new file put in its place
// since is a new event, and anything else is no semaphore.
typedef struct _SEMDELETE {
  char szPath[sizeof(apSemDefExp[0]->szSemFile)];
  dev_t dev;
  ino_t ino;
} SEMDELETE;

static int DeleteSemJob(void* pv) {
  const SEMDELETE* p = static_cast<const SEMDELETE*>(pv);
  struct stat st;
  if (lstat(p->szPath, &st) != 0) return errno;
  if (S_ISLNK(st.st_mode) && stat(p->szPath, &st) != 0) return errno;
  if (!S_ISREG(st.st_mode) || st.st_dev != p->dev || st.st_ino != p->ino) return 0;
  return unlink(p->szPath) == 0 ? 0 : errno;
}

// On a folder that stops answering the deletion goes on in its worker and is done when
// the server answers; until then the folder is not looked at again.
static void DeleteSemFile(const char* pszPath, const struct stat* pstOpened) {
  SEMDELETE del;
  snprintf(del.szPath, sizeof del.szPath, "%s", pszPath);
  del.dev = pstOpened->st_dev;
  del.ino = pstOpened->st_ino;
  ShareCall(pszPath, DeleteSemJob, &del, sizeof del, NULL);
}

// Semaphores that could not be looked at in the last pass for want of descriptors, and
// whether this spell of them has been reported already: once, until a pass checks all again.
std::atomic<ULONG> cSemsUnchecked{0};
std::atomic<unsigned long long> cPasses{0};
std::atomic<long long> llLastPassUs{0};
static ULONG cUncheckedInPass;
static BOOL fFiredInPass;
static LONG cDefsInMetrics = -1;  // the number of definitions when the metrics were last told
static BOOL fUncheckedReported;

static void NoteUnchecked(LONG i) {
  cUncheckedInPass++;
  if (fUncheckedReported) return;
  fUncheckedReported = TRUE;
  fprintf(stderr, "Kelvrin: Semaphore #%d nicht geprüft: zu viele offene Dateien; sie wird beim nächsten Durchgang "
          "erneut geprüft.\n", (int)(i + 1));
}

// Checks definition i; returns FALSE when the table ended before it. The decision to fire is
// taken under the table lock together with the stamp, so that shutdown, which sets its flag
// under the same lock, either sees the firing handed over (fFiring) or stops it before it
// counts.
static BOOL CheckSemDef(LONG i) {
  char szSemFile[sizeof(apSemDefExp[0]->szSemFile)];
  DosEnterCritSec();
  if (fShuttingDown) {
    DosExitCritSec();
    RestUntilProcessEnds();
  }
  if (i >= cSemDefs || !apSemDefExp[i]) {
    DosExitCritSec();
    return FALSE;
  }
  memcpy(szSemFile, apSemDefExp[i]->szSemFile, sizeof szSemFile);
  SEMLIMITS lim;
  QuerySemLimits(i, &lim);
  DosExitCritSec();
  szSemFile[sizeof szSemFile - 1] = 0;

  // At its cap a file that is there stays for later: the end of one of the definition's
  // programs wakes the watcher for it. Only capped definitions pay for the look.
  // The look is bounded as every other one: its folder may be a share that stopped answering.
  struct stat stCap;
  int errCap = 0;
  if (lim.ulMaxRunning && szSemFile[0] && ShareStat(szSemFile, &stCap, &errCap) == SHARE_OK && errCap == 0 &&
      S_ISREG(stCap.st_mode) && SemDefAtCap(i))
    return TRUE;

  // With claims on, only the instance whose claim won goes on; the others skip silently. A
  // claimed file is never opened: over FUSE, one closed just before its removal can stay
  // behind as a hidden file.
  int fd = -1;
  struct stat stOpened = {};
  SEMCLAIM claim;
  if (!szSemFile[0] || !ClaimSemFile(i, szSemFile, &claim)) return TRUE;
  if (!claim.fClaimed) {
    int iFound = LookSemFile(szSemFile, &fd, &stOpened);
    if (iFound == SEM_UNCHECKED) NoteUnchecked(i);
    if (iFound != SEM_FOUND) return TRUE;
  }

  DATETIME dt;
  DosGetDateTime(&dt);
  DosEnterCritSec();
  if (fShuttingDown) {
    DosExitCritSec();
    if (fd >= 0) close(fd);
    GiveBackClaim(&claim);
    RestUntilProcessEnds();
  }
  // Removed while the file was opened: the slot may now be empty or hold another definition.
  PSEMDEF pSemDef = i < cSemDefs ? apSemDef[i] : NULL;
  if (!pSemDef || !apSemDefExp[i] || strncmp(apSemDefExp[i]->szSemFile, szSemFile, sizeof szSemFile) != 0) {
    DosExitCritSec();
    if (fd >= 0) close(fd);
    GiveBackClaim(&claim);
    return i < cSemDefs;
  }
  pSemDef->timeLast.hours = dt.hours;
  pSemDef->timeLast.minutes = dt.minutes;
  pSemDef->timeLast.seconds = dt.seconds;
  pSemDef->cActivations++;
  fFiredInPass = TRUE;
  RunLogFired(i);
  ULONG fAutoDelete = pSemDef->fAutoDelete;
  fFiring = TRUE;
  DosExitCritSec();

  if (fd >= 0) close(fd);
  // A claimed file is gone from its name already; one found there now is a new event.
  if (fAutoDelete && !claim.fClaimed) DeleteSemFile(szSemFile, &stOpened);

  WinSendMsg(hwndMainDlg, UM_SEMFIRED, MPFROMLONG(i), 0);
  EndClaim(&claim);
  // Read after the firing was served: the definition may have been switched to run in
  // parallel meanwhile, and then nobody would post the end of its program.
  DosEnterCritSec();
  ULONG fWaitForEnd = i < cSemDefs && apSemDef[i] ? apSemDef[i]->fWaitForEnd : FALSE;
  fFiring = FALSE;
  DosExitCritSec();
  if (fWaitForEnd) {
    if (WaitAlive(hevProgramEnded, SEM_INDEFINITE_WAIT) == ERROR_INVALID_HANDLE) RestUntilProcessEnds();
  }
  return TRUE;
}

void RunCheckPass(void) {
  // The count is read anew under the table lock before each definition (CheckSemDef).
  cUncheckedInPass = 0;
  fFiredInPass = FALSE;
  auto start = std::chrono::steady_clock::now();
  SharesNewPass();
  ServeStrayClaims();
  for (LONG i = 0;; i++) {
    if (!WinIsWindow(habWatcher, hwndMainDlg)) RestUntilProcessEnds();
    if (!CheckSemDef(i)) break;
  }
  llLastPassUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  cPasses++;
  // The metrics file follows what a pass changed; a pass that found nothing leaves it be.
  // Definitions added or removed meanwhile (by the window or kelvrinctl) count, too.
  DosEnterCritSec();
  LONG cDefs = cSemDefs;
  DosExitCritSec();
  if (fFiredInPass || cSemsUnchecked != cUncheckedInPass || cDefs != cDefsInMetrics) MetricsChanged();
  cDefsInMetrics = cDefs;
  cSemsUnchecked = cUncheckedInPass;
  if (!cUncheckedInPass) fUncheckedReported = FALSE;
}

void WatcherThread(uintptr_t) {
  habWatcher = WinInitialize(0);
  WinCreateMsgQueue(habWatcher, 0);
  HEV hev = hevWakeup;
  DosOpenEventSem(NULL, &hev);
  // Waiting for a folder that does not answer is not being stuck.
  ShareSetWaitTick(pfnWatcherAlive);
  // Events this host claimed before a crash are served again, before anything is claimed.
  RecoverOwnClaims();
  BOOL fPausedShown = FALSE;  // as the metrics last showed it

  for (;;) {
    if (pfnWatcherAlive) pfnWatcherAlive();
    WinSendMsg(hwndMainDlg, UM_IDLE, 0, 0);
    // The instant wake follows the definitions, however they were changed.
    NotifyDefsChanged();
    APIRET rc;
    do {
      ULONG ulTimeout = IdleTimeoutMs(ulIdleSeconds);
      llNextPassMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now().time_since_epoch()).count() + ulTimeout;
      rc = WaitAlive(hev, ulTimeout);
      ULONG ulPostCt = 0;
      // A post that came after the time ran out but before this reset is a wake-up all the
      // same; dropping it would lose a "Sem. Test" while paused.
      if (DosResetEventSem(hev, &ulPostCt) == NO_ERROR && ulPostCt > 0) rc = NO_ERROR;
      if (rc == ERROR_INVALID_HANDLE) RestUntilProcessEnds();
      if (fPaused != fPausedShown) {
        fPausedShown = fPaused;
        MetricsChanged();
      }
    } while (fPaused && rc == ERROR_TIMEOUT);
    if (fPaused != fPausedShown) {
      fPausedShown = fPaused;
      MetricsChanged();
    }
    llNextPassMs = 0;
    // A folder deleted or replaced under the instance is no longer its own: it ends (the
    // close saves nothing then) rather than go on serving and writing there.
    if (!ProfileFolderIntact()) {
      WinPostMsg(hwndFrame ? hwndFrame : hwndMainDlg, WM_CLOSE, MPVOID, MPVOID);
      RestUntilProcessEnds();
    }
    WinSendMsg(hwndMainDlg, UM_CHECKING, 0, 0);
    RunCheckPass();
    AutoSaveAfterPass();
  }
}
