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

#define ERROR_MAX_THRDS_REACHED 164
#define ERROR_CRITSEC_UNDERFLOW 485

// Manual-reset event semaphores: a post stays until reset; several posts count as one.
APIRET DosCreateEventSem(PCSZ pszName, PHEV phev, ULONG flAttr, BOOL fState);
APIRET DosOpenEventSem(PCSZ pszName, PHEV phev);
// Closing never frees what a waiting thread still uses: its wait returns
// ERROR_INVALID_HANDLE, and later calls on the handle fail the same way.
APIRET DosCloseEventSem(HEV hev);
// *pulPostCt (may be NULL) receives the number of posts since the last reset;
// ERROR_ALREADY_RESET when there was none.
APIRET DosResetEventSem(HEV hev, PULONG pulPostCt);
// ERROR_ALREADY_POSTED when the semaphore was posted already; it stays posted.
APIRET DosPostEventSem(HEV hev);
// NO_ERROR when posted, ERROR_TIMEOUT exactly when the time ran out (0 ms returns at
// once), ERROR_INVALID_HANDLE for a closed or unknown handle.
APIRET DosWaitEventSem(HEV hev, ULONG ulTimeout);
// The number of threads waiting on hev right now (for tests).
ULONG EventSemWaiters(HEV hev);

// The lock that guards the definition tables. It nests on the thread that holds it; an
// exit without a matching enter returns ERROR_CRITSEC_UNDERFLOW.
APIRET DosEnterCritSec(void);
APIRET DosExitCritSec(void);

// Starts a detached thread running pfn(ulArg); cbStack is only a hint.
APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, uintptr_t ulArg, ULONG flFlags, ULONG cbStack);
