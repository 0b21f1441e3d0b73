// The run log: line formats, quoting and time stamps, and the thread that appends the lines
// to kelvrin.log and rotates it by size to kelvrin.log.1 .. .3.
#include "watch/runlog.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "watch/runs.h"

#define MAX_QUEUED_LINES 4096

// Shared between the writers of lines (watcher, main thread, reaper) and the log thread.
// Never destroyed: the thread may still wait on them while the process exits.
static std::mutex& mtxLog = *new std::mutex;
static std::condition_variable& cvLog = *new std::condition_variable;
static std::deque<std::string>& qLines = *new std::deque<std::string>;
static std::string& strLogPath = *new std::string;
static BOOL fThreadStarted = FALSE;
static BOOL fWriting = FALSE;  // the thread holds lines it took from the queue
static BOOL fWarned = FALSE;   // the one warning for this log has been given
static char szWarning[PATH_MAX + 256];

long long NowMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

std::string IsoLocalTime(long long llMs) {
  time_t t = (time_t)(llMs / 1000);
  struct tm tm;
  char sz[64];
  if (!localtime_r(&t, &tm)) return "?";
  size_t n = strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%S", &tm);
  long lOffset = tm.tm_gmtoff / 60;
  char chSign = lOffset < 0 ? '-' : '+';
  if (lOffset < 0) lOffset = -lOffset;
  snprintf(sz + n, sizeof sz - n, "%c%02ld:%02ld", chSign, lOffset / 60, lOffset % 60);
  return sz;
}

std::string SignalName(LONG lSignal) {
  const char* psz = sigabbrev_np((int)lSignal);
  char sz[32];
  if (psz) snprintf(sz, sizeof sz, "SIG%s", psz);
  else snprintf(sz, sizeof sz, "SIG%ld", (long)lSignal);
  return sz;
}

std::string QuoteLogText(const char* psz) {
  std::string s = "\"";
  for (const unsigned char* p = (const unsigned char*)psz; p && *p; p++) {
    switch (*p) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (*p < 0x20 || *p == 0x7F) {
          char sz[8];
          snprintf(sz, sizeof sz, "\\x%02X", *p);
          s += sz;
        } else {
          s += (char)*p;
        }
    }
  }
  return s + "\"";
}

// Said once per log: on stderr, where a terminal, a script or the journal sees it, and to
// the main dialog, which shows it as the window shows its warnings.
static void WarnOnce(const std::string& strPath, int iErrno) {
  {
    std::lock_guard<std::mutex> lock(mtxLog);
    if (fWarned) return;
    fWarned = TRUE;
  }
  snprintf(szWarning, sizeof szWarning,
           "Das Protokoll %s kann nicht geschrieben werden (%s). Kelvrin arbeitet ohne Protokoll weiter.",
           strPath.c_str(), strerror(iErrno));
  // As kelvrind writes its message boxes: "kelvrind: Warnung: ...".
  fprintf(stderr, "%s: Warnung: %s\n", program_invocation_short_name, szWarning);
  if (hwndMainDlg) WinPostMsg(hwndMainDlg, UM_LOGWARNING, MPFROMP(szWarning), 0);
}

static void Rotate(const std::string& strPath) {
  for (int n = RUNLOG_GENERATIONS - 1; n >= 1; n--)
    rename((strPath + "." + std::to_string(n)).c_str(), (strPath + "." + std::to_string(n + 1)).c_str());
  rename(strPath.c_str(), (strPath + ".1").c_str());
}

