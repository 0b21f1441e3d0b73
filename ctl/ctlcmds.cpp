// The control commands: status, list, add, change, remove, pause, resume, test, activate,
// idle, notify and claim, applied to the tables as the matching menu commands apply them.
#include "ctl/ctlcmds.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "defs/lastrun.h"
#include "defs/semcheck.h"
#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "sys/steady.h"
#include "watch/claim.h"
#include "watch/failed.h"
#include "watch/pattern.h"
#include "watch/metrics.h"
#include "watch/notify.h"
#include "watch/onfailure.h"
#include "watch/runlog.h"
#include "watch/runs.h"
#include "watch/shares.h"

#define CTLF_INSTANCE 0x0001  // acts on the running watcher: nothing to do without one
#define CTLF_READONLY 0x0002  // only reads: changes neither the definitions nor the instance

typedef struct _CTLCMD {
  const char* pszName;
  void (*pfn)(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL* pfChanged);
  ULONG fl;
} CTLCMD;

static const char szEditingMsg[] =
    "Im Kelvrin-Fenster wird gerade eine Semaphoredefinition bearbeitet; bitte später erneut versuchen.";

static const char* const apszWindowModes[] = {"auto", "window", "fullscreen"};

static void Refuse(CtlMessage* reply, const char* pszResult, const std::string& text) {
  reply->clear();
  reply->emplace_back("result", pszResult);
  reply->emplace_back("message", text);
}

static void Ok(CtlMessage* reply) {
  reply->clear();
  reply->emplace_back("result", "ok");
}

static void Refresh(const CTLFRONTEND* pfe, ULONG fl, LONG i) {
  if (pfe && pfe->pfnRefresh) pfe->pfnRefresh(fl, i);
}

// A whole decimal number within lMin..lMax; FALSE for anything else.
static BOOL ParseNumber(const std::string* ps, long lMin, long lMax, long* pl) {
  if (!ps || ps->empty() || ps->size() > 9) return FALSE;
  for (char c : *ps)
    if (c < '0' || c > '9') return FALSE;
  long l = strtol(ps->c_str(), nullptr, 10);
  if (l < lMin || l > lMax) return FALSE;
  *pl = l;
  return TRUE;
}

// The 0-based index of an existing definition from the 1-based "index" field.
static BOOL DefinitionIndex(const CtlMessage& req, CtlMessage* reply, LONG* pi) {
  long l;
  if (!ParseNumber(FindCtlField(req, "index"), 1, 999999, &l)) {
    Refuse(reply, "usage", "Die Nummer der Semaphoredefinition fehlt oder ist keine Zahl.");
    return FALSE;
  }
  if (l > cSemDefs) {
    char szMsg[96];
    snprintf(szMsg, sizeof szMsg, "Semaphore #%ld ist nicht definiert (%d Definitionen).", l, (int)cSemDefs);
    Refuse(reply, "refused", szMsg);
    return FALSE;
  }
  *pi = (LONG)(l - 1);
  return TRUE;
}

static void CmdStatus(const CtlMessage&, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL*) {
  char szStatus[512] = "";
  Ok(reply);
  reply->emplace_back("running", pfe ? "1" : "0");
  if (pfe) {
    if (pfe->pfnQueryStatus) pfe->pfnQueryStatus(szStatus, sizeof szStatus);
    reply->emplace_back("pid", std::to_string(getpid()));
    reply->emplace_back("program", pfe->pszName ? pfe->pszName : "kelvrin");
    reply->emplace_back("status", szStatus);
    reply->emplace_back("paused", fPaused ? "1" : "0");
    reply->emplace_back("notify", fNotify ? "1" : "0");
    reply->emplace_back("claim", fClaimSemFiles ? "1" : "0");
  }
  reply->emplace_back("idle", std::to_string((unsigned long)ulIdleSeconds));
  reply->emplace_back("definitions", std::to_string((long)cSemDefs));
  if (pfe) {
    long long llDue = llNextPassMs;
    std::string next;
    if (!fPaused && fWatcherIdle && llDue > 0) {
      long long llLeft = llDue - SteadyMs();
      next = std::to_string(llLeft <= 0 ? 0 : (llLeft + 999) / 1000);
    }
    reply->emplace_back("next_pass", next);
    // Folders on shares that do not answer: one pair each, oldest first.
    for (const SHAREFAULT& fault : SharesNotAnswering()) {
      reply->emplace_back("unreachable_folder", fault.strFolder);
      reply->emplace_back("unreachable_since", IsoLocalTime((long long)fault.tSince * 1000));
    }
  }
}

