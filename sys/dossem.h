// Event semaphores, the critical section and thread creation that tie the main thread
// and the watcher thread together.
#pragma once

#include <cstdint>

#include "platform/os2def.h"

typedef ULONG HEV;
typedef HEV* PHEV;
typedef ULONG TID;
typedef TID* PTID;
typedef void (*PFNTHREAD)(uintptr_t ulArg);

#define SEM_INDEFINITE_WAIT ((ULONG)-1)
#define SEM_IMMEDIATE_RETURN 0UL
#define DC_SEM_SHARED 0x01

// Manual-reset event semaphores: a post stays until reset; several posts count as one.
APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL fState);
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev);
// Closing never frees what a waiting thread still uses: its wait returns
// ERROR_INVALID_HANDLE, and later calls on the handle fail the same way.
APIRET DosCloseEventSem(HEV hev);
APIRET DosResetEventSem(HEV hev, PULONG pulPostCt);
APIRET DosPostEventSem(HEV hev);
// NO_ERROR when posted, ERROR_TIMEOUT exactly when the time ran out (0 ms returns at
// once), ERROR_INVALID_HANDLE for a closed or unknown handle.
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);

// The lock that guards the definition tables. It nests on the thread that holds it.
APIRET DosEnterCritSec(void);
APIRET DosExitCritSec(void);

// Starts a detached thread running pfn(ulArg).
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, uintptr_t ulArg, ULONG flFlags, ULONG cbStack);
