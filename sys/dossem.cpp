// Event semaphores, the critical section and thread creation, over the C++ standard
// library. Semaphore handles are numbers from a table, never pointers.
#include "sys/dossem.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <exception>
#include <thread>

namespace {

struct EventSem {
  std::mutex lock;
  std::condition_variable changed;
  bool posted = false;
  bool closed = false;
  ULONG postCount = 0;  // posts since the last reset
  ULONG waiters = 0;
};

// A waiting thread holds its own reference, so closing the handle never frees the
// semaphore under it. The table is never destroyed: the watcher may still wait while the
// process exits.
std::mutex tableLock;
std::map<HEV, std::shared_ptr<EventSem>>& semTable = *new std::map<HEV, std::shared_ptr<EventSem>>;
HEV nextHandle = 1;  // handles are never reused, so a stale one stays invalid

std::shared_ptr<EventSem> FindSem(HEV hev) {
  std::lock_guard<std::mutex> guard(tableLock);
  auto it = semTable.find(hev);
  return it == semTable.end() ? nullptr : it->second;
}

std::recursive_mutex critSec;
thread_local ULONG critSecDepth = 0;

std::mutex threadIdLock;
TID nextThreadId = 2;  // 1 is the main thread

}  // namespace

APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL fState) {
  // Only unnamed semaphores are needed: both live inside this process.
  if (!phev || (pszName && *pszName)) return ERROR_INVALID_PARAMETER;
  auto sem = std::make_shared<EventSem>();
  sem->posted = fState != FALSE;
  std::lock_guard<std::mutex> guard(tableLock);
  if (nextHandle == 0) return ERROR_TOO_MANY_HANDLES;
  HEV hev = nextHandle++;
  semTable[hev] = sem;
  *phev = hev;
  return NO_ERROR;
}

APIRET DosOpenEventSem(PCSZ pszName, PHEV phev) {
  if (!phev || (pszName && *pszName)) return ERROR_INVALID_PARAMETER;
  return FindSem(*phev) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

APIRET DosCloseEventSem(HEV hev) {
  std::shared_ptr<EventSem> sem;
  {
    std::lock_guard<std::mutex> guard(tableLock);
    auto it = semTable.find(hev);
    if (it == semTable.end()) return ERROR_INVALID_HANDLE;
    sem = it->second;
    semTable.erase(it);
  }
  std::lock_guard<std::mutex> guard(sem->lock);
  sem->closed = true;
  sem->changed.notify_all();
  return NO_ERROR;
}

APIRET DosResetEventSem(HEV hev, PULONG pulPostCt) {
  auto sem = FindSem(hev);
  if (!sem) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(sem->lock);
  if (sem->closed) return ERROR_INVALID_HANDLE;
  if (pulPostCt) *pulPostCt = sem->postCount;
  if (!sem->posted) return ERROR_ALREADY_RESET;
  sem->posted = false;
  sem->postCount = 0;
  return NO_ERROR;
}

APIRET DosPostEventSem(HEV hev) {
  auto sem = FindSem(hev);
  if (!sem) return ERROR_INVALID_HANDLE;
  std::lock_guard<std::mutex> guard(sem->lock);
  if (sem->closed) return ERROR_INVALID_HANDLE;
  if (sem->postCount < 0xFFFF) ++sem->postCount;
  if (sem->posted) return ERROR_ALREADY_POSTED;
  sem->posted = true;
  sem->changed.notify_all();
  return NO_ERROR;
}

APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout) {
  auto sem = FindSem(hev);
  if (!sem) return ERROR_INVALID_HANDLE;
  std::unique_lock<std::mutex> guard(sem->lock);
  auto ready = [&] { return sem->posted || sem->closed; };
  ++sem->waiters;
  if (ulTimeout == SEM_INDEFINITE_WAIT) {
    sem->changed.wait(guard, ready);
  } else {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulTimeout);
    sem->changed.wait_until(guard, deadline, ready);
  }
  --sem->waiters;
  if (sem->closed) return ERROR_INVALID_HANDLE;
  return sem->posted ? NO_ERROR : ERROR_TIMEOUT;
}

ULONG EventSemWaiters(HEV hev) {
  auto sem = FindSem(hev);
  if (!sem) return 0;
  std::lock_guard<std::mutex> guard(sem->lock);
  return sem->waiters;
}

APIRET DosEnterCritSec(void) {
  critSec.lock();
  ++critSecDepth;
  return NO_ERROR;
}

APIRET DosExitCritSec(void) {
  // Unlocking a mutex the thread does not hold is undefined; refuse instead.
  if (critSecDepth == 0) return ERROR_CRITSEC_UNDERFLOW;
  --critSecDepth;
  critSec.unlock();
  return NO_ERROR;
}

APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, uintptr_t ulArg, ULONG flFlags, ULONG cbStack) {
  if (!pfn) return ERROR_INVALID_PARAMETER;
  // The stack size is only a hint: the system's default stack is always large enough.
  try {
    std::thread(pfn, ulArg).detach();
  } catch (const std::exception&) {
    return ERROR_MAX_THRDS_REACHED;
  }
  if (ptid) {
    std::lock_guard<std::mutex> guard(threadIdLock);
    *ptid = nextThreadId++;
  }
  return NO_ERROR;
}
