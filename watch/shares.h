// Folders on network and FUSE file systems, reached with a time bound: a call into such a
// folder runs in a helper process of that folder's worker, so a server that stops answering
// stalls only the caller's wait of at most ShareTimeout seconds, and only once, and never
// keeps the process from ending.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "platform/os2def.h"

// ulShareTimeout (sys/globals.h, [Kelvrin] ShareTimeout) is the bound in seconds.

#define SHARE_OK 0         // the call returned in time; its own outcome is in the job
#define SHARE_NOANSWER 1   // the folder does not answer: nothing is known of the call's outcome
#define SHARE_NOTSENT 2    // the folder does not answer: the call was not made at all

// A job: plain data with the path(s) it works on and room for its results, run in a forked
// helper process for a remote folder (so: no pointers, locks or stdio; see platform/jobproc.h).
// It returns 0 or the errno of the call that failed; ESTALE and EIO from a folder on a
// network file system mean "does not answer", never "absent".
typedef int (*PFNSHAREJOB)(void* pvJob);

// Runs pfnJob(pvJob) for pszPath, a file in a folder (the folder is the part before the last
// '/'). A folder on a local file system: at once on this thread, exactly as a direct call.
// A folder on a network file system: on the folder's own worker (in its helper process), with
// a copy of the cbJob bytes of *pvJob that is copied back when the job returns within
// ulShareTimeout seconds. A helper that dies before it answers counts as not answering.
// Never a second job goes into a folder whose earlier job has not returned: while one hangs,
// every call into that folder answers SHARE_NOTSENT at once. A job that returns too late
// runs pfnLate (may be NULL) on its copy, in the helper: to close or undo what nobody waits
// for any more. SHARE_NOANSWER also when the job returned ESTALE or EIO from a network
// folder; *pvJob is left as it was whenever the result is not SHARE_OK.
int ShareCall(const char* pszPath, PFNSHAREJOB pfnJob, void* pvJob, size_t cbJob, PFNSHAREJOB pfnLate);

// Bounded forms of the plain calls, for a path in a folder as ShareCall takes it. *pErr gets
// 0 or the call's errno when the result is SHARE_OK.
int ShareStat(const char* pszPath, struct stat* pst, int* pErr);
int ShareLstat(const char* pszPath, struct stat* pst, int* pErr);
int ShareUnlink(const char* pszPath, int* pErr);
// With fUndoIfLate a rename that returns too late having succeeded is renamed back, so that
// nothing stays under a name nobody knows of.
int ShareRename(const char* pszFrom, const char* pszTo, BOOL fUndoIfLate, int* pErr);
// The names in folder pszFolder ("" is the current directory) without "." and "..", read
// with the bound of the folder itself (not of its parent).
// With pszPattern (a pattern's name part, watch/pattern.h) only the names it matches.
int ShareListFolder(const char* pszFolder, std::vector<std::string>* pNames, int* pErr, const char* pszPattern = NULL);

// TRUE inside a job that runs in a folder's helper process (FALSE when ShareCall ran it
// directly): a descriptor it opens is of no use to the caller.
BOOL ShareOnWorker(void);

// TRUE when the folder of pszPath lies on a network or FUSE file system, as far as known;
// FALSE for a local one and one not classified yet. Never blocks.
BOOL ShareIsRemote(const char* pszPath);

// TRUE when the calling thread's last call found the folder of pszPath on a local file system
// and the mounts have not changed since: a plain call may go there now. No lock, no system call.
BOOL ShareKnownLocal(const char* pszPath);

// A check pass begins: a changed mount table makes every folder be classified anew (a share
// mounted over a folder after start is a share from then on).
void SharesNewPass(void);

// The calling thread's waits for a worker call pfnTick about once a second (a service
// manager's watchdog: waiting on a share is not being stuck). NULL: none.
void ShareSetWaitTick(void (*pfnTick)(void));

// A folder that does not answer, since when (the start of the call that did not return).
typedef struct _SHAREFAULT {
  std::string strFolder;
  time_t tSince;
} SHAREFAULT;
// The folders not answering right now, oldest first.
std::vector<SHAREFAULT> SharesNotAnswering(void);
// Changes whenever a folder stops or starts answering: the same number twice means the same
// folders since the same times.
ULONG SharesFaultGeneration(void);
// "Ordner /mnt/q antwortet nicht seit 10:01:02" (and how many more), or "" when all answer.
std::string ShareFaultNote(void);

// For tests: forgets every folder's classification and state; folders whose job still hangs
// keep their worker until it returns.
void SharesReset(void);
// For tests: the number of jobs that went to a worker so far.
ULONG SharesWorkerCalls(void);
