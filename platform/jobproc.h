// Plain-data jobs run in a helper process: a fork of this process that makes the calls that
// can hang in the kernel (a file system that stops answering), so that a hang holds no thread
// of ours and the process can always end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <vector>

#include "platform/os2def.h"

// A job works on its own bytes only: no pointer into our memory, no lock, no stdio, since
// it may run in a forked helper. It returns 0 or an errno.
typedef int (*PFNJOB)(void* pvJob);

// A helper, owned by one thread: it dies with that thread (and with this process).
typedef struct _JOBPROC {
  pid_t pid;  // 0: none runs
  int fd;     // our end of its socket
} JOBPROC, *PJOBPROC;
#define JOBPROC_INIT {0, -1}

#define JOBPROC_DONE 0     // the job ran; *pRc, its bytes and *pExtra are its answer
#define JOBPROC_LOST 1     // the helper ended before it answered (it is reaped)
#define JOBPROC_NOSTART 2  // no helper could be started; the job did not run

// Runs pfnJob on the cbJob bytes at pvJob in the helper *pjp, started first when none runs,
// and waits for the answer without a bound, in a wait that the end of the process always
// interrupts. The next run after JOBPROC_LOST starts another helper. pExtra may be NULL.
int JobProcRun(PJOBPROC pjp, PFNJOB pfnJob, void* pvJob, size_t cbJob, std::vector<char>* pExtra, int* pRc);

// Runs pfnJob on the cbJob bytes at pvJob in one of the helper processes shared by every
// thread (one is kept when idle), and waits at most ulTimeoutMs (JOBPROC_FOREVER: without a
// bound, as JobProcRun) for the answer. A helper that does not answer in time is left to the
// kernel (killed: it ends once its call returns); while it lives, every call with the same
// pszKey (the folder the job looks into; NULL: none) answers JOBPROC_LOST at once.
#define JOBPROC_FOREVER 0xFFFFFFFFUL
int JobRunBounded(const char* pszKey, PFNJOB pfnJob, void* pvJob, size_t cbJob, ULONG ulTimeoutMs, int* pRc);

// Ends the helper, which must be idle, and reaps it.
VOID JobProcEnd(PJOBPROC pjp);

// Runs pfnJob on this thread, as a helper would; what it appends goes to *pExtra (may be NULL).
int JobRunHere(PFNJOB pfnJob, void* pvJob, std::vector<char>* pExtra);

// Inside a job: appends cb bytes to the answer (the names in a folder, say).
VOID JobAppend(const void* pv, size_t cb);

// TRUE inside a helper process.
BOOL JobInHelper(VOID);