static void CmdList(const CtlMessage&, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL*) {
  char szTime[16];
  Ok(reply);
  for (LONG i = 0; i < cSemDefs; i++) {
    SEMDEF def;
    // The watcher stamps count and time under this lock.
    DosEnterCritSec();
    memcpy(&def, apSemDef[i], sizeof def);
    DosExitCritSec();
    def.szSemFile[sizeof def.szSemFile - 1] = 0;
    def.szProgram[sizeof def.szProgram - 1] = 0;
    def.szWorkDir[sizeof def.szWorkDir - 1] = 0;
    def.szParams[sizeof def.szParams - 1] = 0;
    snprintf(szTime, sizeof szTime, "%02u:%02u:%02u", def.timeLast.hours, def.timeLast.minutes,
             def.timeLast.seconds);
    reply->emplace_back("index", std::to_string(i + 1));
    reply->emplace_back("semaphore", def.szSemFile);
    reply->emplace_back("program", def.szProgram);
    reply->emplace_back("params", def.szParams);
    reply->emplace_back("workdir", def.szWorkDir);
    reply->emplace_back("autodelete", def.fAutoDelete ? "1" : "0");
    reply->emplace_back("wait", def.fWaitForEnd ? "1" : "0");
    reply->emplace_back("minimized", def.fMinimized ? "1" : "0");
    reply->emplace_back("window_mode", def.ulWindowMode < 3 ? apszWindowModes[def.ulWindowMode] : "auto");
    reply->emplace_back("prog_type", ProgTypeName(def.progType));
    reply->emplace_back("count", std::to_string((unsigned long)def.cActivations));
    reply->emplace_back("last", szTime);
    SEMLIMITS lim;
    QuerySemLimits(i, &lim);
    reply->emplace_back("timeout", std::to_string((unsigned long)lim.ulTimeout));
    reply->emplace_back("max_running", std::to_string((unsigned long)lim.ulMaxRunning));
    DosEnterCritSec();
    BOOL fPattern = apSemDefExp[i] && IsSemPattern(apSemDefExp[i]->szSemFile);
    DosExitCritSec();
    reply->emplace_back("pattern", fPattern ? "1" : "0");
    // Only a running instance knows the last file; empty means none (yet).
    LASTRUN lrFile;
    if (!pfe || !QueryLastRun(i, &lrFile)) memset(&lrFile, 0, sizeof lrFile);
    lrFile.szLastFile[sizeof lrFile.szLastFile - 1] = 0;
    reply->emplace_back("last_file", lrFile.szLastFile);
    reply->emplace_back("failed", std::to_string((unsigned long)CountFailedFiles(i)));
    // Only a running instance knows the last runs; empty means none (yet). The last run
    // is the last start: after a start error it has no end.
    LASTRUN lr;
    if (!pfe || !QueryLastRun(i, &lr)) memset(&lr, 0, sizeof lr);
    BOOL fEnded = lr.fEnded && !lr.fStartError;
    reply->emplace_back("last_timeout", fEnded && lr.fTimedOut ? "1" : "0");
    reply->emplace_back("last_exit", fEnded && !lr.lSignal ? std::to_string((long)lr.lExitCode) : "");
    reply->emplace_back("last_signal", fEnded && lr.lSignal ? SignalName(lr.lSignal) : "");
    reply->emplace_back("last_start_error", lr.fStartError ? "1" : "0");
    reply->emplace_back("last_start", lr.llStartMs ? IsoLocalTime(lr.llStartMs) : "");
    reply->emplace_back("last_duration_ms", fEnded ? std::to_string((unsigned long)lr.ulDurationMs) : "");
    reply->emplace_back("running_programs", std::to_string((unsigned long)lr.cRunning));
  }
}

