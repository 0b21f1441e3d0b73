// Helper processes for plain-data jobs: forked from the thread that owns one, they run a
// job at a time, taken from and answered over a socket pair; the owner waits on the socket.
#include "platform/jobproc.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

namespace {

struct Request {
  PFNJOB pfnJob;
  size_t cbJob;
};

struct Answer {
  int rc;
  size_t cbJob;
  size_t cbExtra;
};

thread_local std::vector<char>* pvecAppend = nullptr;
bool fInHelper = false;

bool ReadAll(int fd, void* pv, size_t cb) {
  char* p = static_cast<char*>(pv);
  while (cb) {
    ssize_t n = read(fd, p, cb);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const void* pv, size_t cb) {
  const char* p = static_cast<const char*>(pv);
  while (cb) {
    ssize_t n = send(fd, p, cb, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    cb -= static_cast<size_t>(n);
  }
  return true;
}

// The helper: syscalls and plain buffers only (glibc's malloc is sound after a fork). It
// ends when its owner closes the socket.
[[noreturn]] void HelperMain(int fd) {
  fInHelper = true;
  std::vector<char> job, extra;
  for (;;) {
    Request req;
    if (!ReadAll(fd, &req, sizeof req)) _exit(0);
    job.resize(req.cbJob ? req.cbJob : 1);
    if (!ReadAll(fd, job.data(), req.cbJob)) _exit(0);
    extra.clear();
    pvecAppend = &extra;
    Answer ans;
    ans.rc = req.pfnJob(job.data());
    pvecAppend = nullptr;
    ans.cbJob = req.cbJob;
    ans.cbExtra = extra.size();
    if (!WriteAll(fd, &ans, sizeof ans) || !WriteAll(fd, job.data(), req.cbJob) ||
        !WriteAll(fd, extra.data(), extra.size()))
      _exit(0);
  }
}

// fDeathSig: the helper dies with the thread that starts it; a helper shared by every thread
// ends when the process does, by the end of its socket.
bool StartHelper(PJOBPROC pjp, bool fDeathSig) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  pid_t parent = getpid();
  // No handler of ours may run in the child before it has set the defaults.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) {
    // Dies with the thread that started it; it holds none of our descriptors (an instance
    // lock or socket left in a helper that hangs would keep the next instance out).
    if (fDeathSig) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);
    }
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dfl, nullptr);
    }
    int fd = sv[1];
    if (fd != 3 && dup2(fd, 3) != 3) _exit(0);
    if (syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
      for (int k = 4; k < 65536; ++k) close(k);
    }
    // Nor our standard descriptors: a helper stuck in the kernel would keep a pipe on them
    // open, and whoever reads our output (a shell's $(kelvrinctl ...)) would wait for it.
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int k = 0; k <= 2; ++k) {
      if (null < 0) close(k);
      else dup2(null, k);
    }
    if (null > 2) close(null);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    HelperMain(3);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  close(sv[1]);
  if (pid < 0) {
    close(sv[0]);
    return false;
  }
  pjp->pid = pid;
  pjp->fd = sv[0];
  return true;
}

