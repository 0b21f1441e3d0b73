// Reading the definitions and the idle time from kelvrin.ini at start, writing them back.
#pragma once

#include "platform/os2def.h"

// 1 when this process now has kelvrin.ini to itself until ReleaseProfile or its end; 0 when
// another Kelvrin uses it (the user has been told).
// 0 also when the folder or the lock is refused (fProfileRefused, and the user was told).
int ClaimProfile(void);
void ReleaseProfile(void);
// The last ClaimProfile or LoadProfile failed because the folder, the profile or the lock is
// not safe to use (another user's, writable by others, a link where none may be).
extern BOOL fProfileRefused;
// 1 while the folder the profile was claimed in is still the one its path names; 0 once it
// is not (the standard error says so once): from then on SaveProfile writes nothing.
int ProfileFolderIntact(void);
// 1 when the profile could be opened, whatever it held; 0 when not (nothing changes then).
int LoadProfile(void);
// 1 when the profile was written; 0 when it could not be opened or written (it stays as it
// was then: the file is replaced whole or not at all).
int SaveProfile(void);
