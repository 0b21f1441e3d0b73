// Reading the definitions and the idle time from kelvrin.ini at start, writing them back.
#pragma once

// 1 when this process now has kelvrin.ini to itself until ReleaseProfile or its end; 0 when
// another Kelvrin uses it (the user has been told).
int ClaimProfile(void);
void ReleaseProfile(void);
// 1 when the profile could be opened, whatever it held; 0 when not (nothing changes then).
int LoadProfile(void);
// 1 when the profile was written; 0 when it could not be opened or written (it stays as it
// was then: the file is replaced whole or not at all).
int SaveProfile(void);
