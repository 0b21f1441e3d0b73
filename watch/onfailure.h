// The program the user names for failures ([Kelvrin] OnFailure): started when a definition's
// program ends with a code other than 0 or by a signal, or cannot be started.
#pragma once

#include <string>

#include "platform/os2def.h"

// What failed. lExitCode, lSignal and pszError tell how: an end with a code, an end by a
// signal, a start error (pszError its text).
typedef struct _FAILURE {
  LONG iDef;               // index of the definition
  ULONG ulSerial;          // names the definition wherever it moves
  const char* pszSemFile;  // as configured
  const char* pszProgram;
  LONG lExitCode;
  LONG lSignal;
  const char* pszError;    // null unless the start failed
  ULONG ulDurationMs;
  const char* pszLogLine;  // the run log's line about it
} FAILURE;

// Hands the failure over; the program is started by a thread of its own, at most one at
// a time per definition. Nothing happens when no OnFailure program is set.
void OnFailureReport(const FAILURE* pf);
// From the reaper: TRUE when happ was an OnFailure program (its end then concerns nobody
// else, and never counts as a failure).
BOOL OnFailureEnded(HAPP happ, LONG lExitCode, LONG lSignal);
// Splits the command into the program and the rest of its parameters, quotes grouping
// words as the parameters of a definition do; FALSE when there is no program.
BOOL SplitOnFailure(const char* pszCommand, std::string* pstrProgram, std::string* pstrParams);
