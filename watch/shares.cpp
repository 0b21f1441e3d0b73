// Calls into folders on network and FUSE file systems, each folder with a worker thread of
// its own and a time bound on every wait for it; which folders do not answer, since when.
// A folder on a local file system is called directly, as if this file did not exist.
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

#include "sys/globals.h"
#include "watch/notify.h"
#include "watch/runlog.h"

#define KIND_UNKNOWN 0
#define KIND_LOCAL 1
#define KIND_REMOTE 2
#define WORKER_IDLE_EXIT std::chrono::seconds(60)  // a worker with nothing to do ends
#define RECLASSIFY_MISSING_MS 10000  // a folder that did not exist is looked at again after this

namespace {
// One call in a folder's worker. Shared by the caller and the worker, so that a caller
// that gave up leaves it whole to the worker.
struct Call {
  std::function<int()> fnRun;
  std::function<void()> fnLate;  // after a late return; may be empty
  int rc = 0;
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
static int fdMounts = -2;  // -2: not opened yet; only the watcher's SharesNewPass uses it
static thread_local void (*pfnWaitTick)(void) = NULL;
static thread_local bool fOnWorker = false;

static long long SteadyMs(void) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

static void FolderWorker(Folder* pF) {
  fOnWorker = true;
  std::unique_lock<std::mutex> lock(mtxShares);
  for (;;) {
    if (!pF->cvWork.wait_for(lock, WORKER_IDLE_EXIT, [pF] { return pF->pCall && !pF->pCall->fStarted; })) {
      pF->fThread = false;
      return;
    }
    std::shared_ptr<Call> pCall = pF->pCall;
    pCall->fStarted = true;
    lock.unlock();
    int rc = pCall->fnRun();
    lock.lock();
    pCall->rc = rc;
    pCall->fDone = true;
    if (pCall->fAbandoned && pCall->fnLate) {
      // Still before the folder is free: the undo is part of the call, no second request.
      lock.unlock();
      pCall->fnLate();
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
  pF->tSince = tSince;
  *pstrLog = "antwortet nicht ordner=" + QuoteLogText(pF->strFolder.c_str()) + " seit=" + ClockText(tSince) +
             " grund=" + QuoteLogText(strReason.c_str());
}

static void MarkAnswers(Folder* pF, std::string* pstrLog) {
  if (!pF->fNoAnswer) return;
  pF->fNoAnswer = false;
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
// fRemote, ESTALE and EIO make the folder one that does not answer, and a call in time
// that does not fail so makes it one that answers again. *pRc: the call's result.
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
  std::string strFolder;
  unsigned long ulType = 0;
  bool fViaParent = false;
};
}  // namespace

// statfs of the folder, or of its nearest parent that exists.
static int StatfsUpwards(Classify* pc) {
  std::string str = pc->strFolder;
  for (;;) {
    struct statfs sfs;
    if (statfs(str.c_str(), &sfs) == 0) {
      pc->ulType = (unsigned long)sfs.f_type;
      return 0;
    }
    if ((errno != ENOENT && errno != ENOTDIR) || str == "/" || str == ".") return errno;
    pc->fViaParent = true;
    size_t slash = str.rfind('/');
    str = slash == std::string::npos ? "." : slash == 0 ? "/" : str.substr(0, slash);
  }
}

static void SetKind(Folder* pF, const Classify& c, unsigned ulGen) {
  pF->iKind = IsEventlessFsType(c.ulType, NULL) ? KIND_REMOTE : KIND_LOCAL;
  pF->fViaParent = c.fViaParent;
  pF->ulMountGen = ulGen;
  pF->llClassifiedMs = SteadyMs();
}

// The kind of the folder, classified on its worker when not known (once, and again after
// the mounts changed). A folder whose classification does not return counts as remote.
static int FolderKind(const std::string& strFolder, Folder** ppF) {
  std::shared_ptr<Classify> pc;
  unsigned ulGen;
  {
    std::lock_guard<std::mutex> lock(mtxShares);
    Folder* pF = *ppF = FindFolder(strFolder);
    if (ClassificationValid(pF)) return pF->iKind;
    // While an earlier call hangs the folder stays what it was; unknown is remote then.
    if (pF->pCall && pF->fNoAnswer) return pF->iKind == KIND_UNKNOWN ? KIND_REMOTE : pF->iKind;
    pc = std::make_shared<Classify>();
    pc->strFolder = strFolder;
    ulGen = ulMountGen;
  }
  Folder* pF = *ppF;
  auto pCall = std::make_shared<Call>();
  pCall->fnRun = [pc] { return StatfsUpwards(pc.get()); };
  pCall->fnLate = [pF, pc, ulGen] {
    std::lock_guard<std::mutex> lock(mtxShares);
    if (pF->iKind == KIND_UNKNOWN) SetKind(pF, *pc, ulGen);
  };
  int rc = 0;
  bool fWasRemote = pF->iKind == KIND_REMOTE;
  if (RunOnWorker(pF, pCall, fWasRemote, &rc) != SHARE_OK) {
    std::lock_guard<std::mutex> lock(mtxShares);
    if (pF->iKind == KIND_UNKNOWN) pF->iKind = KIND_REMOTE;
    return KIND_REMOTE;
  }
  std::lock_guard<std::mutex> lock(mtxShares);
  if (rc != 0) {
    // Neither the folder nor a parent can be looked at (no permission): the calls themselves
    // will fail quickly or hang bounded as on a share.
    pF->iKind = KIND_REMOTE;
    pF->fViaParent = true;
    pF->ulMountGen = ulGen;
    pF->llClassifiedMs = SteadyMs();
  } else {
    SetKind(pF, *pc, ulGen);
  }
  return pF->iKind;
}

// The folder a thread last found local, with the mount generation it was found in: a pass
// asks for the same folder once per definition, and a local one must cost it nothing.
static thread_local std::string strLastLocal;
static thread_local unsigned ulLastLocalGen = 0;

static bool KnownLocal(const char* pszPath) {
  if (!ulLastLocalGen || ulLastLocalGen != ulMountGen) return false;
  const char* pSlash = strrchr(pszPath, '/');
  if (!pSlash) return strLastLocal == ".";
  if (pSlash == pszPath) return strLastLocal == "/";
  size_t cch = (size_t)(pSlash - pszPath);
  return strLastLocal.size() == cch && memcmp(strLastLocal.data(), pszPath, cch) == 0;
}

static void RememberLocal(const std::string& strFolder, unsigned ulGen) {
  strLastLocal = strFolder;
  ulLastLocalGen = ulGen;
}

// The bounded call for the folder strFolder: directly when it is local.
static int CallInFolder(const std::string& strFolder, const std::function<int()>& fnRun,
                        const std::function<void()>& fnLate, int* pRc, const std::function<void()>& fnLocal) {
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
    fnLocal();
    return SHARE_OK;
  }
  auto pCall = std::make_shared<Call>();
  pCall->fnRun = fnRun;
  pCall->fnLate = fnLate;
  return RunOnWorker(pF, pCall, true, pRc);
}

int ShareCall(const char* pszPath, PFNSHAREJOB pfnJob, void* pvJob, size_t cbJob, PFNSHAREJOB pfnLate) {
  if (KnownLocal(pszPath)) {
    pfnJob(pvJob);
    return SHARE_OK;
  }
  auto pCopy = std::make_shared<std::vector<char>>(static_cast<char*>(pvJob), static_cast<char*>(pvJob) + cbJob);
  int rc = 0;
  std::function<void()> fnLate;
  if (pfnLate) fnLate = [pCopy, pfnLate] { pfnLate(pCopy->data()); };
  int iResult = CallInFolder(
      FolderOfPath(pszPath), [pCopy, pfnJob] { return pfnJob(pCopy->data()); }, fnLate, &rc,
      [&] { pfnJob(pvJob); pCopy.reset(); });
  if (pCopy && iResult == SHARE_OK) memcpy(pvJob, pCopy->data(), cbJob);
  return iResult;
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

static int ListNames(const std::string& strFolder, std::vector<std::string>* pNames) {
  DIR* pDir = opendir(strFolder.c_str());
  if (!pDir) return errno;
  errno = 0;
  while (struct dirent* pEntry = readdir(pDir)) {
    if (strcmp(pEntry->d_name, ".") != 0 && strcmp(pEntry->d_name, "..") != 0) pNames->push_back(pEntry->d_name);
    errno = 0;
  }
  int err = errno;
  closedir(pDir);
  return err;
}

int ShareListFolder(const char* pszFolder, std::vector<std::string>* pNames, int* pErr) {
  std::string strFolder = NormalFolder(pszFolder);
  auto pList = std::make_shared<std::vector<std::string>>();
  int rc = 0;
  pNames->clear();
  int iResult = CallInFolder(
      strFolder, [pList, strFolder] { return ListNames(strFolder, pList.get()); }, nullptr, &rc,
      [&] { rc = ListNames(strFolder, pNames); pList.reset(); });
  if (iResult == SHARE_OK) {
    if (pList) *pNames = std::move(*pList);
    if (pErr) *pErr = rc;
  }
  return iResult;
}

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

BOOL ShareOnWorker(void) { return fOnWorker; }

void ShareSetWaitTick(void (*pfnTick)(void)) { pfnWaitTick = pfnTick; }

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
}

ULONG SharesWorkerCalls(void) { return cWorkerCalls; }
