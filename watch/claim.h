// Claiming found semaphore files before firing them, so that several instances on one shared
// folder start each event's program once; giving back the claims of instances that died.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <vector>

#include "defs/semdef.h"
#include "platform/os2def.h"
#include "sys/globals.h"  // fClaimSemFiles: [Kelvrin] Claim

// A claim: the found file renamed to a name of this instance's own in the same folder.
#define CCHCLAIMPATH 1024
typedef struct _SEMCLAIM {
  BOOL fClaimed;                   // the file is held under szClaimFile
  char szSemFile[CCHCLAIMPATH];    // the semaphore file it came from
  char szClaimFile[CCHCLAIMPATH];
} SEMCLAIM, *PSEMCLAIM;

// Taking a found file: rename it to a claim name of this instance (also with Claim off, for
// the files a pattern finds and, in kelvrind, for a deleting definition's file).
#define TAKE_DONE 0     // held under pClaim->szClaimFile
#define TAKE_GONE 1     // not there as a regular file, or another instance took it first
#define TAKE_TOOLONG 2  // the claim name would be too long; nothing was done
#define TAKE_CANNOT 3   // the rename failed otherwise (a folder we may not write in)
#define TAKE_NOANSWER 4 // its folder does not answer: unchecked, nothing was done (watch/shares.h)
int TakeSemFile(const char* pszSemFile, PSEMCLAIM pClaim);
// Whether a file whose take ended with iTake (TAKE_*) fires: a taken one does; one that could
// not be taken fires from its own name, except that with Claim on a failed rename never does.
BOOL TakenFileFires(int iTake);

// First step of checking definition i's semaphore file. FALSE: nothing to fire (the file
// is not there as a regular file, another instance took it first, or its name is a claim
// name). TRUE with pClaim->fClaimed: this instance holds the file under its claim name; fire
// it. TRUE without: the definition is not claimed (Claim off, a definition that keeps its
// file, a name too long for a claim); the caller checks the file as ever. Never reports
// anything.
BOOL ClaimSemFile(LONG i, const char* pszSemFile, PSEMCLAIM pClaim);
// The same for a definition whose fAutoDelete the caller read already.
BOOL ClaimSemFileOf(BOOL fAutoDelete, const char* pszSemFile, PSEMCLAIM pClaim);
// Claims whose folder stopped answering in the middle of a step: tried again at the start of
// every pass (watcher thread only) until their outcome is settled, so that a claim the
// server did late is given back and one that should go goes.
void ServeStrayClaims(void);
// The program was started (or its start failed and was reported): the claim file goes.
void EndClaim(PSEMCLAIM pClaim);
// The event was not fired after all: the file gets its semaphore name back.
void GiveBackClaim(PSEMCLAIM pClaim);

// TRUE when the last part of pszPath has the form of a claim name.
BOOL IsClaimFileName(const char* pszPath);

// Why definition p is served without a claim while Claim is on (German, one sentence), or
// NULL when it is claimed. Used by the settings dialog, the log and kelvrinctl alike.
const char* ClaimRefusal(const SEMDEF* p);
// "Semaphore #n: <reason>" for definition i (0-based) into pszText; FALSE (and an empty
// text) when Claim is off or the definition is claimed.
BOOL ClaimNote(LONG i, char* pszText, size_t cbText);

// What a claim name says, and how old the claim is (from the time in its name).
typedef struct _CLAIMINFO {
  char szClaimFile[CCHCLAIMPATH];  // the claim, with the folder as the definition names it
  char szSemFile[CCHCLAIMPATH];    // the semaphore file it gives back to
  char szHost[256];
  char szBootId[16];
  long lPid;
  long lAgeSeconds;                // -1 when the time in the name lies in the future
  BOOL fOwnHost;
  BOOL fOwnerRuns;                 // own host only: the claiming process still runs
} CLAIMINFO, *PCLAIMINFO;
typedef void (*PFNCLAIMINFO)(const CLAIMINFO* pInfo, void* pUser);

// Calls pfn for every claim file in the folders of the definitions' semaphore files (each
// folder once); returns the number of claims found.
ULONG EnumClaims(PFNCLAIMINFO pfn, void* pUser);
// Gives back (renames to their semaphore names) the claims of host pszHost; a semaphore
// file of that name that exists again is merged with it into one event. Returns the number
// given back; *pcFailed (may be NULL) the number that could not be renamed.
ULONG ReleaseClaims(const char* pszHost, ULONG* pcFailed);
// At start, before the first pass: gives back the claims of this host whose process no
// longer runs (it died between claim and start), so their events are served once more.
// Claims of other hosts are never touched. Returns the number given back.
ULONG RecoverOwnClaims(void);

// The claims of this host whose process no longer runs (it died between the claim and the
// start, or while the program of a taken file ran): served directly at start, never renamed
// back, so an event made meanwhile under the same name stays an event of its own.
std::vector<CLAIMINFO> OwnOrphanClaims(void);
// Renames one claim back to its semaphore name (no definition serves it any more).
BOOL GiveBackClaimFile(const CLAIMINFO* pInfo);

// This instance's host name and boot id (8 hex digits) as they appear in its claim names.
const char* ClaimHostName(void);
const char* ClaimBootId(void);
// The claim name for pszSemFile of the claimer (host, boot id, pid) at time t with sequence
// number ulSeq; FALSE when the name would be longer than a file name may be.
BOOL FormatClaimName(const char* pszSemFile, const char* pszHost, const char* pszBootId, long lPid, time_t t,
                     unsigned long ulSeq, char* pszClaim, size_t cb);
