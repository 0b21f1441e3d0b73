// Calls into folders on network and FUSE file systems, each folder with a worker thread of
// its own that hands the calls to a helper process, and a time bound on every wait for it;
// which folders do not answer, since when. A folder on a local file system is called
// directly, as if this file did not exist.
#include "watch/shares.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "defs/semname.h"
#include "platform/jobproc.h"
#include "sys/globals.h"
#include "sys/steady.h"
#include "watch/notify.h"
#include "watch/runlog.h"

#define KIND_UNKNOWN 0
#define KIND_LOCAL 1
#define KIND_REMOTE 2
#define WORKER_IDLE_EXIT std::chrono::seconds(60)  // a worker with nothing to do ends
#define RECLASSIFY_MISSING_MS 10000  // a folder that did not exist is looked at again after this

namespace {
// One call in a folder's worker: a job and its bytes, sent to the folder's helper process.
// Shared by the caller and the worker, so that a caller that gave up leaves it whole to the
// worker.
struct Call {
  PFNSHAREJOB pfnJob = nullptr;
  PFNSHAREJOB pfnLate = nullptr;  // in the helper after a late return; may be NULL
  std::function<void(const Call&)> fnLateHere;  // here after a late return; may be empty
  std::vector<char> job;    // the job's bytes, and its answer's
  std::vector<char> extra;  // what the job appended to its answer
  int rc = 0;
  bool fLost = false;  // the helper ended (or none could be started) before it answered
  bool fStarted = false;
  bool fDone = false;
  bool fAbandoned = false;
};

struct Folder {
  std::string strFolder;
  int iKind = KIND_UNKNOWN;
  unsigned ulMountGen = 0;
  bool fViaParent = false;  // classified by a parent: the folder did not exist
  long long llClassifiedMs = 0;
  std::shared_ptr<Call> pCall;  // the call in the worker; empty while it is free
  bool fThread = false;
  std::condition_variable cvWork, cvDone;
  bool fNoAnswer = false;
  time_t tSince = 0;
};
}  // namespace

// None of these is ever destroyed: a worker may hang in the kernel while the process ends,
// and a Folder lives as long as any worker that uses it.
static std::mutex& mtxShares = *new std::mutex;
static std::unordered_map<std::string, Folder*>& mapFolders = *new std::unordered_map<std::string, Folder*>;
static std::atomic<unsigned> ulMountGen{1};
static std::atomic<ULONG> cWorkerCalls{0};
static std::atomic<ULONG> ulFaultGen{0};  // counts every change of which folders answer
static int fdMounts = -2;  // -2: not opened yet; only the watcher's SharesNewPass uses it
static thread_local void (*pfnWaitTick)(void) = NULL;

// The folder of a path as ShareCall takes it: "" and "x" are ".", "/x" is "/".
static std::string FolderOfPath(const char* pszPath) {
  const char* pSlash = strrchr(pszPath, '/');
  if (!pSlash) return ".";
  if (pSlash == pszPath) return "/";
  return std::string(pszPath, (size_t)(pSlash - pszPath));
}

static std::string NormalFolder(const char* pszFolder) {
  std::string str(pszFolder);
  while (str.size() > 1 && str.back() == '/') str.pop_back();
  return str.empty() ? "." : str;
}

static Folder* FindFolder(const std::string& strFolder) {
  auto it = mapFolders.find(strFolder);
  if (it != mapFolders.end()) return it->second;
  Folder* pF = new Folder;
  pF->strFolder = strFolder;
  mapFolders.emplace(strFolder, pF);
  return pF;
}

static bool ClassificationValid(const Folder* pF) {
  if (pF->iKind == KIND_UNKNOWN || pF->ulMountGen != ulMountGen) return false;
  return !pF->fViaParent || SteadyMs() - pF->llClassifiedMs < RECLASSIFY_MISSING_MS;
}

