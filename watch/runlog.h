// The run log kelvrin.log: one line per firing, program start, start error and program
// end, written by a thread of its own so that no pass ever waits for the disk.
#pragma once

#include <string>

#include "platform/os2def.h"

#define RUNLOG_NAME "kelvrin.log"
#define RUNLOG_DEFAULT_SIZE 1048576UL
#define RUNLOG_GENERATIONS 3  // kelvrin.log.1 .. .3

// ulLogSize (sys/globals.h, [Kelvrin] LogSize) is the size in bytes at which the log is
// rotated; 0 switches it off.

// Writes the log in directory pszDir from now on (NULL or "": the current directory, made
// absolute now). Until the first call nothing is written.
void RunLogOpen(const char* pszDir);
// The full path of the log, empty before RunLogOpen.
std::string RunLogPath(void);
// Waits at most ulTimeoutMs until every line handed over is written (or failed); TRUE when
// nothing is left.
BOOL RunLogFlush(ULONG ulTimeoutMs);

// Hands one line over (time stamp and line end are added); never blocks on the disk. A
// failure to write costs one warning (stderr, and UM_LOGWARNING to the main dialog) and
// nothing else. Returns the line as the log shows it, without its line end, also when the
// log is off.
std::string RunLogWrite(const char* pszDef, const std::string& strText);

// One event of a definition's run as its log line tells it, for those who pass it on
// (the journal): the line without its time stamp, its weight as a syslog priority, and
// the values the line holds.
typedef struct _RUNEVENT {
  const char* pszMessage;  // "#3 beendet pid=4711 code=3 ..."
  int iPriority;           // 6 info, 4 warning, 3 error
  LONG iDef;               // index of the definition, -1 when it was removed meanwhile
  const char* pszSemFile;  // as configured
  const char* pszProgram;
  ULONG ulPid;             // 0 where the event has none
  BOOL fExit;              // the program ended with lExitCode
  LONG lExitCode;
  LONG lSignal;            // the program ended by this signal, 0 otherwise
} RUNEVENT;
// Called with every event before its line is queued, on the thread of the event; null
// by default.
extern void (*pfnRunEvent)(const RUNEVENT* pev);

// The lines of the log for definition i (index, not number), with its configured
// semaphore and program: found / started / a start error / an end. Take the table lock
// themselves (it nests). Each returns the line as written (empty when i names nothing).
std::string RunLogFired(LONG i);
std::string RunLogStarted(LONG i, ULONG ulPid);
std::string RunLogStartError(LONG i, const char* pszError);
std::string RunLogEnded(LONG i, const char* pszSemFile, const char* pszProgram, ULONG ulPid, LONG lExitCode,
                        LONG lSignal, ULONG ulDurationMs);

// The text in double quotes, with \\ \" \n \r \t and \xHH for the other control
// characters, so that any path stays on its line and reads back unambiguously.
std::string QuoteLogText(const char* psz);
// ISO 8601 local time with its offset, 2026-12-17T01:23:45+01:00.
std::string IsoLocalTime(long long llMs);
// "SIGKILL" and the like; "SIG<n>" for a signal without a name.
std::string SignalName(LONG lSignal);
long long NowMs(void);

// The last cLines lines of the log at pszPath (the rotated kelvrin.log.1 first, when the
// current one holds fewer), each with its line end; empty when there is no log.
std::string RunLogTail(const std::string& strPath, ULONG cLines);