static int OpenLog(const std::string& strPath) {
  // O_NONBLOCK: a FIFO put in the log's place never holds the thread.
  return open(strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
}

// Appends the lines, rotating first whenever a line would take the file past the size.
static void WriteLines(const std::string& strPath, const std::deque<std::string>& lines) {
  ULONG cbMax = ulLogSize;
  if (!cbMax || strPath.empty()) return;
  int fd = OpenLog(strPath);
  if (fd < 0) {
    WarnOnce(strPath, errno);
    return;
  }
  for (const std::string& line : lines) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        (unsigned long long)st.st_size + line.size() > cbMax) {
      close(fd);
      Rotate(strPath);
      fd = OpenLog(strPath);
      if (fd < 0) {
        WarnOnce(strPath, errno);
        return;
      }
    }
    ssize_t cb = write(fd, line.data(), line.size());
    if (cb != (ssize_t)line.size()) {
      WarnOnce(strPath, cb < 0 ? errno : ENOSPC);
      break;
    }
  }
  close(fd);
}

static void LogThread(void) {
  std::deque<std::string> lines;
  std::string strPath;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mtxLog);
      fWriting = FALSE;
      cvLog.notify_all();
      cvLog.wait(lock, [] { return !qLines.empty(); });
      lines.swap(qLines);
      strPath = strLogPath;
      fWriting = TRUE;
    }
    WriteLines(strPath, lines);
    lines.clear();
  }
}

void RunLogOpen(const char* pszDir) {
  std::string strDir = pszDir ? pszDir : "";
  if (strDir.empty() || strDir[0] != '/') {
    char szCwd[PATH_MAX];
    if (!getcwd(szCwd, sizeof szCwd)) return;
    strDir = strDir.empty() ? std::string(szCwd) : std::string(szCwd) + "/" + strDir;
  }
  if (strDir.size() > 1 && strDir.back() == '/') strDir.pop_back();
  std::lock_guard<std::mutex> lock(mtxLog);
  strLogPath = strDir + (strDir == "/" ? "" : "/") + RUNLOG_NAME;
  fWarned = FALSE;
}

std::string RunLogPath(void) {
  std::lock_guard<std::mutex> lock(mtxLog);
  return strLogPath;
}

BOOL RunLogFlush(ULONG ulTimeoutMs) {
  std::unique_lock<std::mutex> lock(mtxLog);
  return cvLog.wait_for(lock, std::chrono::milliseconds(ulTimeoutMs), [] { return qLines.empty() && !fWriting; });
}

std::string RunLogWrite(const char* pszDef, const std::string& strText) {
  std::string line = IsoLocalTime(NowMs()) + " " + pszDef + " " + strText;
  if (!ulLogSize || RunLogPath().empty()) return line;
  std::lock_guard<std::mutex> lock(mtxLog);
  if (strLogPath.empty()) return line;
  if (qLines.size() >= MAX_QUEUED_LINES) return line;  // the disk hangs: the lines are lost, the passes go on
  if (!fThreadStarted) {
    try {
      std::thread(LogThread).detach();
    } catch (const std::exception&) {
      return line;
    }
    fThreadStarted = TRUE;
  }
  qLines.push_back(line + "\n");
  cvLog.notify_all();
  return line;
}

void (*pfnRunEvent)(const RUNEVENT* pev) = NULL;

static std::string DefNumber(LONG i) { return i >= 0 ? "#" + std::to_string(i + 1) : "-"; }

// The event goes to whoever passes it on, then into the log.
static std::string WriteEvent(RUNEVENT* pev, const std::string& strText) {
  if (pfnRunEvent) {
    std::string msg = DefNumber(pev->iDef) + " " + strText;
    pev->pszMessage = msg.c_str();
    pfnRunEvent(pev);
  }
  return RunLogWrite(DefNumber(pev->iDef).c_str(), strText);
}

// The configured semaphore and program of definition i, as the log shows them.
static BOOL DefTexts(LONG i, std::string* pstr, std::string* pstrSem, std::string* pstrProg) {
  DosEnterCritSec();
  BOOL fOk = i >= 0 && i < cSemDefs && apSemDef[i];
  if (fOk) {
    pstrSem->assign(apSemDef[i]->szSemFile, strnlen(apSemDef[i]->szSemFile, sizeof apSemDef[i]->szSemFile));
    pstrProg->assign(apSemDef[i]->szProgram, strnlen(apSemDef[i]->szProgram, sizeof apSemDef[i]->szProgram));
  }
  DosExitCritSec();
  if (fOk) *pstr = "sem=" + QuoteLogText(pstrSem->c_str()) + " prog=" + QuoteLogText(pstrProg->c_str());
  return fOk;
}

