// The programs started for the definitions, from start to end: the starts the launcher
// reports, the ends the reaper reports (in either order, for a program that ends at once),
// the last-run table they fill, and the log lines and main dialog messages they cause.
#include "watch/runs.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "defs/semdef.h"
#include "defs/semlimits.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/failed.h"
#include "watch/shares.h"
#include "watch/metrics.h"
#include "watch/onfailure.h"
#include "watch/runlog.h"

#define MAX_EARLY_ENDS 64
#define EARLY_END_KEEP_NS (30LL * 1000000000LL)
// From SIGTERM to SIGKILL when a time limit ran out.
#define KILL_GRACE_MS 10000LL

typedef struct _RUN {
  HAPP happ;
  ULONG ulSerial;         // the definition, wherever it moves meanwhile
  long long llStartNs;    // monotonic
  std::string strSemFile;  // configured, as at the start
  std::string strProgram;
  ULONG ulTimeout;         // the definition's time limit at the start, seconds; 0: none
  long long llDeadlineNs;  // when the guard acts next (SIGTERM, then SIGKILL); 0: never
  BOOL fTimedOut;          // SIGTERM was sent for the time limit
  std::string strWorkFile;  // a taken file that ends with the program, or ""
  std::string strName;      // its own name, for the failed folder
} RUN;

typedef struct _EARLYEND {
  HAPP happ;
  LONG lExitCode;
  LONG lSignal;
  long long llEndNs;
} EARLYEND;

// A program may end before its start has been noted: its end waits among the early ends.
// Never destroyed: the reaper may still report while the process exits.
static std::mutex& mtxRuns = *new std::mutex;
static std::vector<RUN>& aRuns = *new std::vector<RUN>;
static std::vector<EARLYEND>& aEarlyEnds = *new std::vector<EARLYEND>;
// Wakes the guard of the time limits when a run with a deadline is added.
static std::condition_variable& cvGuard = *new std::condition_variable;
static BOOL fGuardStarted;

long long MonotonicNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A taken file has done its work when its program ended with 0; otherwise it is kept.
static void FinishWorkFile(const RUN& run, LONG lExitCode, LONG lSignal) {
  if (run.strWorkFile.empty()) return;
  // Both with the bound of the file's folder, which may be a share that stopped answering.
  int err = 0;
  if (lExitCode == 0 && lSignal == 0) ShareUnlink(run.strWorkFile.c_str(), &err);
  else MoveToFailed(run.strWorkFile.c_str(), run.strName.c_str());
}

static void EndRun(const RUN& run, LONG lExitCode, LONG lSignal, long long llEndNs) {
  FinishWorkFile(run, lExitCode, lSignal);
  long long llMs = (llEndNs - run.llStartNs) / 1000000LL;
  ULONG ulDurationMs = llMs < 0 ? 0 : llMs > 0xFFFFFFFFLL ? 0xFFFFFFFFUL : (ULONG)llMs;
  BOOL fFailed = lExitCode != 0 || lSignal != 0 || run.fTimedOut;
  long long llNowMs = NowMs();
  DosEnterCritSec();
  LONG i = FindLastRunSerial(run.ulSerial);
  PLASTRUN p = LastRunSlot(i);
  if (i >= 0 && p) {
    if (p->cRunning) p->cRunning--;
    p->fEnded = TRUE;
    p->lExitCode = lExitCode;
    p->lSignal = lSignal;
    p->ulDurationMs = ulDurationMs;
    p->fTimedOut = run.fTimedOut;
    p->llEndMs = llNowMs;
    if (fFailed) p->cFailures++;
    else p->llSuccessMs = llNowMs;
  }
  // A file left for want of a free slot fires now, not at the next timed pass.
  BOOL fWake = p && i >= 0 && p->fCapWait;
  if (fWake) p->fCapWait = FALSE;
  DosExitCritSec();
  std::string line = RunLogEnded(i, run.strSemFile.c_str(), run.strProgram.c_str(), (ULONG)run.happ, lExitCode,
                                 lSignal, ulDurationMs, run.fTimedOut ? run.ulTimeout : 0);
  MetricsChanged();
  if (fWake && hevWakeup) DosPostEventSem(hevWakeup);
  // An end whose status someone else took (-1, no signal) says nothing about the program.
  if (i >= 0 && fFailed && !(lExitCode == -1 && !lSignal && !run.fTimedOut)) {
    FAILURE f = {i, run.ulSerial, run.strSemFile.c_str(), run.strProgram.c_str(), lExitCode, lSignal, NULL,
                 ulDurationMs, line.c_str()};
    OnFailureReport(&f);
  }
  if (i >= 0 && hwndMainDlg) WinPostMsg(hwndMainDlg, UM_PROGENDED, MPFROMLONG(i), MPFROMLONG(fFailed));
}

