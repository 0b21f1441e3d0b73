// Instant wake: inotify on the folders of the semaphore files wakes the watcher as soon as
// one of them is created, moved in or closed after writing. Polling stays the base.
#pragma once

#include <string>

#include "platform/os2def.h"

// Switches the instant wake on or off at run time (fNotify follows) and arms the folders
// of the definitions as they are now.
void NotifyEnable(BOOL fOn);
// The definitions may have changed: the folders are armed anew when their set changed.
// Cheap, and does nothing while the instant wake is off.
void NotifyDefsChanged(void);

// TRUE for file systems whose changes made elsewhere raise no events here (network and
// FUSE file systems); *ppszName (may be NULL) gets a short name of the type.
BOOL IsEventlessFsType(unsigned long ulType, const char** ppszName);

// For tests: TRUE when the watches are armed and were armed for the definitions as they
// are now.
BOOL NotifyArmedForDefs(void);
// For tests: the number of folders watched right now (after the last arming), and the
// number of armings so far.
ULONG NotifyWatchedFolders(void);
ULONG NotifyArmings(void);
// For tests: the number of times events were read and handled, and the number of wake-ups
// posted for them.
ULONG NotifyEventBatches(void);
ULONG NotifyWakeups(void);