// The worker makes no call into the folder itself: its helper process does, and the worker
// waits on the helper's socket, a wait the end of the process interrupts. A call that hangs
// in the kernel so holds only the helper, never a thread of ours (whose descriptors, the
// instance lock among them, would stay open and keep the process from ending). The helper
// is started on the worker's first call and ends with it; one that died is started anew.
static void FolderWorker(Folder* pF) {
  JOBPROC jp = JOBPROC_INIT;
  std::unique_lock<std::mutex> lock(mtxShares);
  for (;;) {
    if (!pF->cvWork.wait_for(lock, WORKER_IDLE_EXIT, [pF] { return pF->pCall && !pF->pCall->fStarted; })) {
      pF->fThread = false;
      lock.unlock();
      JobProcEnd(&jp);
      return;
    }
    std::shared_ptr<Call> pCall = pF->pCall;
    pCall->fStarted = true;
    lock.unlock();
    int rc = 0;
    bool fLost = JobProcRun(&jp, pCall->pfnJob, pCall->job.data(), pCall->job.size(), &pCall->extra, &rc) !=
                 JOBPROC_DONE;
    lock.lock();
    pCall->rc = rc;
    pCall->fLost = fLost;
    pCall->fDone = true;
    if (pCall->fAbandoned && !fLost && (pCall->pfnLate || pCall->fnLateHere)) {
      // Still before the folder is free: the undo is part of the call, no second request.
      lock.unlock();
      if (pCall->pfnLate) JobProcRun(&jp, pCall->pfnLate, pCall->job.data(), pCall->job.size(), nullptr, &rc);
      if (pCall->fnLateHere) pCall->fnLateHere(*pCall);
      lock.lock();
    }
    pF->pCall.reset();
    pF->cvDone.notify_all();
  }
}

static std::string ClockText(time_t t) {
  struct tm tmLocal;
  char sz[16];
  localtime_r(&t, &tmLocal);
  strftime(sz, sizeof sz, "%H:%M:%S", &tmLocal);
  return sz;
}

// Says once that the folder stopped answering; called with the lock held, the lines are
// written by the caller after it let go.
static void MarkNoAnswer(Folder* pF, time_t tSince, const std::string& strReason, std::string* pstrLog) {
  if (pF->fNoAnswer) return;
  pF->fNoAnswer = true;
  ulFaultGen++;
  pF->tSince = tSince;
  *pstrLog = "antwortet nicht ordner=" + QuoteLogText(pF->strFolder.c_str()) + " seit=" + ClockText(tSince) +
             " grund=" + QuoteLogText(strReason.c_str());
}

static void MarkAnswers(Folder* pF, std::string* pstrLog) {
  if (!pF->fNoAnswer) return;
  pF->fNoAnswer = false;
  ulFaultGen++;
  long lSeconds = (long)(time(NULL) - pF->tSince);
  *pstrLog = "antwortet wieder ordner=" + QuoteLogText(pF->strFolder.c_str()) + " nach=" +
             std::to_string(lSeconds < 0 ? 0 : lSeconds) + "s";
}

static void WriteFolderLog(const std::string& strLog) {
  if (strLog.empty()) return;
  RunLogWrite("-", strLog);
  fprintf(stderr, "Kelvrin: Ordner %s\n", strLog.c_str());
}

