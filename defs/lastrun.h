// The last run of each definition's program (start, end, run time), kept in memory beside
// the definition tables and moved with them; never part of the stored record.
#pragma once

#include "platform/os2def.h"

typedef struct _LASTRUN {
  ULONG ulSerial;        // names the definition for as long as it exists, wherever it moves
  long long llStartMs;   // last start, milliseconds since 1970 (UTC); 0: never started
  BOOL fStartError;      // the last start failed
  ULONG cRunning;        // started and not yet ended (parallel programs may overlap)
  BOOL fEnded;           // lExitCode or lSignal hold the last end
  LONG lExitCode;        // exit code of the last end, when lSignal is 0
  LONG lSignal;          // the signal that ended it, 0 when it exited
  ULONG ulDurationMs;    // run time of the last end
  char szLastFile[256];  // a pattern's file that fired last (its name), "" before and for exact names
  long long llEndMs;     // wall clock of the last end; 0: none yet
  long long llSuccessMs; // wall clock of the last end with code 0; 0: none yet
  ULONG cStartErrors;    // start errors since this instance started
  ULONG cFailures;       // ends with a code other than 0 or by a signal, since then
  ULONG ulLastPid;       // process id of the last start
  BOOL fTimedOut;        // the last end came after the time limit had run out
  BOOL fCapWait;         // a file waits for one of these programs to end (the cap was reached)
} LASTRUN, *PLASTRUN;

// Called by the definition tables under their lock: slot i holds a new definition / the
// definitions behind slot i moved down by one.
void ClearLastRun(int i);
void ShiftLastRun(int i, int cFollowing);

// Copies the last run of definition i; FALSE when there is no such definition.
BOOL QueryLastRun(LONG i, PLASTRUN pLastRun);
// The index of the definition with this serial, or -1 when it was removed. Under the table
// lock, which the caller holds.
LONG FindLastRunSerial(ULONG ulSerial);
// Slot i of the table; the caller holds the table lock.
PLASTRUN LastRunSlot(LONG i);
