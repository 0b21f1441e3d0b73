// The limits of each definition, kept beside its record (never in it): a time limit for its
// program and a cap on its programs running at once; they move with the definitions.
#pragma once

#include "platform/os2def.h"

#define MAX_TIMEOUT_SECONDS 604800UL  // a week
#define MAX_RUNNING_CAP 9999UL

typedef struct _SEMLIMITS {
  ULONG ulTimeout;     // seconds until the program's session is ended; 0: no limit
  ULONG ulMaxRunning;  // programs of this definition running at once; 0: any number
} SEMLIMITS, *PSEMLIMITS;

// Called by the definition tables under their lock: slot i holds a new definition / the
// definitions behind slot i moved down by one.
void ClearSemLimits(int i);
void ShiftSemLimits(int i, int cFollowing);

// The limits of definition i; FALSE (and no limits) when there is no such definition.
BOOL QuerySemLimits(LONG i, PSEMLIMITS pLimits);
// Sets the limits of slot i (0 <= i < MAX_SEMDEFS); takes the table lock itself (it nests).
void SetSemLimits(LONG i, const SEMLIMITS* pLimits);

// For a file about to fire for definition i: TRUE when i already runs as many programs as
// its cap allows. The caller then leaves the file where it is (nothing is lost), and the end
// of one of i's programs wakes the watcher, so that the file fires as soon as a slot frees.
BOOL SemDefAtCap(LONG i);

// The profile keys of definition i's limits ("SEM003Timeout", "SEM003MaxRunning").
void SemLimitKeys(LONG i, char* pszTimeoutKey, char* pszMaxRunningKey, size_t cbKey);
