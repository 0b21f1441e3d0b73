// What every front end does with a firing the watcher reports, and the end of firing at
// shutdown.
#pragma once

#include <cstddef>

#include "platform/os2def.h"
#include "watch/watcher.h"

// The status line while the program of definition i starts and runs:
// "Semaphore #n aktiv, warte auf Ende von <program>".
void FormatFiringStatus(ULONG i, char* pszText, size_t cbText);
// Starts the program of definition i for the event pFiring (UM_SEMFIRED's mp2, may be
// NULL); a start that fails releases a watcher that would wait for the program's end.
void StartFiredProgram(ULONG i, PSEMFIRING pFiring);
// From here on the watcher stamps, deletes and fires nothing more; a firing it stamped
// before is served first. Called by the main thread once its message loop has ended.
void StopFiring(void);