// A flag field: "0" or "1", absent keeps *pul.
static BOOL FlagField(const CtlMessage& req, const char* key, ULONG* pul, CtlMessage* reply) {
  const std::string* ps = FindCtlField(req, key);
  if (!ps) return TRUE;
  if (*ps != "0" && *ps != "1") {
    Refuse(reply, "usage", std::string("Ungültiger Wert für ") + key + ".");
    return FALSE;
  }
  *pul = *ps == "1";
  return TRUE;
}

// add and change: the settings dialog's checks, in its order, with the question about the
// program answered by "force"; an expansion that does not fit is refused here, where no
// warning could be read in time.
static void EditDefinition(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL* pfChanged,
                           BOOL fAdd) {
  std::string sem, program, workdir, params;
  SEMOPTIONS opts = {1, 1, 0, 0, {0, 0}};
  std::string timeout = "0", maxRunning = "0";
  char szMsg[1024];
  ULONG flAppType = 0, flTooLong = 0;
  LONG i = -1;

  if (fEditingSemDefs) {
    Refuse(reply, "refused", szEditingMsg);
    return;
  }
  if (!fAdd) {
    if (!DefinitionIndex(req, reply, &i)) return;
    PSEMDEF p = apSemDef[i];
    sem.assign(p->szSemFile, strnlen(p->szSemFile, sizeof p->szSemFile));
    program.assign(p->szProgram, strnlen(p->szProgram, sizeof p->szProgram));
    workdir.assign(p->szWorkDir, strnlen(p->szWorkDir, sizeof p->szWorkDir));
    params.assign(p->szParams, strnlen(p->szParams, sizeof p->szParams));
    opts.fAutoDelete = p->fAutoDelete;
    opts.fWaitForEnd = p->fWaitForEnd;
    opts.fMinimized = p->fMinimized;
    opts.ulWindowMode = p->ulWindowMode;
    QuerySemLimits(i, &opts.limits);
    timeout = std::to_string((unsigned long)opts.limits.ulTimeout);
    maxRunning = std::to_string((unsigned long)opts.limits.ulMaxRunning);
  }
  if (const std::string* ps = FindCtlField(req, "sem")) sem = *ps;
  if (const std::string* ps = FindCtlField(req, "program")) program = *ps;
  if (const std::string* ps = FindCtlField(req, "workdir")) workdir = *ps;
  if (const std::string* ps = FindCtlField(req, "params")) params = *ps;
  if (const std::string* ps = FindCtlField(req, "timeout")) timeout = *ps;
  if (const std::string* ps = FindCtlField(req, "max_running")) maxRunning = *ps;
  if (!FlagField(req, "autodelete", &opts.fAutoDelete, reply) || !FlagField(req, "wait", &opts.fWaitForEnd, reply) ||
      !FlagField(req, "minimized", &opts.fMinimized, reply))
    return;
  if (const std::string* ps = FindCtlField(req, "window")) {
    ULONG k = 0;
    while (k < 3 && *ps != apszWindowModes[k]) k++;
    if (k == 3) {
      Refuse(reply, "usage", "Fenstermodus muss auto, window oder fullscreen sein.");
      return;
    }
    opts.ulWindowMode = k;
  }
  const std::string* psForce = FindCtlField(req, "force");
  BOOL fForce = psForce && *psForce == "1";
  // A NUL inside a text would cut it where the profile stores it.
  for (const std::string* ps : {&sem, &program, &workdir, &params, &timeout, &maxRunning}) {
    if (ps->find('\0') != std::string::npos) {
      Refuse(reply, "usage", "Ein Text enthält ein Nullzeichen.");
      return;
    }
  }

  if (CheckSemDefTexts(sem.c_str(), program.c_str(), workdir.c_str(), params.c_str(), szMsg, sizeof szMsg)) {
    Refuse(reply, "refused", szMsg);
    return;
  }
  if (CheckSemDefLimits(timeout.c_str(), maxRunning.c_str(), &opts.limits, szMsg, sizeof szMsg)) {
    Refuse(reply, "refused", szMsg);
    return;
  }
  if (fAdd && !CheckSemDefRoom(szMsg, sizeof szMsg)) {
    Refuse(reply, "refused", szMsg);
    return;
  }
  if (!CheckSemDefProgram(program.c_str(), &flAppType, szMsg, sizeof szMsg) && !fForce) {
    // The dialog's question without its second line: here --force is the answer "Ja".
    std::string text = szMsg;
    size_t nl = text.find('\n');
    if (nl != std::string::npos) text.erase(nl);
    Refuse(reply, "refused", text + " (--force legt die Definition trotzdem an)");
    return;
  }
  ULONG flExp = QuerySemDefExpansion(sem.c_str(), program.c_str(), workdir.c_str(), params.c_str());
  if (flExp) {
    const std::string& text = (flExp & EXPF_SEMFILE)   ? sem
                              : (flExp & EXPF_PROGRAM) ? program
                              : (flExp & EXPF_WORKDIR) ? workdir
                                                       : params;
    Refuse(reply, "refused",
           "Der Text \"" + text + "\" ist nach dem Einsetzen der Umgebungsvariablen zu lang für sein Feld.");
    return;
  }
  if (!StoreSemDef(&i, sem.c_str(), program.c_str(), workdir.c_str(), params.c_str(), &opts, flAppType,
                   &flTooLong)) {
    Refuse(reply, "refused", "Nicht genügend Speicher für eine weitere Semaphoredefinition.");
    return;
  }
  *pfChanged = TRUE;
  // The instant wake watches the new set of folders at once, not after the next pass.
  if (pfe) NotifyDefsChanged();
  Refresh(pfe, fAdd ? CTLR_LIST : CTLR_ROW, i);
  Ok(reply);
  reply->emplace_back("index", std::to_string(i + 1));
}

