// The runs of the definitions' programs: every start, start error and end goes into the
// last-run table and the run log; the end of every program comes from the one reaper.
#pragma once

#include <string>

#include "defs/lastrun.h"
#include "platform/pmwin.h"

// Posted to the main dialog when a program ended: mp1 the definition's index, mp2 TRUE
// when it ended with a code other than 0 or by a signal.
#define UM_PROGENDED (WM_USER + 30)
// Posted to the main dialog once when the run log cannot be written: mp1 the text (static).
#define UM_LOGWARNING (WM_USER + 31)

// Before the first start: from then on the reaper reports every end here.
void InitRuns(void);
// Definition i's program was started as happ; llStartMs the wall clock and llStartNs the
// monotonic clock, both taken just before the start. pszWorkFile (may be NULL) is a taken
// file that goes when the program ends with 0 and into the failed folder (as pszName)
// when it ends otherwise.
void NoteProgramStarted(LONG i, HAPP happ, long long llStartMs, long long llStartNs, const char* pszWorkFile = NULL,
                        const char* pszName = NULL);
// Definition i's program could not be started; pszError is the text the user was shown.
void NoteStartError(LONG i, const char* pszError);
long long MonotonicNs(void);

// For list views and the control command: the last start of definition i as ISO 8601
// local time ("" when never started), the last end ("" when none yet: "0", "3", "SIGKILL",
// "Startfehler"), and the run time of the last end in milliseconds (-1 when none).
BOOL QueryLastRunTexts(LONG i, std::string* pstrStart, std::string* pstrExit, long long* pllDurationMs);
// The tooltip of definition i's row: last start (date and time), last end, run time.
std::string LastRunToolTip(LONG i);
// The status line note after a program that failed: "Semaphore #3: Programm endete mit
// Code 3" / "... durch Signal SIGKILL"; "" when its last end was not a failure.
std::string LastRunFailureNote(LONG i);
