// The semaphore definition record, the configured and expanded tables, environment
// variable expansion and the classification of program files into session types.
#pragma once

#include <string>

#include <cstddef>

#include "platform/os2def.h"

#define MAX_SEMDEFS 256

// Stored whole in the profile: every offset and width is part of the file format.
typedef struct _SEMDEF {
  char szSemFile[256];
  char szProgram[256];
  char szWorkDir[256];
  ULONG cActivations;
  CTIME timeLast;
  ULONG fAutoDelete;
  ULONG fWaitForEnd;
  ULONG ulWindowMode;  // 0 automatic, 1 window, 2 full screen
  ULONG flAppType;
  ULONG progType;
  ULONG fMinimized;
  char szParams[128];
  BYTE abReserved[384];
} SEMDEF, *PSEMDEF;

static_assert(sizeof(SEMDEF) == 1312, "SEMDEF is a file format");
static_assert(offsetof(SEMDEF, szSemFile) == 0, "layout");
static_assert(offsetof(SEMDEF, szProgram) == 256, "layout");
static_assert(offsetof(SEMDEF, szWorkDir) == 512, "layout");
static_assert(offsetof(SEMDEF, cActivations) == 768, "layout");
static_assert(offsetof(SEMDEF, timeLast) == 772, "layout");
static_assert(offsetof(SEMDEF, fAutoDelete) == 776, "layout");
static_assert(offsetof(SEMDEF, fWaitForEnd) == 780, "layout");
static_assert(offsetof(SEMDEF, ulWindowMode) == 784, "layout");
static_assert(offsetof(SEMDEF, flAppType) == 788, "layout");
static_assert(offsetof(SEMDEF, progType) == 792, "layout");
static_assert(offsetof(SEMDEF, fMinimized) == 796, "layout");
static_assert(offsetof(SEMDEF, szParams) == 800, "layout");
static_assert(offsetof(SEMDEF, abReserved) == 928, "layout");

extern PSEMDEF apSemDef[MAX_SEMDEFS];
extern PSEMDEF apSemDefExp[MAX_SEMDEFS];
extern LONG cSemDefs;

PSEMDEF InitSemDef(PSEMDEF pSemDef);
// Allocates and initialises both records of slot i (0 <= i < MAX_SEMDEFS); 0 when i is
// out of range.
int AllocSemDefPair(int i);
// Index of a new definition at the end of the tables, or -1 when all MAX_SEMDEFS slots
// are taken (nothing is added then).
int AppendSemDef(void);
void RemoveSemDef(int i);
// Changes with every change of the tables: a definition added, removed or expanded anew, or
// one stamped by a firing. Whoever changes them calls SemDefsChanged under the table lock,
// after the change; a reader that saw the same number before and after read nothing new.
ULONG SemDefsGeneration(void);
void SemDefsChanged(void);
// "Aktivieren": creates the semaphore file of definition i (its expanded path) when missing;
// an existing file's contents stay untouched. A file that cannot be created is not reported:
// the pass simply finds nothing. A pattern names no one file: FALSE, nothing is created.
BOOL CreateSemFile(int i);
// Why a pattern definition i was not activated (German, one sentence).
std::string PatternActivateRefusal(int i);

// Writes the expansion of src into dst, which holds cbDst bytes. A result that does not
// fit is cut at a character boundary and FALSE is returned: a cut path names another file,
// so a caller that acts on paths must not use it. dst is always terminated.
BOOL ExpandEnvVars(char* dst, size_t cbDst, const char* src);
// Same for a destination array, whose size is taken from its type.
template <size_t N>
inline BOOL ExpandEnvVars(char (&dst)[N], const char* src) {
  return ExpandEnvVars(dst, N, src);
}

// The fields of a definition whose expansion did not fit (or whose stored text had no
// terminator); ExpandSemDef leaves them empty in the expanded record.
#define EXPF_SEMFILE 0x0001
#define EXPF_PROGRAM 0x0002
#define EXPF_WORKDIR 0x0004
#define EXPF_PARAMS 0x0008
// Expands the four strings of definition i; returns the EXPF_* bits of the fields that were
// refused, 0 when all fit.
ULONG ExpandSemDef(int i);
// One "Warnung" box for each field in flFields (EXPF_*), naming the configured text.
void WarnSemDefTooLong(int i, ULONG flFields);

BOOL QueryProgramAppType(const char* path, ULONG* flags);
void ResolveProgType(PSEMDEF rec, ULONG flags);
// "OS/2-Vollbild", "OS/2-Fenster", "OS/2-PM", "DOS-Vollbild", "DOS-Fenster" or "???".
const char* ProgTypeName(ULONG progType);