// Runs pCall in the folder's worker and waits at most ulShareTimeout seconds for it. With
// fRemote, ESTALE and EIO make the folder one that does not answer, as does a helper that
// died before it answered, and a call in time that does not fail so makes it one that
// answers again. *pRc: the call's result.
static int RunOnWorker(Folder* pF, const std::shared_ptr<Call>& pCall, bool fRemote, int* pRc) {
  std::string strLog;
  int iResult = SHARE_NOANSWER;
  {
    std::unique_lock<std::mutex> lock(mtxShares);
    ULONG ulSeconds = ulShareTimeout ? ulShareTimeout.load() : 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ulSeconds);
    auto Wait = [&](const std::function<bool()>& fnReady) {
      while (!fnReady()) {
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::seconds(1));
        if (!pF->cvDone.wait_for(lock, slice, fnReady) && pfnWaitTick) {
          lock.unlock();
          pfnWaitTick();
          lock.lock();
        }
      }
      return true;
    };
    // Another thread's call that is still under way is waited for; one that hangs is not.
    if (pF->pCall && (pF->fNoAnswer || !Wait([pF] { return !pF->pCall || pF->fNoAnswer; }) || pF->pCall))
      return SHARE_NOTSENT;
    pF->pCall = pCall;
    if (!pF->fThread) {
      try {
        std::thread(FolderWorker, pF).detach();
        pF->fThread = true;
      } catch (const std::exception&) {
        pF->pCall.reset();
        return SHARE_NOTSENT;
      }
    }
    cWorkerCalls++;
    time_t tStart = time(NULL);
    pF->cvWork.notify_one();
    if (!Wait([&pCall] { return pCall->fDone; })) {
      pCall->fAbandoned = true;
      MarkNoAnswer(pF, tStart, "keine Antwort in " + std::to_string(ulSeconds) + " s", &strLog);
    } else if (pCall->fLost) {
      MarkNoAnswer(pF, tStart, "Hilfsprozess beendet", &strLog);
    } else if (fRemote && (pCall->rc == ESTALE || pCall->rc == EIO)) {
      MarkNoAnswer(pF, tStart, pCall->rc == ESTALE ? "ESTALE: veralteter Dateizugriff" : "EIO: Ein-/Ausgabefehler",
                   &strLog);
    } else {
      if (fRemote) MarkAnswers(pF, &strLog);
      *pRc = pCall->rc;
      iResult = SHARE_OK;
    }
  }
  WriteFolderLog(strLog);
  return iResult;
}

namespace {
struct Classify {
  char szFolder[4096];
  unsigned long ulType;
  int fViaParent;
};
}  // namespace

// statfs of the folder, or of its nearest parent that exists; a job (platform/jobproc.h).
static int StatfsUpwards(void* pv) {
  Classify* pc = static_cast<Classify*>(pv);
  char* psz = pc->szFolder;
  pc->ulType = 0;
  pc->fViaParent = 0;
  for (;;) {
    struct statfs sfs;
    if (statfs(psz, &sfs) == 0) {
      pc->ulType = (unsigned long)sfs.f_type;
      return 0;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || strcmp(psz, "/") == 0 || strcmp(psz, ".") == 0) return errno;
    pc->fViaParent = 1;
    char* pSlash = strrchr(psz, '/');
    if (!pSlash) strcpy(psz, ".");
    else if (pSlash == psz) psz[1] = 0;
    else *pSlash = 0;
  }
}

static void SetKind(Folder* pF, const Classify& c, unsigned ulGen) {
  pF->iKind = IsEventlessFsType(c.ulType, NULL) ? KIND_REMOTE : KIND_LOCAL;
  pF->fViaParent = c.fViaParent != 0;
  pF->ulMountGen = ulGen;
  pF->llClassifiedMs = SteadyMs();
}

// The kind of the folder, classified on its worker when not known (once, and again after
// the mounts changed). A folder whose classification does not return counts as remote.
static int FolderKind(const std::string& strFolder, Folder** ppF) {
  Classify c;
  unsigned ulGen;
  {
    std::lock_guard<std::mutex> lock(mtxShares);
    Folder* pF = *ppF = FindFolder(strFolder);
    if (ClassificationValid(pF)) return pF->iKind;
    // While an earlier call hangs the folder stays what it was; unknown is remote then.
    if (pF->pCall && pF->fNoAnswer) return pF->iKind == KIND_UNKNOWN ? KIND_REMOTE : pF->iKind;
    // A name too long for any call cannot be classified; its calls fail at once.
    if (strFolder.size() >= sizeof c.szFolder) return pF->iKind == KIND_UNKNOWN ? KIND_LOCAL : pF->iKind;
    memset(&c, 0, sizeof c);
    memcpy(c.szFolder, strFolder.c_str(), strFolder.size() + 1);
    ulGen = ulMountGen;
  }
  Folder* pF = *ppF;
  auto pCall = std::make_shared<Call>();
  pCall->pfnJob = StatfsUpwards;
  pCall->job.assign(reinterpret_cast<char*>(&c), reinterpret_cast<char*>(&c) + sizeof c);
  pCall->fnLateHere = [pF, ulGen](const Call& call) {
    Classify cLate;
    memcpy(&cLate, call.job.data(), sizeof cLate);
    std::lock_guard<std::mutex> lock(mtxShares);
    if (pF->iKind == KIND_UNKNOWN) SetKind(pF, cLate, ulGen);
  };
  int rc = 0;
  bool fWasRemote = pF->iKind == KIND_REMOTE;
  if (RunOnWorker(pF, pCall, fWasRemote, &rc) != SHARE_OK) {
    std::lock_guard<std::mutex> lock(mtxShares);
    if (pF->iKind == KIND_UNKNOWN) pF->iKind = KIND_REMOTE;
    return KIND_REMOTE;
  }
  memcpy(&c, pCall->job.data(), sizeof c);
  std::lock_guard<std::mutex> lock(mtxShares);
  if (rc != 0) {
    // Neither the folder nor a parent can be looked at (no permission): the calls themselves
    // will fail quickly or hang bounded as on a share.
    pF->iKind = KIND_REMOTE;
    pF->fViaParent = true;
    pF->ulMountGen = ulGen;
    pF->llClassifiedMs = SteadyMs();
  } else {
    SetKind(pF, c, ulGen);
  }
  return pF->iKind;
}

