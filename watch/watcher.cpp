// The watcher thread: waits for the idle time or a wake-up, then checks every definition's
// semaphore file (or a pattern's folder) in table order and reports to the main dialog with sent messages.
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
#include <unordered_map>
#include <vector>

#include "defs/profile.h"
#include "defs/lastrun.h"
#include "defs/semdef.h"
#include "defs/semlimits.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "sys/steady.h"
#include "watch/autosave.h"
#include "watch/claim.h"
#include "watch/metrics.h"
#include "watch/notify.h"
#include "watch/passpaths.h"
#include "watch/pattern.h"
#include "watch/runlog.h"
#include "watch/shares.h"

static HAB habWatcher;

void (*pfnWatcherAlive)(void) = NULL;
ULONG ulWatcherAliveMs = 0;
BOOL fPassStatusOnChange = FALSE;

// With fPassStatusOnChange: the idle text the main window got last ("" none yet), whether it
// has been shown something else since, and when the running pass began (0: none runs).
#define CHECKING_SHOWN_AFTER_MS 1000
static char szIdleShown[1024];
static BOOL fOtherStatusShown = TRUE;
static std::atomic<long long> llPassBeganMs{0};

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
static ULONG ulFaultGenInMetrics;  // and which folders did not answer
static BOOL fUncheckedReported;

static void NoteUnchecked(LONG i) {
  cUncheckedInPass++;
  if (fUncheckedReported) return;
  fUncheckedReported = TRUE;
  fprintf(stderr, "Kelvrin: Semaphore #%d nicht geprüft: zu viele offene Dateien; sie wird beim nächsten Durchgang "
          "erneut geprüft.\n", (int)(i + 1));
}

// ---- Settling: a file fires only once it has stayed the same for a while ----

typedef struct _SETTLE {
  off_t cbSize;
  long long llMtimeNs;
  ino_t ino;
  long long llSinceMs;  // steady clock: first seen as it is now
  unsigned long ulPass;  // the last pass that saw it
} SETTLE;

static std::unordered_map<std::string, SETTLE> mapSettle;
static unsigned long ulPassNo;
// Steady clock (ms) when the first file that still settles is due; 0 when none waits.
static long long llSettleDueMs;

static ULONG SettleSecondsOf(BOOL fPattern) {
  LONG l = lSettleSeconds;
  if (l >= 0) return (ULONG)l;
  return fPattern ? 2 : 0;
}

ULONG SettleSecondsFor(const char* pszSemFile) { return SettleSecondsOf(IsSemPattern(pszSemFile)); }

// Size, modification time and inode must have stayed unchanged for ulSettle seconds across
// passes. Over a network file system nothing else tells that a writer is done.
static BOOL Settled(const std::string& strPath, off_t cbSize, long long llMtimeNs, ino_t ino, ULONG ulSettle) {
  if (!ulSettle) return TRUE;
  long long llNow = SteadyMs();
  auto it = mapSettle.find(strPath);
  if (it == mapSettle.end()) {
    it = mapSettle.emplace(strPath, SETTLE{cbSize, llMtimeNs, ino, llNow, ulPassNo}).first;
  } else if (it->second.cbSize != cbSize || it->second.llMtimeNs != llMtimeNs || it->second.ino != ino) {
    it->second = SETTLE{cbSize, llMtimeNs, ino, llNow, ulPassNo};
  }
  it->second.ulPass = ulPassNo;
  long long llDue = it->second.llSinceMs + (long long)ulSettle * 1000LL;
  if (llNow >= llDue) return TRUE;
  if (!llSettleDueMs || llDue < llSettleDueMs) llSettleDueMs = llDue;
  return FALSE;
}

// Files not seen in this pass are gone (fired, moved, deleted): they are forgotten.
static void ForgetUnseen(void) {
  for (auto it = mapSettle.begin(); it != mapSettle.end();) {
    if (it->second.ulPass != ulPassNo) it = mapSettle.erase(it);
    else ++it;
  }
}

// ---- Firing ----

// A path handed to a program as an argument never reads as an option.
static void SetFiringFile(PSEMFIRING pFiring, const char* pszPath) {
  snprintf(pFiring->szFile, sizeof pFiring->szFile, "%s%s", pszPath[0] == '-' ? "./" : "", pszPath);
}