// SIGTERM to SIGKILL; shorter only for the tests (KELVRIN_TEST_KILL_GRACE_MS), which would
// otherwise wait ten seconds for every program they let run out of time.
static long long KillGraceNs(void) {
  static const long long llGraceMs = [] {
    const char* psz = getenv("KELVRIN_TEST_KILL_GRACE_MS");
    long long ll = psz && *psz ? atoll(psz) : KILL_GRACE_MS;
    return ll >= 0 && ll <= KILL_GRACE_MS ? ll : KILL_GRACE_MS;
  }();
  return llGraceMs * 1000000LL;
}

typedef struct _GUARDACTION {
  HAPP happ;
  ULONG ulSerial;
  ULONG ulTimeout;
  LONG lSignal;
  std::string strSemFile;
  std::string strProgram;
} GUARDACTION;

// The guard of the time limits: sleeps until the next deadline of a running program, then
// sends its session SIGTERM and, when it still runs after the grace, SIGKILL. Its end comes
// from the reaper as any other, and releases a watcher that waits for it.
[[noreturn]] static void GuardThread(void) {
  std::vector<GUARDACTION> actions;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mtxRuns);
      for (;;) {
        long long llNext = 0;
        for (const RUN& run : aRuns)
          if (run.llDeadlineNs && (!llNext || run.llDeadlineNs < llNext)) llNext = run.llDeadlineNs;
        long long llNow = MonotonicNs();
        if (llNext && llNext <= llNow) break;
        if (!llNext) cvGuard.wait(lock);
        else cvGuard.wait_for(lock, std::chrono::nanoseconds(llNext - llNow));
      }
      long long llNow = MonotonicNs();
      for (RUN& run : aRuns) {
        if (!run.llDeadlineNs || run.llDeadlineNs > llNow) continue;
        LONG lSignal = run.fTimedOut ? SIGKILL : SIGTERM;
        actions.push_back({run.happ, run.ulSerial, run.ulTimeout, lSignal, run.strSemFile, run.strProgram});
        run.llDeadlineNs = run.fTimedOut ? 0 : llNow + KillGraceNs();
        run.fTimedOut = TRUE;
      }
    }
    for (const GUARDACTION& a : actions) {
      // A program that ended meanwhile is not signalled (its id may be another's now) and
      // needs no line.
      if (!WinSignalApp(a.happ, a.lSignal)) continue;
      DosEnterCritSec();
      LONG i = FindLastRunSerial(a.ulSerial);
      DosExitCritSec();
      RunLogTimeout(i, a.strSemFile.c_str(), a.strProgram.c_str(), (ULONG)a.happ, a.ulTimeout, a.lSignal);
    }
    actions.clear();
  }
}

// Under mtxRuns.
static void StartGuardLocked(void) {
  if (fGuardStarted) return;
  try {
    std::thread(GuardThread).detach();
    fGuardStarted = TRUE;
  } catch (const std::exception&) {
    // No thread: the limit is not enforced, the program runs as it would without one.
  }
}

