// Patterns: a '*' or '?' in the file-name part of a semaphore path makes the definition fire
// once for every matching file in that folder; which names match, and the listing of matches.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "defs/semdef.h"
#include "defs/semname.h"
#include "platform/os2def.h"

// Which names a pattern matches: defs/semname.h.

// A matching regular file of a pattern's folder.
typedef struct _PATTERNFILE {
  std::string strName;  // without the folder
  off_t cbSize;
  long long llMtimeNs;  // modification time, ns since 1970
  ino_t ino;
  dev_t dev;
} PATTERNFILE;

// Lists the folder of pattern path pszSemFile once and returns its matching regular files
// (a link counts as what it points to), oldest modification time first, names in byte order
// for equal times. Only matching names are looked at further: a folder of many other files
// costs one listing. FALSE when the folder cannot be read.
BOOL ListPatternFiles(const char* pszSemFile, std::vector<PATTERNFILE>* pFiles);

// How many regular files match pattern path pszSemFile now; -1 when its folder cannot be read.
LONG CountPatternMatches(const char* pszSemFile);