static void SetFiringName(PSEMFIRING pFiring, const char* pszPath) {
  const char* pSlash = strrchr(pszPath, '/');
  snprintf(pFiring->szName, sizeof pFiring->szName, "%s", pSlash ? pSlash + 1 : pszPath);
}

// One event of definition i: stamps, counts and logs it, hands it to the main dialog with the
// file for its program, and waits for the program where the definition says so. The decision
// to fire is taken under the table lock together with the stamp, so that shutdown, which sets
// its flag under the same lock, either sees the firing handed over (fFiring) or stops it
// before it counts. pszDefSemFile is the definition's path as read before the file was looked
// at: a definition removed or changed meanwhile fires nothing (FALSE). A file that was found
// but not taken is deleted as found (pszDelete, pstFound) when the definition deletes it; a
// taken one ends with the start (exact names) or with its program (szWorkFile).
static BOOL FireEvent(LONG i, const char* pszDefSemFile, int fd, const char* pszDelete, const struct stat* pstFound,
                      PSEMCLAIM pClaim, PSEMFIRING pFiring) {
  DATETIME dt;
  DosGetDateTime(&dt);
  DosEnterCritSec();
  if (fShuttingDown) {
    DosExitCritSec();
    if (fd >= 0) close(fd);
    GiveBackClaim(pClaim);
    RestUntilProcessEnds();
  }
  // Removed while the file was opened: the slot may now be empty or hold another definition.
  PSEMDEF pSemDef = i < cSemDefs ? apSemDef[i] : NULL;
  if (!pSemDef || !apSemDefExp[i] || strncmp(apSemDefExp[i]->szSemFile, pszDefSemFile, sizeof pSemDef->szSemFile) != 0) {
    DosExitCritSec();
    if (fd >= 0) close(fd);
    GiveBackClaim(pClaim);
    return FALSE;
  }
  pSemDef->timeLast.hours = dt.hours;
  pSemDef->timeLast.minutes = dt.minutes;
  pSemDef->timeLast.seconds = dt.seconds;
  pSemDef->cActivations++;
  SemDefsChanged();
  PLASTRUN pLastRun = LastRunSlot(i);
  // A pattern's many files are told apart by name; an exact name is always its own.
  if (pLastRun && IsSemPattern(pszDefSemFile))
    snprintf(pLastRun->szLastFile, sizeof pLastRun->szLastFile, "%.255s", pFiring->szName);
  fFiredInPass = TRUE;
  RunLogFired(i);
  ULONG fAutoDelete = pSemDef->fAutoDelete;
  fFiring = TRUE;
  DosExitCritSec();

  if (fd >= 0) close(fd);
  // A taken file is gone from its name already; one found there now is a new event.
  if (fAutoDelete && !pClaim->fClaimed && pszDelete) DeleteSemFile(pszDelete, pstFound);

  pFiring->fHandedOver = FALSE;
  WinSendMsg(hwndMainDlg, UM_SEMFIRED, MPFROMLONG(i), MPFROMP(pFiring));
  if (!pFiring->szWorkFile[0]) EndClaim(pClaim);
  else if (pFiring->fHandedOver) pClaim->fClaimed = FALSE;
  else GiveBackClaim(pClaim);  // nobody started it: the file waits for the next pass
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

// Reads definition i's expanded path and, with pfAutoDelete, whether it deletes its file and
// its limits; FALSE when the table ended before it.
static BOOL ReadSemDef(LONG i, char* pszSemFile, size_t cb, ULONG* pfAutoDelete, PSEMLIMITS pLimits = NULL) {
  DosEnterCritSec();
  if (fShuttingDown) {
    DosExitCritSec();
    RestUntilProcessEnds();
  }
  if (i >= cSemDefs || !apSemDefExp[i]) {
    DosExitCritSec();
    return FALSE;
  }
  // The path only, not the whole field: a pass reads as little of the records as it can.
  const char* pszExp = apSemDefExp[i]->szSemFile;
  size_t cch = strnlen(pszExp, cb - 1);
  memcpy(pszSemFile, pszExp, cch);
  pszSemFile[cch] = 0;
  if (pfAutoDelete) *pfAutoDelete = apSemDef[i] ? apSemDef[i]->fAutoDelete : FALSE;
  if (pLimits) QuerySemLimits(i, pLimits);  // the lock nests
  DosExitCritSec();
  return TRUE;
}

// A pattern: one listing of its folder, then every matching file that has settled, oldest
// first, each its own event. A deleting definition takes each file by renaming it to a work
// name (which is also what makes it exactly once across machines); the program gets that
// path, and the file goes with the program's end.
static BOOL CheckPatternDef(LONG i, const char* pszSemFile, ULONG fAutoDelete) {
  std::vector<PATTERNFILE> files;
  if (!ListPatternFiles(pszSemFile, &files)) return TRUE;
  ULONG ulSettle = SettleSecondsOf(TRUE);
  std::string strDir, strPattern;
  SplitSemPattern(pszSemFile, &strDir, &strPattern);
  for (const PATTERNFILE& f : files) {
    // Beyond its cap the rest waits: the end of one of its programs wakes the watcher.
    if (SemDefAtCap(i)) break;
    std::string strPath = strDir + f.strName;
    if (strPath.size() + 2 >= CCHFIRINGPATH) continue;
    if (!Settled(strPath, f.cbSize, f.llMtimeNs, f.ino, ulSettle)) continue;
    static SEMFIRING firing;
    memset(&firing, 0, sizeof firing);
    SetFiringName(&firing, strPath.c_str());
    SEMCLAIM claim;
    claim.fClaimed = FALSE;
    struct stat stFound;
    memset(&stFound, 0, sizeof stFound);
    stFound.st_dev = f.dev;
    stFound.st_ino = f.ino;
    if (fAutoDelete) {
      if (!TakenFileFires(TakeSemFile(strPath.c_str(), &claim))) continue;
      if (claim.fClaimed) snprintf(firing.szWorkFile, sizeof firing.szWorkFile, "%s", claim.szClaimFile);
    }
    SetFiringFile(&firing, claim.fClaimed ? claim.szClaimFile : strPath.c_str());
    if (!FireEvent(i, pszSemFile, -1, strPath.c_str(), &stFound, &claim, &firing)) return TRUE;
  }
  return TRUE;
}

// Checks definition i; returns FALSE when the table ended before it.
static BOOL CheckSemDef(LONG i) {
  char szSemFile[sizeof(apSemDefExp[0]->szSemFile)];
  ULONG fAutoDelete;
  SEMLIMITS lim;
  if (!ReadSemDef(i, szSemFile, sizeof szSemFile, &fAutoDelete, &lim)) return FALSE;
  if (!szSemFile[0]) return TRUE;
  if (IsSemPattern(szSemFile)) return CheckPatternDef(i, szSemFile, fAutoDelete);
  // Most looks find nothing: in a folder known to be local that costs one stat and no more.
  struct stat st;
  if (ShareKnownLocal(szSemFile) && stat(szSemFile, &st) != 0 && errno == ENOENT) return TRUE;

  // At its cap a file that is there stays for later: the end of one of the definition's
  // programs wakes the watcher for it. Only capped definitions pay for the look.
  int err = 0;
  if (lim.ulMaxRunning && ShareStat(szSemFile, &st, &err) == SHARE_OK && !err && S_ISREG(st.st_mode) &&
      SemDefAtCap(i))
    return TRUE;

  // Only where asked for: an exact name fires at once, as it always did.
  ULONG ulSettle = SettleSecondsOf(FALSE);
  if (ulSettle) {
    if (ShareStat(szSemFile, &st, &err) != SHARE_OK || err || !S_ISREG(st.st_mode)) return TRUE;
    if (!Settled(szSemFile, st.st_size, (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec, st.st_ino,
                 ulSettle))
      return TRUE;
  }

  // With claims on, only the instance whose claim won goes on; the others skip silently. A
  // claimed file is never opened: over FUSE, one closed just before its removal can stay
  // behind as a hidden file.
  int fd = -1;
  struct stat stOpened = {};
  SEMCLAIM claim;
  if (!ClaimSemFileOf(fAutoDelete, szSemFile, &claim)) return TRUE;
  if (!claim.fClaimed) {
    int iFound = LookSemFile(szSemFile, &fd, &stOpened);
    if (iFound == SEM_UNCHECKED) NoteUnchecked(i);
    if (iFound != SEM_FOUND) return TRUE;
  }
  static SEMFIRING firing;
  memset(&firing, 0, sizeof firing);
  SetFiringFile(&firing, szSemFile);
  SetFiringName(&firing, szSemFile);
  if (!FireEvent(i, szSemFile, fd, szSemFile, &stOpened, &claim, &firing)) {
    DosEnterCritSec();
    BOOL fMore = i < cSemDefs;
    DosExitCritSec();
    return fMore;
  }
  return TRUE;
}

// The definition that would fire for the semaphore path pszSemFile now, or -1.
static LONG DefinitionFor(const char* pszSemFile) {
  std::string strDir, strName;
  SplitSemPattern(pszSemFile, &strDir, &strName);
  LONG iFound = -1;
  DosEnterCritSec();
  for (LONG i = 0; i < cSemDefs && iFound < 0; i++) {
    if (!apSemDefExp[i] || !apSemDef[i] || !apSemDef[i]->fAutoDelete) continue;
    const char* psz = apSemDefExp[i]->szSemFile;
    if (!IsSemPattern(psz)) {
      if (strcmp(psz, pszSemFile) == 0) iFound = i;
      continue;
    }
    std::string strDefDir, strPattern;
    SplitSemPattern(psz, &strDefDir, &strPattern);
    if (strDefDir == strDir && MatchSemName(strPattern.c_str(), strName.c_str())) iFound = i;
  }
  DosExitCritSec();
  return iFound;
}

// The claims this host left behind when it ended between taking a file and its start (or
// while a taken file's program ran) are served now, under their claim names: renamed back,
// they could merge with a file made meanwhile under the same name and lose an event. A claim
// that no definition fires any more goes back to its name.
static void ServeOwnOrphans(void) {
  for (const CLAIMINFO& info : OwnOrphanClaims()) {
    LONG i = DefinitionFor(info.szSemFile);
    if (i < 0) {
      GiveBackClaimFile(&info);
      continue;
    }
    char szSemFile[sizeof(apSemDefExp[0]->szSemFile)];
    ULONG fAutoDelete;
    if (!ReadSemDef(i, szSemFile, sizeof szSemFile, &fAutoDelete)) continue;
    SEMCLAIM claim;
    claim.fClaimed = TRUE;
    snprintf(claim.szSemFile, sizeof claim.szSemFile, "%s", info.szSemFile);
    snprintf(claim.szClaimFile, sizeof claim.szClaimFile, "%s", info.szClaimFile);
    static SEMFIRING firing;
    memset(&firing, 0, sizeof firing);
    SetFiringName(&firing, info.szSemFile);
    if (IsSemPattern(szSemFile)) {
      snprintf(firing.szWorkFile, sizeof firing.szWorkFile, "%s", info.szClaimFile);
      SetFiringFile(&firing, info.szClaimFile);
    } else {
      SetFiringFile(&firing, info.szSemFile);
    }
    FireEvent(i, szSemFile, -1, NULL, NULL, &claim, &firing);
  }
}

// A pass begins: the status says so at once (the window), or once it has taken long.
static void ShowChecking(void) {
  if (!fPassStatusOnChange) {
    WinSendMsg(hwndMainDlg, UM_CHECKING, 0, 0);
    return;
  }
  fWatcherIdle = FALSE;
  llPassBeganMs = SteadyMs();
}

// Called between the definitions of a pass and while it waits for a share: a pass that
// takes long is shown as one, once.
static void ShowCheckingIfLong(void) {
  long long llBegan = llPassBeganMs;
  if (!fPassStatusOnChange || !llBegan || SteadyMs() - llBegan < CHECKING_SHOWN_AFTER_MS) return;
  llPassBeganMs = 0;
  fOtherStatusShown = TRUE;
  WinSendMsg(hwndMainDlg, UM_CHECKING, 0, 0);
}

// The watcher waits again: the idle status, unless the main window shows it already.
static void ShowIdle(void) {
  if (!fPassStatusOnChange) {
    WinSendMsg(hwndMainDlg, UM_IDLE, 0, 0);
    return;
  }
  llPassBeganMs = 0;
  // The text follows from the state, the unchecked count and the folders that do not answer;
  // while none of them changed it is the one shown, and is not made anew.
  static const char* pszIdleState = NULL;
  static ULONG cIdleUnchecked, ulIdleFaultGen;
  const char* pszState = fPaused ? "angehalten" : "Leerlauf";
  ULONG cUnchecked = cSemsUnchecked, ulFaultGen = SharesFaultGeneration();
  if (fFiredInPass) fOtherStatusShown = TRUE;
  if (fOtherStatusShown || pszState != pszIdleState || cUnchecked != cIdleUnchecked || ulFaultGen != ulIdleFaultGen) {
    pszIdleState = pszState;
    cIdleUnchecked = cUnchecked;
    ulIdleFaultGen = ulFaultGen;
    char szText[sizeof szIdleShown];
    FormatIdleStatus(pszState, szText, sizeof szText);
    if (fOtherStatusShown || strcmp(szText, szIdleShown) != 0) {
      snprintf(szIdleShown, sizeof szIdleShown, "%s", szText);
      fOtherStatusShown = FALSE;
      WinSendMsg(hwndMainDlg, UM_IDLE, 0, 0);
    }
  }
  fWatcherIdle = TRUE;
}

// The watchdog's tick while the watcher waits for a share: alive, and the pass shown as long.
static void WatcherWaitTick(void) {
  if (pfnWatcherAlive) pfnWatcherAlive();
  ShowCheckingIfLong();
}

void RunCheckPass(void) {
  // The count is read anew under the table lock before each definition (CheckSemDef).
  cUncheckedInPass = 0;
  ulPassNo++;
  llSettleDueMs = 0;
  fFiredInPass = FALSE;
  auto start = std::chrono::steady_clock::now();
  SharesNewPass();
  ServeStrayClaims();
  RefreshPassPaths();
  for (LONG i = 0;; i++) {
    // Shutdown is seen at every definition that is looked at further (CheckSemDef) and at the
    // table's end; the window's end now and then.
    if ((i & 31) == 0 && !WinIsWindow(habWatcher, hwndMainDlg)) RestUntilProcessEnds();
    if (!PassPathAbsent(i) && !CheckSemDef(i)) break;
    if ((i & 15) == 15) ShowCheckingIfLong();
  }
  llLastPassUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  cPasses++;
  // The metrics file follows what a pass changed; a pass that found nothing leaves it be.
  // Definitions added or removed meanwhile (by the window or kelvrinctl) count, too.
  DosEnterCritSec();
  LONG cDefs = cSemDefs;
  DosExitCritSec();
  ULONG ulFaultGen = SharesFaultGeneration();
  if (fFiredInPass || cSemsUnchecked != cUncheckedInPass || cDefs != cDefsInMetrics || ulFaultGen != ulFaultGenInMetrics)
    MetricsChanged();
  ulFaultGenInMetrics = ulFaultGen;
  cDefsInMetrics = cDefs;
  cSemsUnchecked = cUncheckedInPass;
  if (!cUncheckedInPass) fUncheckedReported = FALSE;
  ForgetUnseen();
}

void WatcherThread(uintptr_t) {
  habWatcher = WinInitialize(0);
  WinCreateMsgQueue(habWatcher, 0);
  HEV hev = hevWakeup;
  DosOpenEventSem(NULL, &hev);
  // Waiting for a folder that does not answer is not being stuck.
  ShareSetWaitTick(WatcherWaitTick);
  // Events this host claimed before a crash are served, before anything is claimed.
  ServeOwnOrphans();
  BOOL fPausedShown = FALSE;  // as the metrics last showed it

  for (;;) {
    if (pfnWatcherAlive) pfnWatcherAlive();
    ShowIdle();
    // The instant wake follows the definitions, however they were changed.
    NotifyDefsChanged();
    APIRET rc;
    do {
      ULONG ulTimeout = IdleTimeoutMs(ulIdleSeconds);
      // A file that settles is looked at again when it is due, not only after the idle time.
      if (llSettleDueMs && !fPaused) {
        long long llLeft = llSettleDueMs - SteadyMs();
        if (llLeft < 0) llLeft = 0;
        if ((unsigned long long)llLeft < ulTimeout) ulTimeout = (ULONG)llLeft;
      }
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
    ShowChecking();
    RunCheckPass();
    AutoSaveAfterPass();
  }
}
