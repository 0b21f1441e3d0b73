// The failed folder: a taken file whose program did not end with 0 (or could not start) is
// kept in ".kelvrin-failed" beside it, never fired again until it is put back.
#pragma once

#include <string>
#include <vector>

#include "platform/os2def.h"

#define FAILED_FOLDER ".kelvrin-failed"

// Moves the work file pszWorkFile into the failed folder of its own folder, under pszName
// (the name it came with; a name there already gets a "~kfailed~N" tail). FALSE when it
// could not be moved (it then stays where it is, under its work name).
BOOL MoveToFailed(const char* pszWorkFile, const char* pszName);

typedef struct _FAILEDFILE {
  LONG iDef;              // the pattern definition whose folder holds it (0-based)
  std::string strPath;    // in the failed folder
  std::string strOriginal;  // where it goes back to
  long long llMtimeMs;
} FAILEDFILE;

// The files in the failed folders of the pattern definitions (each folder once, in the
// order of the definitions, then by name).
std::vector<FAILEDFILE> ListFailedFiles(void);
// How many files the failed folder of definition i's pattern holds (0 for an exact name).
ULONG CountFailedFiles(LONG i);
// Puts a failed file back under its own name, where the next pass finds it. Never replaces
// a file: FALSE (errno EEXIST) when one of that name is there.
BOOL RetryFailedFile(const FAILEDFILE* pFailed);