// The folders a thread last found local (a few, used in turn), with the mount generation
// they were found in: a pass asks for each definition's folder, and a local one must cost it
// nothing.
#define LOCAL_KNOWN 8
namespace {
struct KnownFolders {
  std::string astrFolder[LOCAL_KNOWN];
  unsigned aulGen[LOCAL_KNOWN] = {};
  unsigned uNext = 0;
};
}  // namespace
static thread_local KnownFolders knownLocal;

static bool KnownLocal(const char* pszPath) {
  unsigned ulGen = ulMountGen;
  const char* pSlash = strrchr(pszPath, '/');
  const char* pszFolder = !pSlash ? "." : pSlash == pszPath ? "/" : pszPath;
  size_t cch = !pSlash || pSlash == pszPath ? 1 : (size_t)(pSlash - pszPath);
  for (unsigned k = 0; k < LOCAL_KNOWN; k++) {
    if (knownLocal.aulGen[k] == ulGen && knownLocal.astrFolder[k].size() == cch &&
        memcmp(knownLocal.astrFolder[k].data(), pszFolder, cch) == 0)
      return true;
  }
  return false;
}

static void RememberLocal(const std::string& strFolder, unsigned ulGen) {
  for (unsigned k = 0; k < LOCAL_KNOWN; k++) {
    if (knownLocal.astrFolder[k] == strFolder) {
      knownLocal.aulGen[k] = ulGen;
      return;
    }
  }
  unsigned k = knownLocal.uNext++ % LOCAL_KNOWN;
  knownLocal.astrFolder[k] = strFolder;
  knownLocal.aulGen[k] = ulGen;
}

// The bounded call of pfnJob on the cbJob bytes at pvJob for the folder strFolder: directly
// when it is local. On SHARE_OK *pvJob, *pRc and *pExtra (may be NULL) are the job's answer.
static int CallInFolder(const std::string& strFolder, PFNSHAREJOB pfnJob, PFNSHAREJOB pfnLate, void* pvJob,
                        size_t cbJob, int* pRc, std::vector<char>* pExtra) {
  Folder* pF;
  unsigned ulGen = ulMountGen;
  if (FolderKind(strFolder, &pF) == KIND_LOCAL) {
    bool fDirect;
    {
      std::lock_guard<std::mutex> lock(mtxShares);
      fDirect = !pF->fViaParent && pF->ulMountGen == ulGen;
    }
    // A folder that did not exist is classified by its parent for a while only.
    if (fDirect) RememberLocal(strFolder, ulGen);
    *pRc = JobRunHere(pfnJob, pvJob, pExtra);
    return SHARE_OK;
  }
  auto pCall = std::make_shared<Call>();
  pCall->pfnJob = pfnJob;
  pCall->pfnLate = pfnLate;
  pCall->job.assign(static_cast<char*>(pvJob), static_cast<char*>(pvJob) + cbJob);
  int iResult = RunOnWorker(pF, pCall, true, pRc);
  if (iResult == SHARE_OK) {
    // The worker is done with the call: nothing else touches its bytes now.
    memcpy(pvJob, pCall->job.data(), cbJob);
    if (pExtra) pExtra->swap(pCall->extra);
  }
  return iResult;
}