std::string RunLogFired(LONG i) {
  std::string str, sem, prog;
  if (!DefTexts(i, &str, &sem, &prog)) return "";
  RUNEVENT ev = {NULL, 6, i, sem.c_str(), prog.c_str(), 0, FALSE, 0, 0};
  return WriteEvent(&ev, "ausgelöst " + str);
}

std::string RunLogStarted(LONG i, ULONG ulPid) {
  std::string str, sem, prog;
  if (!DefTexts(i, &str, &sem, &prog)) return "";
  RUNEVENT ev = {NULL, 6, i, sem.c_str(), prog.c_str(), ulPid, FALSE, 0, 0};
  return WriteEvent(&ev, "gestartet pid=" + std::to_string(ulPid) + " " + str);
}

std::string RunLogStartError(LONG i, const char* pszError) {
  std::string str, sem, prog;
  if (!DefTexts(i, &str, &sem, &prog)) return "";
  RUNEVENT ev = {NULL, 3, i, sem.c_str(), prog.c_str(), 0, FALSE, 0, 0};
  return WriteEvent(&ev, "Startfehler " + str + " fehler=" + QuoteLogText(pszError));
}

std::string RunLogEnded(LONG i, const char* pszSemFile, const char* pszProgram, ULONG ulPid, LONG lExitCode,
                        LONG lSignal, ULONG ulDurationMs) {
  char szDuration[32];
  snprintf(szDuration, sizeof szDuration, "%lu.%03lus", (unsigned long)(ulDurationMs / 1000),
           (unsigned long)(ulDurationMs % 1000));
  std::string str = "beendet pid=" + std::to_string(ulPid) + " ";
  str += lSignal ? "signal=" + SignalName(lSignal) : "code=" + std::to_string(lExitCode);
  str += std::string(" laufzeit=") + szDuration + " sem=" + QuoteLogText(pszSemFile) + " prog=" + QuoteLogText(pszProgram);
  RUNEVENT ev = {NULL, lSignal || lExitCode ? 4 : 6, i, pszSemFile, pszProgram, ulPid, !lSignal, lExitCode, lSignal};
  return WriteEvent(&ev, str);
}

// The last cLines lines of one file, with what is still missing taken from its
// predecessors.
static void TailOf(const std::string& strPath, ULONG cLines, int iGeneration, std::string* pstrOut) {
  FILE* f = fopen(strPath.c_str(), "rb");
  if (!f) return;
  std::string strAll;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    strAll.append(buf, n);
    // Only the end matters; a large log is not kept whole.
    if (strAll.size() > 8 * 1024 * 1024) strAll.erase(0, strAll.size() - 4 * 1024 * 1024);
  }
  fclose(f);
  if (!strAll.empty() && strAll.back() != '\n') strAll += '\n';
  // pos walks back from the end, one line start at a time.
  size_t pos = strAll.size();
  ULONG cFound = 0;
  while (pos > 0 && cFound < cLines) {
    size_t nl = pos >= 2 ? strAll.rfind('\n', pos - 2) : std::string::npos;
    pos = nl == std::string::npos ? 0 : nl + 1;
    cFound++;
  }
  if (cFound < cLines && iGeneration < RUNLOG_GENERATIONS) {
    std::string base = iGeneration == 0 ? strPath : strPath.substr(0, strPath.rfind('.'));
    TailOf(base + "." + std::to_string(iGeneration + 1), cLines - cFound, iGeneration + 1, pstrOut);
  }
  pstrOut->append(strAll, pos, std::string::npos);
}

std::string RunLogTail(const std::string& strPath, ULONG cLines) {
  std::string str;
  if (cLines > 0) TailOf(strPath, cLines, 0, &str);
  return str;
}