static void CmdAdd(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL* pfChanged) {
  EditDefinition(req, reply, pfe, pfChanged, TRUE);
}

static void CmdChange(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL* pfChanged) {
  EditDefinition(req, reply, pfe, pfChanged, FALSE);
}

static void CmdRemove(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL* pfChanged) {
  LONG i;
  if (fEditingSemDefs) {
    Refuse(reply, "refused", szEditingMsg);
    return;
  }
  if (!DefinitionIndex(req, reply, &i)) return;
  // As the menu's deletion: never while a pass runs, which may wait for this program.
  if (!fWatcherIdle) {
    Refuse(reply, "refused", szDeleteBusyMsg);
    return;
  }
  RemoveSemDef((int)i);
  *pfChanged = TRUE;
  if (pfe) NotifyDefsChanged();
  Refresh(pfe, CTLR_LIST, -1);
  Ok(reply);
}

static void SetPaused(CtlMessage* reply, const CTLFRONTEND* pfe, BOOL fPause) {
  fPaused = fPause;
  MetricsChanged();
  Refresh(pfe, CTLR_PAUSE, -1);
  Ok(reply);
}

static void CmdPause(const CtlMessage&, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL*) {
  SetPaused(reply, pfe, TRUE);
}

static void CmdResume(const CtlMessage&, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL*) {
  SetPaused(reply, pfe, FALSE);
}

static void CmdTest(const CtlMessage&, CtlMessage* reply, const CTLFRONTEND*, BOOL*) {
  DosPostEventSem(hevWakeup);
  Ok(reply);
}