int ShareCall(const char* pszPath, PFNSHAREJOB pfnJob, void* pvJob, size_t cbJob, PFNSHAREJOB pfnLate) {
  if (KnownLocal(pszPath)) {
    JobRunHere(pfnJob, pvJob, nullptr);
    return SHARE_OK;
  }
  int rc = 0;
  return CallInFolder(FolderOfPath(pszPath), pfnJob, pfnLate, pvJob, cbJob, &rc, nullptr);
}

namespace {
struct PathJob {
  char szPath[4096];
  char szPath2[4096];
  struct stat st;
  int err;
};
}  // namespace

static BOOL FillPath(char* pszTo, size_t cb, const char* pszFrom) {
  size_t n = strlen(pszFrom);
  if (n >= cb) return FALSE;
  memcpy(pszTo, pszFrom, n + 1);
  return TRUE;
}

static int JobStat(void* pv) {
  PathJob* p = static_cast<PathJob*>(pv);
  p->err = stat(p->szPath, &p->st) == 0 ? 0 : errno;
  return p->err;
}

static int JobLstat(void* pv) {
  PathJob* p = static_cast<PathJob*>(pv);
  p->err = lstat(p->szPath, &p->st) == 0 ? 0 : errno;
  return p->err;
}

static int JobUnlink(void* pv) {
  PathJob* p = static_cast<PathJob*>(pv);
  p->err = unlink(p->szPath) == 0 ? 0 : errno;
  return p->err;
}

static int JobRename(void* pv) {
  PathJob* p = static_cast<PathJob*>(pv);
  p->err = rename(p->szPath, p->szPath2) == 0 ? 0 : errno;
  return p->err;
}

static int JobRenameBack(void* pv) {
  PathJob* p = static_cast<PathJob*>(pv);
  if (p->err == 0) rename(p->szPath2, p->szPath);
  return 0;
}

static int RunPathJob(const char* pszPath, const char* pszPath2, PFNSHAREJOB pfn, PFNSHAREJOB pfnLate,
                      struct stat* pst, int* pErr) {
  std::unique_ptr<PathJob> pJob(new PathJob);
  if (!FillPath(pJob->szPath, sizeof pJob->szPath, pszPath) ||
      !FillPath(pJob->szPath2, sizeof pJob->szPath2, pszPath2 ? pszPath2 : "")) {
    if (pErr) *pErr = ENAMETOOLONG;
    return SHARE_OK;
  }
  pJob->err = 0;
  int iResult = ShareCall(pszPath, pfn, pJob.get(), sizeof *pJob, pfnLate);
  if (iResult == SHARE_OK) {
    if (pErr) *pErr = pJob->err;
    if (pst) *pst = pJob->st;
  }
  return iResult;
}

int ShareStat(const char* pszPath, struct stat* pst, int* pErr) {
  return RunPathJob(pszPath, NULL, JobStat, NULL, pst, pErr);
}

int ShareLstat(const char* pszPath, struct stat* pst, int* pErr) {
  return RunPathJob(pszPath, NULL, JobLstat, NULL, pst, pErr);
}

int ShareUnlink(const char* pszPath, int* pErr) { return RunPathJob(pszPath, NULL, JobUnlink, NULL, NULL, pErr); }

int ShareRename(const char* pszFrom, const char* pszTo, BOOL fUndoIfLate, int* pErr) {
  return RunPathJob(pszFrom, pszTo, JobRename, fUndoIfLate ? JobRenameBack : NULL, NULL, pErr);
}

