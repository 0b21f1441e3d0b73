// The program's own data files (the help library, README.TXT): where they are found.
#pragma once

#include "platform/os2def.h"

// Copies to pszPath the path of the data file pszName: an absolute name as it is; else the
// first of the current directory, the executable's directory and the installed data
// directory that holds an entry of that name (one that exists but cannot be read is the
// one meant, so its error shows). FALSE, and an empty text, when none holds it or the path
// does not fit into cbPath bytes.
BOOL PmQueryDataFile(PCSZ pszName, PSZ pszPath, ULONG cbPath);