// A helper that failed us: killed (it dies once a call it hangs in returns) and reaped.
void DropHelper(PJOBPROC pjp) {
  if (pjp->pid > 0) {
    kill(pjp->pid, SIGKILL);
    while (waitpid(pjp->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pjp->fd >= 0) close(pjp->fd);
  pjp->pid = 0;
  pjp->fd = -1;
}


// Waits until the helper's answer begins to arrive, at most until tpDeadline (none: for ever).
bool AwaitAnswer(int fd, const std::chrono::steady_clock::time_point* ptpDeadline) {
  for (;;) {
    int ms = -1;
    if (ptpDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ptpDeadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      ms = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
    }
    struct pollfd pfd = {fd, POLLIN, 0};
    int n = poll(&pfd, 1, ms);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read then tells
  }
}

// Sends the job; false when the helper is gone.
bool SendJob(PJOBPROC pjp, PFNJOB pfnJob, const void* pvJob, size_t cbJob) {
  Request req = {pfnJob, cbJob};
  return WriteAll(pjp->fd, &req, sizeof req) && WriteAll(pjp->fd, pvJob, cbJob);
}

// Reads the answer to a job sent; false when the helper ended before it was whole.
bool ReadAnswer(PJOBPROC pjp, void* pvJob, size_t cbJob, std::vector<char>* pExtra, int* pRc) {
  Answer ans;
  if (!ReadAll(pjp->fd, &ans, sizeof ans) || ans.cbJob != cbJob || !ReadAll(pjp->fd, pvJob, cbJob)) return false;
  std::vector<char> rest(ans.cbExtra);
  if (!ReadAll(pjp->fd, rest.data(), rest.size())) return false;
  if (pExtra) pExtra->swap(rest);
  *pRc = ans.rc;
  return true;
}

std::mutex& mtxShared = *new std::mutex;
std::vector<JOBPROC>& vecIdle = *new std::vector<JOBPROC>;  // shared helpers free now
std::vector<std::pair<pid_t, std::string>>& vecGivenUp = *new std::vector<std::pair<pid_t, std::string>>;
constexpr size_t kMaxIdle = 1;

}  // namespace

int JobRunBounded(const char* pszKey, PFNJOB pfnJob, void* pvJob, size_t cbJob, ULONG ulTimeoutMs, int* pRc) {
  const auto tpDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulTimeoutMs);
  const bool fForever = ulTimeoutMs == JOBPROC_FOREVER;
  JOBPROC jp = JOBPROC_INIT;
  {
    std::lock_guard<std::mutex> lock(mtxShared);
    for (size_t k = 0; k < vecGivenUp.size();) {
      if (waitpid(vecGivenUp[k].first, nullptr, WNOHANG) != 0) vecGivenUp.erase(vecGivenUp.begin() + static_cast<long>(k));
      else if (pszKey && vecGivenUp[k].second == pszKey) return JOBPROC_LOST;
      else k++;
    }
    if (!vecIdle.empty()) {
      jp = vecIdle.back();
      vecIdle.pop_back();
    }
  }
  // A shared helper that ended meanwhile (killed, say) is replaced once.
  bool fSent = jp.pid > 0 && SendJob(&jp, pfnJob, pvJob, cbJob);
  if (!fSent) {
    DropHelper(&jp);
    if (!StartHelper(&jp, false)) return JOBPROC_NOSTART;
    if (!SendJob(&jp, pfnJob, pvJob, cbJob)) {
      DropHelper(&jp);
      return JOBPROC_LOST;
    }
  }
  if (!AwaitAnswer(jp.fd, fForever ? nullptr : &tpDeadline)) {
    kill(jp.pid, SIGKILL);
    close(jp.fd);
    std::lock_guard<std::mutex> lock(mtxShared);
    vecGivenUp.emplace_back(jp.pid, pszKey ? pszKey : "");
    return JOBPROC_LOST;
  }
  if (!ReadAnswer(&jp, pvJob, cbJob, nullptr, pRc)) {
    DropHelper(&jp);
    return JOBPROC_LOST;
  }
  std::lock_guard<std::mutex> lock(mtxShared);
  if (vecIdle.size() < kMaxIdle) vecIdle.push_back(jp);
  else DropHelper(&jp);
  return JOBPROC_DONE;
}

int JobProcRun(PJOBPROC pjp, PFNJOB pfnJob, void* pvJob, size_t cbJob, std::vector<char>* pExtra, int* pRc) {
  if (pExtra) pExtra->clear();
  // A helper that ended while idle (killed, say) is replaced once: the job was not sent.
  bool fSent = pjp->pid > 0 && SendJob(pjp, pfnJob, pvJob, cbJob);
  if (!fSent) {
    DropHelper(pjp);
    if (!StartHelper(pjp, true)) return JOBPROC_NOSTART;
  }
  // The wait in poll, not in the read: any signal, and the end of the process, ends it.
  if ((!fSent && !SendJob(pjp, pfnJob, pvJob, cbJob)) || !AwaitAnswer(pjp->fd, nullptr) ||
      !ReadAnswer(pjp, pvJob, cbJob, pExtra, pRc)) {
    DropHelper(pjp);
    return JOBPROC_LOST;
  }
  return JOBPROC_DONE;
}

VOID JobProcEnd(PJOBPROC pjp) { DropHelper(pjp); }

int JobRunHere(PFNJOB pfnJob, void* pvJob, std::vector<char>* pExtra) {
  std::vector<char> extra;
  std::vector<char>* pBefore = pvecAppend;
  pvecAppend = pExtra ? pExtra : &extra;
  pvecAppend->clear();
  int rc = pfnJob(pvJob);
  pvecAppend = pBefore;
  return rc;
}

VOID JobAppend(const void* pv, size_t cb) {
  if (!pvecAppend) return;
  const char* p = static_cast<const char*>(pv);
  pvecAppend->insert(pvecAppend->end(), p, p + cb);
}

BOOL JobInHelper(VOID) { return fInHelper ? TRUE : FALSE; }