static void CmdActivate(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL*) {
  LONG i;
  if (!DefinitionIndex(req, reply, &i)) return;
  if (!CreateSemFile(i)) {
    Refuse(reply, "refused", PatternActivateRefusal((int)i));
    return;
  }
  if (!pfe) {
    Refuse(reply, "notrunning", "Kelvrin läuft in diesem Verzeichnis nicht; die Semaphore-Datei wurde angelegt.");
    return;
  }
  DosPostEventSem(hevWakeup);
  Ok(reply);
}

static void CmdIdle(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL* pfChanged) {
  long l;
  if (!ParseNumber(FindCtlField(req, "seconds"), 0, 5999, &l)) {
    Refuse(reply, "usage", "Die Leerlaufzeit muss eine Zahl von 0 bis 5999 Sekunden sein.");
    return;
  }
  ulIdleSeconds = (ULONG)l;
  *pfChanged = TRUE;
  Refresh(pfe, CTLR_IDLE, -1);
  // As the idle time dialog: the watcher starts its wait anew with the new time.
  if (pfe) DosPostEventSem(hevWakeup);
  Ok(reply);
}

// The "on" field of notify and claim.
static BOOL OnOffField(const CtlMessage& req, CtlMessage* reply, BOOL* pfOn) {
  const std::string* ps = FindCtlField(req, "on");
  if (!ps || (*ps != "0" && *ps != "1")) {
    Refuse(reply, "usage", "Erwartet wird on oder off.");
    return FALSE;
  }
  *pfOn = *ps == "1";
  return TRUE;
}

// As the idle time dialog's check box: the instance arms its watches at once; the profile
// takes the setting with its next save (on the profile without an instance: now).
static void CmdNotify(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL* pfChanged) {
  BOOL fOn;
  if (!OnOffField(req, reply, &fOn)) return;
  if (pfe) NotifyEnable(fOn);
  else fNotify = fOn;
  *pfChanged = TRUE;
  Ok(reply);
}

// Switched on, the reply names every definition that is served without a claim ("note").
static void CmdClaim(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND*, BOOL* pfChanged) {
  BOOL fOn;
  char szNote[512];
  if (!OnOffField(req, reply, &fOn)) return;
  fClaimSemFiles = fOn;
  *pfChanged = TRUE;
  Ok(reply);
  for (LONG i = 0; fOn && i < cSemDefs; i++) {
    if (ClaimNote(i, szNote, sizeof szNote)) reply->emplace_back("note", szNote);
  }
}

// The metrics text of the instance, or of the profile (counts only) when none runs.
static void CmdMetrics(const CtlMessage&, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL*) {
  Ok(reply);
  reply->emplace_back("text", FormatMetrics(pfe != nullptr, pfe ? (pfe->pszName ? pfe->pszName : "kelvrin") : "kelvrinctl"));
}

// Shows the OnFailure program, or sets it ("set", empty for none). A program that cannot
// be run is refused unless "force" is given, as for a definition.
// Whether the program may be run, looked at with its folder's bound (watch/shares.h).
typedef struct _EXECLOOK {
  char szPath[4096];
  int err;
} EXECLOOK;

static int ExecLookJob(void* pv) {
  EXECLOOK* p = static_cast<EXECLOOK*>(pv);
  p->err = access(p->szPath, X_OK) == 0 ? 0 : errno;
  return 0;
}

static BOOL IsExecutable(const std::string& strProgram) {
  EXECLOOK look;
  if (strProgram.size() >= sizeof look.szPath) return FALSE;
  memcpy(look.szPath, strProgram.c_str(), strProgram.size() + 1);
  look.err = ENOENT;
  return ShareCall(look.szPath, ExecLookJob, &look, sizeof look, NULL) == SHARE_OK && look.err == 0;
}

