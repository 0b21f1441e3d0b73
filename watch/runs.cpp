// The programs started for the definitions, from start to end: the starts the launcher
// reports, the ends the reaper reports (in either order, for a program that ends at once),
// the last-run table they fill, and the log lines and main dialog messages they cause.
#include "watch/runs.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/failed.h"
#include "watch/metrics.h"
#include "watch/onfailure.h"
#include "watch/runlog.h"

#define MAX_EARLY_ENDS 64
#define EARLY_END_KEEP_NS (30LL * 1000000000LL)

typedef struct _RUN {
  HAPP happ;
  ULONG ulSerial;         // the definition, wherever it moves meanwhile
  long long llStartNs;    // monotonic
  std::string strSemFile;  // configured, as at the start
  std::string strProgram;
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

long long MonotonicNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A taken file has done its work when its program ended with 0; otherwise it is kept.
static void FinishWorkFile(const RUN& run, LONG lExitCode, LONG lSignal) {
  if (run.strWorkFile.empty()) return;
  if (lExitCode == 0 && lSignal == 0) unlink(run.strWorkFile.c_str());
  else MoveToFailed(run.strWorkFile.c_str(), run.strName.c_str());
}

static void EndRun(const RUN& run, LONG lExitCode, LONG lSignal, long long llEndNs) {
  FinishWorkFile(run, lExitCode, lSignal);
  long long llMs = (llEndNs - run.llStartNs) / 1000000LL;
  ULONG ulDurationMs = llMs < 0 ? 0 : llMs > 0xFFFFFFFFLL ? 0xFFFFFFFFUL : (ULONG)llMs;
  BOOL fFailed = lExitCode != 0 || lSignal != 0;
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
    p->llEndMs = llNowMs;
    if (fFailed) p->cFailures++;
    else p->llSuccessMs = llNowMs;
  }
  DosExitCritSec();
  std::string line =
      RunLogEnded(i, run.strSemFile.c_str(), run.strProgram.c_str(), (ULONG)run.happ, lExitCode, lSignal, ulDurationMs);
  MetricsChanged();
  // An end whose status someone else took (-1, no signal) says nothing about the program.
  if (i >= 0 && fFailed && !(lExitCode == -1 && !lSignal)) {
    FAILURE f = {i, run.ulSerial, run.strSemFile.c_str(), run.strProgram.c_str(), lExitCode, lSignal, NULL,
                 ulDurationMs, line.c_str()};
    OnFailureReport(&f);
  }
  if (i >= 0 && hwndMainDlg) WinPostMsg(hwndMainDlg, UM_PROGENDED, MPFROMLONG(i), MPFROMLONG(lExitCode != 0 || lSignal != 0));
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
    if (!end.happ) aRuns.push_back(run);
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
    str += lr.lSignal ? "\nLetztes Ende: Signal " + SignalName(lr.lSignal)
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
  if (lr.lSignal) snprintf(sz, sizeof sz, "Semaphore #%d: Programm durch Signal %s beendet", (int)(i + 1),
                           SignalName(lr.lSignal).c_str());
  else if (lr.lExitCode) snprintf(sz, sizeof sz, "Semaphore #%d: Programm endete mit Code %ld", (int)(i + 1),
                                  (long)lr.lExitCode);
  else return "";
  return sz;
}
