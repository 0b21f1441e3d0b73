// Which file names a definition's semaphore path stands for: a pattern ('*' or '?' in its
// file-name part) or the one exact name.
#pragma once

#include <string>

#include "platform/os2def.h"

// TRUE when the file-name part of pszSemFile (after the last '/') holds a '*' or '?': the
// definition is a pattern for many files. The folder part is always taken as it is written.
BOOL IsSemPattern(const char* pszSemFile);

// TRUE when the file name pszName (no folder) matches the name pattern pszPattern: '*' any
// run of bytes, '?' one character (one byte where the name is not UTF-8), everything else
// itself, case counting. Never matched: names beginning with '.' (hidden files, Kelvrin's
// own claim and work names, its failed folder) and writers' temporary names ending in '~',
// ".tmp" or ".part".
BOOL MatchSemName(const char* pszPattern, const char* pszName);

// Splits a pattern path into its folder (with the trailing '/', "" for the current one) and
// its name pattern.
void SplitSemPattern(const char* pszSemFile, std::string* pstrDir, std::string* pstrPattern);