static void CmdOnFailure(const CtlMessage& req, CtlMessage* reply, const CTLFRONTEND*, BOOL* pfChanged) {
  const std::string* psSet = FindCtlField(req, "set");
  if (psSet) {
    std::string program, params;
    const std::string* psForce = FindCtlField(req, "force");
    if (psSet->size() >= CCH_ONFAILURE) {
      Refuse(reply, "refused", "Der OnFailure-Befehl ist zu lang (höchstens " + std::to_string(CCH_ONFAILURE - 1) + " Bytes).");
      return;
    }
    for (char c : *psSet) {
      if ((unsigned char)c < 0x20 || c == 0x7F) {
        Refuse(reply, "usage", "Der OnFailure-Befehl enthält ein Steuerzeichen.");
        return;
      }
    }
    if (!psSet->empty() && !SplitOnFailure(psSet->c_str(), &program, &params)) {
      Refuse(reply, "usage", "Im OnFailure-Befehl fehlt das Programm.");
      return;
    }
    if (!psSet->empty() && !IsExecutable(program) && !(psForce && *psForce == "1")) {
      Refuse(reply, "refused", "Programmdatei \"" + program +
                                   "\" wurde nicht gefunden, oder ist nicht ausführbar. (--force setzt ihn trotzdem)");
      return;
    }
    DosEnterCritSec();
    snprintf(szOnFailure, sizeof szOnFailure, "%s", psSet->c_str());
    DosExitCritSec();
    *pfChanged = TRUE;
  }
  Ok(reply);
  DosEnterCritSec();
  std::string current = szOnFailure;
  DosExitCritSec();
  reply->emplace_back("onfailure", current);
}

// One line per command; the run log and the claim files are read by kelvrinctl itself.
static const CTLCMD aCommands[] = {
    {"status", CmdStatus, CTLF_READONLY},
    {"list", CmdList, CTLF_READONLY},
    {"add", CmdAdd, 0},
    {"change", CmdChange, 0},
    {"remove", CmdRemove, 0},
    {"pause", CmdPause, CTLF_INSTANCE},
    {"resume", CmdResume, CTLF_INSTANCE},
    {"test", CmdTest, CTLF_INSTANCE},
    {"activate", CmdActivate, 0},
    {"idle", CmdIdle, 0},
    {"notify", CmdNotify, 0},
    {"claim", CmdClaim, 0},
    {"metrics", CmdMetrics, CTLF_READONLY},
    {"onfailure", CmdOnFailure, 0},
};

static const CTLCMD* FindCommand(const char* psz) {
  for (const CTLCMD& cmd : aCommands) {
    if (strcmp(cmd.pszName, psz) == 0) return &cmd;
  }
  return nullptr;
}

BOOL IsControlCommand(const char* pszCommand) { return FindCommand(pszCommand) != nullptr; }

BOOL ControlCommandIsReadOnly(const char* pszCommand) {
  const CTLCMD* pcmd = FindCommand(pszCommand);
  return pcmd && (pcmd->fl & CTLF_READONLY);
}

BOOL ControlCommandNeedsInstance(const char* pszCommand) {
  const CTLCMD* pcmd = FindCommand(pszCommand);
  return pcmd && (pcmd->fl & CTLF_INSTANCE);
}

void ExecuteControlRequest(const CtlMessage& request, CtlMessage* reply, const CTLFRONTEND* pfe, BOOL* pfChanged) {
  *pfChanged = FALSE;
  const std::string* psCommand = request.empty() || request[0].first != "command" ? nullptr : &request[0].second;
  const CTLCMD* pcmd = psCommand ? FindCommand(psCommand->c_str()) : nullptr;
  if (!pcmd) {
    Refuse(reply, "usage", "Unbekannter Befehl.");
    return;
  }
  if ((pcmd->fl & CTLF_INSTANCE) && !pfe) {
    Refuse(reply, "notrunning", "Kelvrin läuft in diesem Verzeichnis nicht.");
    return;
  }
  pcmd->pfn(request, reply, pfe, pfChanged);
}
