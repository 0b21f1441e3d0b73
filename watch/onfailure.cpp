// OnFailure: starts the user's program for a failed run with what failed in its
// environment, never through a shell, at most one at a time per definition; its own end is
// only logged, so a failing alert never raises another.
#include "watch/onfailure.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/runlog.h"

#define MAX_QUEUED_FAILURES 256

typedef struct _QUEUED {
  LONG iDef;
  ULONG ulSerial;
  std::vector<std::string> env;  // NAME=VALUE, and the names to remove
} QUEUED;

typedef struct _ALERT {
  HAPP happ;
  ULONG ulSerial;
  LONG iDef;  // as at the start, for the log line of its end
} ALERT;

// Never destroyed: the reaper may report while the process exits.
static std::mutex& mtxAlerts = *new std::mutex;
static std::condition_variable& cvAlerts = *new std::condition_variable;
static std::deque<QUEUED>& qFailures = *new std::deque<QUEUED>;
static std::vector<ALERT>& aAlerts = *new std::vector<ALERT>;  // started and not yet ended
static BOOL fThreadStarted = FALSE;

static const char* const apszOwnNames[] = {"KELVRIN_SEM", "KELVRIN_SEMAPHORE", "KELVRIN_PROGRAM", "KELVRIN_EXIT",
                                           "KELVRIN_SIGNAL", "KELVRIN_START_ERROR", "KELVRIN_DURATION_MS",
                                           "KELVRIN_HOST", "KELVRIN_LOG_LINE"};

static BOOL IsBlank(char c) { return c == ' ' || c == '\t'; }

BOOL SplitOnFailure(const char* pszCommand, std::string* pstrProgram, std::string* pstrParams) {
  const char* p = pszCommand ? pszCommand : "";
  while (IsBlank(*p)) p++;
  pstrProgram->clear();
  char chQuote = 0;
  for (; *p && (chQuote || !IsBlank(*p)); p++) {
    if (chQuote && *p == chQuote) chQuote = 0;
    else if (!chQuote && (*p == '"' || *p == '\'')) chQuote = *p;
    else *pstrProgram += *p;
  }
  while (IsBlank(*p)) p++;
  *pstrParams = p;
  return !pstrProgram->empty();
}

// The environment for one failure: every name of ours set or removed, so that nothing
// inherited under them misleads the program.
static std::vector<std::string> FailureEnvironment(const FAILURE* pf) {
  char szHost[256] = "";
  if (gethostname(szHost, sizeof szHost - 1) != 0) szHost[0] = 0;
  std::vector<std::string> set = {
      "KELVRIN_SEM=" + std::to_string(pf->iDef + 1),
      std::string("KELVRIN_SEMAPHORE=") + pf->pszSemFile,
      std::string("KELVRIN_PROGRAM=") + pf->pszProgram,
  };
  if (pf->pszError) set.push_back(std::string("KELVRIN_START_ERROR=") + pf->pszError);
  else if (pf->lSignal) set.push_back("KELVRIN_SIGNAL=" + SignalName(pf->lSignal));
  else set.push_back("KELVRIN_EXIT=" + std::to_string(pf->lExitCode));
  if (!pf->pszError) set.push_back("KELVRIN_DURATION_MS=" + std::to_string(pf->ulDurationMs));
  set.push_back(std::string("KELVRIN_HOST=") + szHost);
  set.push_back(std::string("KELVRIN_LOG_LINE=") + pf->pszLogLine);
  std::vector<std::string> env;
  for (const char* pszName : apszOwnNames) {
    std::string prefix = std::string(pszName) + "=";
    std::string entry = pszName;  // removed unless set
    for (const std::string& s : set)
      if (s.compare(0, prefix.size(), prefix) == 0) entry = s;
    env.push_back(entry);
  }
  return env;
}

static std::string DefNumber(LONG i) { return "#" + std::to_string(i + 1); }

// Starts the program for one failure; the lock is held, so that its end, however soon it
// comes, finds it among the alerts.
static void StartAlert(const QUEUED& q) {
  char szCommand[CCH_ONFAILURE];
  DosEnterCritSec();
  snprintf(szCommand, sizeof szCommand, "%s", szOnFailure);
  DosExitCritSec();
  std::string program, params;
  if (!SplitOnFailure(szCommand, &program, &params)) return;
  for (const ALERT& a : aAlerts) {
    if (a.ulSerial == q.ulSerial) {
      RunLogWrite(DefNumber(q.iDef).c_str(), "OnFailure nicht gestartet: läuft noch pid=" + std::to_string(a.happ));
      return;
    }
  }
  std::string block;
  for (const std::string& e : q.env) block += e + '\0';
  block += '\0';
  std::string strParams = params.empty() ? "" : " " + params;
  PROGDETAILS details;
  memset(&details, 0, sizeof details);
  details.Length = sizeof details;
  details.progt.progc = PROG_DEFAULT;
  details.progt.fbVisible = SHE_VISIBLE;
  details.pszTitle = const_cast<PSZ>("Kelvrin OnFailure");
  details.pszExecutable = const_cast<PSZ>(program.c_str());
  details.pszParameters = const_cast<PSZ>("");
  details.pszStartupDir = const_cast<PSZ>("");
  details.pszEnvironment = &block[0];
  HAPP happ = WinStartApp(0, &details, strParams.c_str(), NULL, 0);
  if (!happ) {
    RunLogWrite(DefNumber(q.iDef).c_str(), "OnFailure Startfehler prog=" + QuoteLogText(program.c_str()));
    return;
  }
  aAlerts.push_back({happ, q.ulSerial, q.iDef});
  RunLogWrite(DefNumber(q.iDef).c_str(), "OnFailure gestartet pid=" + std::to_string(happ) +
                                             " prog=" + QuoteLogText(program.c_str()));
}

static void AlertThread(void) {
  std::unique_lock<std::mutex> lock(mtxAlerts);
  for (;;) {
    cvAlerts.wait(lock, [] { return !qFailures.empty(); });
    QUEUED q = std::move(qFailures.front());
    qFailures.pop_front();
    StartAlert(q);
  }
}

void OnFailureReport(const FAILURE* pf) {
  DosEnterCritSec();
  BOOL fSet = szOnFailure[0] != 0;
  DosExitCritSec();
  if (!fSet) return;
  QUEUED q = {pf->iDef, pf->ulSerial, FailureEnvironment(pf)};
  std::lock_guard<std::mutex> lock(mtxAlerts);
  if (qFailures.size() >= MAX_QUEUED_FAILURES) return;
  if (!fThreadStarted) {
    try {
      std::thread(AlertThread).detach();
    } catch (const std::exception&) {
      return;
    }
    fThreadStarted = TRUE;
  }
  qFailures.push_back(std::move(q));
  cvAlerts.notify_all();
}

BOOL OnFailureEnded(HAPP happ, LONG lExitCode, LONG lSignal) {
  LONG iDef = -1;
  {
    std::lock_guard<std::mutex> lock(mtxAlerts);
    size_t k = 0;
    while (k < aAlerts.size() && aAlerts[k].happ != happ) k++;
    if (k == aAlerts.size()) return FALSE;
    iDef = aAlerts[k].iDef;
    aAlerts.erase(aAlerts.begin() + k);
  }
  RunLogWrite(DefNumber(iDef).c_str(), "OnFailure beendet pid=" + std::to_string(happ) + " " +
                                           (lSignal ? "signal=" + SignalName(lSignal) : "code=" + std::to_string(lExitCode)));
  return TRUE;
}