// The names in a folder, each with its 0 appended to the answer.
// The names in the folder szPath; with a pattern in szPath2 only those it matches, so that a
// folder of many other files costs its listing and nothing more.
static int ListNamesJob(void* pv) {
  const PathJob* p = static_cast<const PathJob*>(pv);
  DIR* pDir = opendir(p->szPath);
  if (!pDir) return errno;
  errno = 0;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (p->szPath2[0] ? MatchSemName(p->szPath2, pEntry->d_name)
                      : strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0)
      JobAppend(pEntry->d_name, strlen(pEntry->d_name) + 1);
    errno = 0;
  }
  int err = errno;
  closedir(pDir);
  return err;
}

int ShareListFolder(const char* pszFolder, std::vector<std::string>* pNames, int* pErr, const char* pszPattern) {
  std::string strFolder = NormalFolder(pszFolder);
  pNames->clear();
  std::unique_ptr<PathJob> pJob(new PathJob);
  if (!FillPath(pJob->szPath, sizeof pJob->szPath, strFolder.c_str()) ||
      !FillPath(pJob->szPath2, sizeof pJob->szPath2, pszPattern ? pszPattern : "")) {
    if (pErr) *pErr = ENAMETOOLONG;
    return SHARE_OK;
  }
  std::vector<char> names;
  int rc = 0;
  int iResult = CallInFolder(strFolder, ListNamesJob, NULL, pJob.get(), sizeof *pJob, &rc, &names);
  if (iResult == SHARE_OK) {
    for (size_t at = 0; at < names.size();) {
      size_t len = strnlen(names.data() + at, names.size() - at);
      pNames->emplace_back(names.data() + at, len);
      at += len + 1;
    }
    if (pErr) *pErr = rc;
  }
  return iResult;
}

BOOL ShareKnownLocal(const char* pszPath) { return KnownLocal(pszPath) ? TRUE : FALSE; }

BOOL ShareIsRemote(const char* pszPath) {
  std::lock_guard<std::mutex> lock(mtxShares);
  auto it = mapFolders.find(FolderOfPath(pszPath));
  return it != mapFolders.end() && it->second->iKind == KIND_REMOTE;
}

void SharesNewPass(void) {
  // The mount table raises POLLPRI once for every change since the last poll.
  if (fdMounts == -2) fdMounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fdMounts < 0) return;
  struct pollfd pfd = {fdMounts, POLLPRI, 0};
  if (poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLPRI | POLLERR))) ulMountGen++;
}

BOOL ShareOnWorker(void) { return JobInHelper(); }

void ShareSetWaitTick(void (*pfnTick)(void)) { pfnWaitTick = pfnTick; }

ULONG SharesFaultGeneration(void) { return ulFaultGen; }

std::vector<SHAREFAULT> SharesNotAnswering(void) {
  std::vector<SHAREFAULT> faults;
  {
    std::lock_guard<std::mutex> lock(mtxShares);
    for (const auto& entry : mapFolders) {
      if (entry.second->fNoAnswer) faults.push_back({entry.second->strFolder, entry.second->tSince});
    }
  }
  std::sort(faults.begin(), faults.end(), [](const SHAREFAULT& a, const SHAREFAULT& b) {
    return a.tSince != b.tSince ? a.tSince < b.tSince : a.strFolder < b.strFolder;
  });
  return faults;
}

std::string ShareFaultNote(void) {
  std::vector<SHAREFAULT> faults = SharesNotAnswering();
  if (faults.empty()) return "";
  std::string str = "Ordner " + faults[0].strFolder + " antwortet nicht seit " + ClockText(faults[0].tSince);
  if (faults.size() == 2) str += "; 1 weiterer Ordner antwortet nicht";
  else if (faults.size() > 2) str += "; " + std::to_string(faults.size() - 1) + " weitere Ordner antworten nicht";
  return str;
}

void SharesReset(void) {
  std::lock_guard<std::mutex> lock(mtxShares);
  // ulMountGen++ below makes every thread's KnownLocal forget its folder.
  // A Folder is never freed: its worker may still hang on it.
  mapFolders.clear();
  ulMountGen++;
  ulFaultGen++;
}

ULONG SharesWorkerCalls(void) { return cWorkerCalls; }
