// The semaphore paths a pass looks at, copied from the definitions once after every change of
// them: most looks find nothing in a local folder, and those read no record and take no lock.
#pragma once

#include "platform/os2def.h"

// Brings the copy up to the definitions as they are now (a lock and a copy only when they
// changed since). Watcher thread only, at the start of a pass.
void RefreshPassPaths(void);

// TRUE when definition i names one exact file in a folder known to be local, the copy is
// still the definitions' own, and that file is not there: the pass has nothing more to do for
// it. FALSE means only that the whole look is needed (a file that is there, a pattern, a
// share, a definition changed meanwhile, the end of the table).
BOOL PassPathAbsent(LONG i);
