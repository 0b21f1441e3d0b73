// The rules a definition must meet before it is stored, and the step that stores it: shared
// by the settings dialog and the control commands, so both refuse and store alike.
#pragma once

#include <cstddef>

#include "defs/semdef.h"
#include "defs/semlimits.h"

// The four texts as typed. Each path needs a terminator within its field: 255, 255 and
// 255 bytes of text, 127 for the parameters. Returns 1 and the German reason in pszMsg
// when one is missing or too long (a longer text is refused, never cut); 0 when they fit.
int CheckSemDefTexts(const char* pszSemFile, const char* pszProgram, const char* pszWorkDir,
                     const char* pszParams, char* pszMsg, size_t cbMsg);
// Room for one more definition; 0 with the reason in pszMsg when all slots are taken.
int CheckSemDefRoom(char* pszMsg, size_t cbMsg);
// The program as it would be started (expanded): 1 and its type flags in *pflAppType when it
// exists and can be run; 0 with the question the dialog asks in pszMsg when not (also when
// its expansion does not fit its field). *pflAppType is 0 then, as a definition kept anyway
// stores it.
int CheckSemDefProgram(const char* pszProgram, ULONG* pflAppType, char* pszMsg, size_t cbMsg);
// The EXPF_* bits of the texts whose expansion would not fit their field; 0 when all fit.
ULONG QuerySemDefExpansion(const char* pszSemFile, const char* pszProgram, const char* pszWorkDir,
                           const char* pszParams);

// The time limit and the cap as typed: each a whole number of digits, the time limit up to
// MAX_TIMEOUT_SECONDS, the cap up to MAX_RUNNING_CAP (0: none). Returns 1 and the German
// reason in pszMsg for the first that is not; 0 and both in *pLimits when they are.
int CheckSemDefLimits(const char* pszTimeout, const char* pszMaxRunning, PSEMLIMITS pLimits, char* pszMsg,
                      size_t cbMsg);

// Why a definition cannot be deleted while a check pass runs (it may wait for that program).
extern const char szDeleteBusyMsg[];

// The options of a definition besides its texts.
typedef struct _SEMOPTIONS {
  ULONG fAutoDelete;
  ULONG fWaitForEnd;
  ULONG fMinimized;
  ULONG ulWindowMode;  // kept as it is when no radio button stands for it
  SEMLIMITS limits;    // stored beside the record
} SEMOPTIONS;

// Stores a definition whose texts passed CheckSemDefTexts: appended (*piIndex < 0 on entry)
// or over definition *piIndex, under the table lock, with its session type derived from
// flAppType. Returns FALSE when no slot could be taken (out of memory or all taken);
// otherwise TRUE, *piIndex its index and *pflTooLong the EXPF_* fields left empty in the
// expanded record.
BOOL StoreSemDef(LONG* piIndex, const char* pszSemFile, const char* pszProgram, const char* pszWorkDir,
                 const char* pszParams, const SEMOPTIONS* pOptions, ULONG flAppType, ULONG* pflTooLong);
