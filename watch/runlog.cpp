// The run log: line formats, quoting and time stamps, and the thread that appends the lines
// to kelvrin.log and rotates it by size to kelvrin.log.1 .. .3.
#include "watch/runlog.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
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
// The log's folder as it was opened: the log is written there even when the folder's path
// comes to name another one (deleted and made anew), never into that other one.
static int fdLogDir = -1;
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

// The length of the UTF-8 sequence at p (at most cb bytes), 0 when it is none: overlong
// forms, surrogates and code points beyond U+10FFFF are no UTF-8. *pcp gets the code point.
static size_t Utf8Sequence(const unsigned char* p, size_t cb, unsigned* pcp) {
  unsigned c = p[0];
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (!n || n > cb) return 0;
  unsigned cp = c & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; k++) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  *pcp = cp;
  return n;
}

// Characters that would break a line or turn text around on a terminal or in an editor:
// C1 controls, the line and paragraph separators, and the bidirectional controls.
bool IsUnsafeCodePoint(unsigned cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

std::string EscapeText(const char* psz, size_t cb, unsigned flEscape) {
  std::string s;
  const unsigned char* p = (const unsigned char*)psz;
  for (size_t i = 0; p && i < cb;) {
    unsigned char c = p[i];
    char sz[12];
    if (c == '"' && (flEscape & ESC_QUOTE)) {
      s += "\\\"";
    } else if (c == '\\' && (flEscape & ESC_BACKSLASH)) {
      s += "\\\\";
    } else if (c == '\n') {
      s += "\\n";
    } else if (c == '\r') {
      s += "\\r";
    } else if (c == '\t') {
      s += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      snprintf(sz, sizeof sz, "\\x%02X", c);
      s += sz;
    } else if (c < 0x80) {
      s += (char)c;
    } else {
      unsigned cp = 0;
      size_t n = Utf8Sequence(p + i, cb - i, &cp);
      if (!n) {
        snprintf(sz, sizeof sz, "\\x%02X", c);  // a byte that is no UTF-8
        s += sz;
      } else if (IsUnsafeCodePoint(cp)) {
        snprintf(sz, sizeof sz, "\\u%04X", cp);
        s += sz;
        i += n;
        continue;
      } else {
        s.append((const char*)p + i, n);
        i += n;
        continue;
      }
    }
    i++;
  }
  return s;
}

std::string QuoteLogText(const char* psz) {
  return "\"" + EscapeText(psz, psz ? strlen(psz) : 0, ESC_QUOTE | ESC_BACKSLASH) + "\"";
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

// The names below are taken in fdDir, the log's folder, where it is known.
static std::string InLogDir(int fdDir, const std::string& strPath) {
  return fdDir < 0 ? strPath : strPath.substr(strPath.rfind('/') + 1);
}

static void Rotate(int fdDir, const std::string& strPath) {
  std::string strName = InLogDir(fdDir, strPath);
  for (int n = RUNLOG_GENERATIONS - 1; n >= 1; n--)
    renameat(fdDir, (strName + "." + std::to_string(n)).c_str(), fdDir, (strName + "." + std::to_string(n + 1)).c_str());
  renameat(fdDir, strName.c_str(), fdDir, (strName + ".1").c_str());
}

static int OpenLog(int fdDir, const std::string& strPath) {
  // O_NONBLOCK: a FIFO put in the log's place never holds the thread.
  return openat(fdDir, InLogDir(fdDir, strPath).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                0644);
}

// Appends the lines, rotating first whenever a line would take the file past the size.
static void WriteLines(int fdDir, const std::string& strPath, const std::deque<std::string>& lines) {
  ULONG cbMax = ulLogSize;
  if (!cbMax || strPath.empty()) return;
  int fd = OpenLog(fdDir, strPath);
  if (fd < 0) {
    WarnOnce(strPath, errno);
    return;
  }
  for (const std::string& line : lines) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        (unsigned long long)st.st_size + line.size() > cbMax) {
      close(fd);
      Rotate(fdDir, strPath);
      fd = OpenLog(fdDir, strPath);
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
  // Lines come just before and after a program starts: the writing yields the processor to
  // the program starting up. Nothing waits for the log but the end of the process.
  setpriority(PRIO_PROCESS, (id_t)gettid(), 10);
  for (;;) {
    int fdDir = -1;  // a copy, which a new RunLogOpen cannot close under it
    {
      std::unique_lock<std::mutex> lock(mtxLog);
      fWriting = FALSE;
      cvLog.notify_all();
      cvLog.wait(lock, [] { return !qLines.empty(); });
      lines.swap(qLines);
      strPath = strLogPath;
      if (fdLogDir >= 0) fdDir = fcntl(fdLogDir, F_DUPFD_CLOEXEC, 0);
      fWriting = TRUE;
    }
    WriteLines(fdDir < 0 ? AT_FDCWD : fdDir, strPath, lines);
    if (fdDir >= 0) close(fdDir);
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
  int fdDir = open(pszDir ? strDir.c_str() : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::lock_guard<std::mutex> lock(mtxLog);
  strLogPath = strDir + (strDir == "/" ? "" : "/") + RUNLOG_NAME;
  if (fdLogDir >= 0) close(fdLogDir);
  fdLogDir = fdDir;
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
                        LONG lSignal, ULONG ulDurationMs, ULONG ulTimeout) {
  char szDuration[32];
  snprintf(szDuration, sizeof szDuration, "%lu.%03lus", (unsigned long)(ulDurationMs / 1000),
           (unsigned long)(ulDurationMs % 1000));
  std::string str = "beendet pid=" + std::to_string(ulPid) + " ";
  str += lSignal ? "signal=" + SignalName(lSignal) : "code=" + std::to_string(lExitCode);
  if (ulTimeout) str += " Zeitlimit=" + std::to_string(ulTimeout) + "s";
  str += std::string(" laufzeit=") + szDuration + " sem=" + QuoteLogText(pszSemFile) + " prog=" + QuoteLogText(pszProgram);
  RUNEVENT ev = {NULL, lSignal || lExitCode ? 4 : 6, i, pszSemFile, pszProgram, ulPid, !lSignal, lExitCode, lSignal};
  return WriteEvent(&ev, str);
}

std::string RunLogTimeout(LONG i, const char* pszSemFile, const char* pszProgram, ULONG ulPid, ULONG ulTimeout,
                          LONG lSignal) {
  std::string str = "Zeitlimit pid=" + std::to_string(ulPid) + " nach=" + std::to_string(ulTimeout) +
                    "s signal=" + SignalName(lSignal) + " sem=" + QuoteLogText(pszSemFile) +
                    " prog=" + QuoteLogText(pszProgram);
  RUNEVENT ev = {NULL, 4, i, pszSemFile, pszProgram, ulPid, FALSE, 0, 0};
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