// On the reaper's thread.
static VOID ProgramEnded(HAPP happ, LONG lExitCode, LONG lSignal) {
  if (OnFailureEnded(happ, lExitCode, lSignal)) return;
  long long llNow = MonotonicNs();
  RUN run;
  {
    std::lock_guard<std::mutex> lock(mtxRuns);
    size_t k = 0;
    while (k < aRuns.size() && aRuns[k].happ != happ) k++;
    if (k == aRuns.size()) {
      // Not started by a definition, or its start not yet noted. Old ones are dropped.
      while (!aEarlyEnds.empty() &&
             (aEarlyEnds.size() >= MAX_EARLY_ENDS || llNow - aEarlyEnds.front().llEndNs > EARLY_END_KEEP_NS))
        aEarlyEnds.erase(aEarlyEnds.begin());
      aEarlyEnds.push_back({happ, lExitCode, lSignal, llNow});
      return;
    }
    run = aRuns[k];
    aRuns.erase(aRuns.begin() + k);
  }
  EndRun(run, lExitCode, lSignal, llNow);
}

void InitRuns(void) {
  static std::once_flag once;
  std::call_once(once, [] { WinSetAppEndHook(ProgramEnded); });
}

void NoteProgramStarted(LONG i, HAPP happ, long long llStartMs, long long llStartNs, const char* pszWorkFile,
                        const char* pszName) {
  RUN run;
  run.happ = happ;
  run.llStartNs = llStartNs;
  run.llDeadlineNs = 0;
  run.fTimedOut = FALSE;
  SEMLIMITS lim;
  QuerySemLimits(i, &lim);
  run.ulTimeout = lim.ulTimeout;
  if (lim.ulTimeout) run.llDeadlineNs = llStartNs + (long long)lim.ulTimeout * 1000000000LL;
  if (pszWorkFile) run.strWorkFile = pszWorkFile;
  if (pszName) run.strName = pszName;
  DosEnterCritSec();
  PLASTRUN p = LastRunSlot(i);
  if (i >= cSemDefs || !apSemDef[i] || !p) {
    DosExitCritSec();
    // The definition went meanwhile: its file is followed all the same.
    if (!run.strWorkFile.empty()) {
      std::lock_guard<std::mutex> lock(mtxRuns);
      run.ulSerial = 0;
      aRuns.push_back(run);
    }
    return;
  }
  p->llStartMs = llStartMs;
  p->fStartError = FALSE;
  p->cRunning++;
  p->ulLastPid = (ULONG)happ;
  run.ulSerial = p->ulSerial;
  run.strSemFile = apSemDef[i]->szSemFile;
  run.strProgram = apSemDef[i]->szProgram;
  DosExitCritSec();
  RunLogStarted(i, (ULONG)happ);
  MetricsChanged();

  EARLYEND end = {0, 0, 0, 0};
  {
    std::lock_guard<std::mutex> lock(mtxRuns);
    for (size_t k = 0; k < aEarlyEnds.size(); k++) {
      if (aEarlyEnds[k].happ == happ) {
        end = aEarlyEnds[k];
        aEarlyEnds.erase(aEarlyEnds.begin() + k);
        break;
      }
    }
    if (!end.happ) {
      aRuns.push_back(run);
      if (run.llDeadlineNs) {
        StartGuardLocked();
        cvGuard.notify_all();
      }
    }
  }
  if (end.happ) EndRun(run, end.lExitCode, end.lSignal, end.llEndNs);
}

void NoteStartError(LONG i, const char* pszError) {
  std::string strSem, strProg;
  ULONG ulSerial = 0;
  DosEnterCritSec();
  PLASTRUN p = LastRunSlot(i);
  if (i < cSemDefs && apSemDef[i] && p) {
    p->llStartMs = NowMs();
    p->fStartError = TRUE;
    p->cStartErrors++;
    ulSerial = p->ulSerial;
    strSem.assign(apSemDef[i]->szSemFile, strnlen(apSemDef[i]->szSemFile, sizeof apSemDef[i]->szSemFile));
    strProg.assign(apSemDef[i]->szProgram, strnlen(apSemDef[i]->szProgram, sizeof apSemDef[i]->szProgram));
  }
  DosExitCritSec();
  std::string line = RunLogStartError(i, pszError);
  MetricsChanged();
  if (ulSerial) {
    FAILURE f = {i, ulSerial, strSem.c_str(), strProg.c_str(), 0, 0, pszError, 0, line.c_str()};
    OnFailureReport(&f);
  }
}

// "0", "3", "SIGKILL", "Startfehler", or "" before the first end.
static std::string ExitText(const LASTRUN& lr) {
  if (lr.fStartError) return "Startfehler";
  if (!lr.fEnded) return "";
  if (lr.fTimedOut) return "Zeitlimit";
  if (lr.lSignal) return SignalName(lr.lSignal);
  return std::to_string(lr.lExitCode);
}

BOOL QueryLastRunTexts(LONG i, std::string* pstrStart, std::string* pstrExit, long long* pllDurationMs) {
  LASTRUN lr;
  if (!QueryLastRun(i, &lr)) return FALSE;
  if (pstrStart) *pstrStart = lr.llStartMs ? IsoLocalTime(lr.llStartMs) : "";
  if (pstrExit) *pstrExit = ExitText(lr);
  if (pllDurationMs) *pllDurationMs = lr.fEnded && !lr.fStartError ? (long long)lr.ulDurationMs : -1;
  return TRUE;
}

static std::string DurationText(ULONG ulMs) {
  char sz[48];
  if (ulMs < 60000) snprintf(sz, sizeof sz, "%lu,%03lu s", (unsigned long)(ulMs / 1000), (unsigned long)(ulMs % 1000));
  else snprintf(sz, sizeof sz, "%lu:%02lu:%02lu", (unsigned long)(ulMs / 3600000), (unsigned long)(ulMs / 60000 % 60),
                (unsigned long)(ulMs / 1000 % 60));
  return sz;
}

std::string LastRunToolTip(LONG i) {
  LASTRUN lr;
  if (!QueryLastRun(i, &lr)) return "";
  if (!lr.llStartMs) return "Noch nicht gestartet";
  char szStart[64];
  time_t t = (time_t)(lr.llStartMs / 1000);
  struct tm tm;
  localtime_r(&t, &tm);
  strftime(szStart, sizeof szStart, "%d.%m.%Y %H:%M:%S", &tm);
  std::string str = std::string("Letzter Start: ") + szStart;
  lr.szLastFile[sizeof lr.szLastFile - 1] = 0;
  if (lr.szLastFile[0]) {
    // A name may hold line breaks and other controls; the tooltip keeps its lines.
    std::string strName = lr.szLastFile;
    for (char& c : strName) {
      if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    }
    str += "\nLetzte Datei: " + strName;
  }
  if (lr.fStartError) return str + "\nStartfehler";
  if (lr.fEnded) {
    if (lr.fTimedOut) str += "\nLetztes Ende: Zeitlimit";
    if (lr.fTimedOut && lr.lSignal) str += " (Signal " + SignalName(lr.lSignal) + ")";
    else if (lr.fTimedOut) str += " (Code " + std::to_string(lr.lExitCode) + ")";
    else str += lr.lSignal ? "\nLetztes Ende: Signal " + SignalName(lr.lSignal)
                      : "\nLetztes Ende: Code " + std::to_string(lr.lExitCode);
    str += "\nLaufzeit: " + DurationText(lr.ulDurationMs);
  }
  if (lr.cRunning) str += "\nLäuft";
  return str;
}

std::string LastRunFailureNote(LONG i) {
  LASTRUN lr;
  if (!QueryLastRun(i, &lr) || !lr.fEnded || lr.fStartError) return "";
  char sz[96];
  if (lr.fTimedOut) snprintf(sz, sizeof sz, "Semaphore #%d: Programm nach Zeitlimit beendet", (int)(i + 1));
  else if (lr.lSignal) snprintf(sz, sizeof sz, "Semaphore #%d: Programm durch Signal %s beendet", (int)(i + 1),
                           SignalName(lr.lSignal).c_str());
  else if (lr.lExitCode) snprintf(sz, sizeof sz, "Semaphore #%d: Programm endete mit Code %ld", (int)(i + 1),
                                  (long)lr.lExitCode);
  else return "";
  return sz;
}
