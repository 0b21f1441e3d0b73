// The watcher thread and the messages it sends to the main dialog.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/pmwin.h"

#define UM_CHECKING (WM_USER + 1)
#define UM_IDLE (WM_USER + 2)
// mp1 the definition's index, mp2 the PSEMFIRING of the event (NULL: no file to hand on).
#define UM_SEMFIRED (WM_USER + 3)

// The file an event is about, for its program: sent with UM_SEMFIRED, owned by the watcher.
#define CCHFIRINGPATH 1024
typedef struct _SEMFIRING {
  char szFile[CCHFIRINGPATH + 2];  // the path the program works on (KELVRIN_FILE, the placeholder)
  char szName[CCHFIRINGPATH];      // the file's own name, without the folder (KELVRIN_NAME)
  char szWorkFile[CCHFIRINGPATH];  // a taken file that lives until the program's end, or ""
  BOOL fHandedOver;                // set by whoever took charge of szWorkFile
} SEMFIRING, *PSEMFIRING;

void WatcherThread(uintptr_t ulArg);

// Called by the watcher thread at least every ulWatcherAliveMs while it works or waits
// (not while a pass hangs): for a watchdog. Set before the thread starts; NULL for none.
extern void (*pfnWatcherAlive)(void);
extern ULONG ulWatcherAliveMs;
// Where nobody watches a pass happen (kelvrind), the watcher tells its main window only what
// changes the status line: "Überprüfe Semaphores" only for a pass that takes longer than a
// second, UM_IDLE only when the idle text differs from the last one or something fired;
// fWatcherIdle is kept by the watcher itself then. FALSE (the window): both for every pass.
// Set before the thread starts.
extern BOOL fPassStatusOnChange;

// One check pass over all definitions, as the thread makes it after a wait.
void RunCheckPass(void);
// The wait for an idle time of ulSeconds: seconds * 1000 ms, or the longest timed wait when
// that does not fit into 32 bits.
ULONG IdleTimeoutMs(ULONG ulSeconds);
// How many semaphore files the last pass could not look at because the process was out of
// file descriptors; they are checked again at the next pass, never taken as absent.
extern std::atomic<ULONG> cSemsUnchecked;
// The status line while the watcher waits: pszState ("Leerlauf", "angehalten", the note of a
// failed program) with what the last pass could not look at, in brackets: semaphore files
// left unchecked for want of descriptors, folders that do not answer.
void FormatIdleStatus(const char* pszState, char* pszText, size_t cbText);
// The seconds a found file must have stayed unchanged before it fires, for definition path
// pszSemFile ([Kelvrin] Settle; unset: 2 for a pattern, 0 for an exact name).
ULONG SettleSecondsFor(const char* pszSemFile);
// Check passes made since the start, and the duration of the last one in microseconds.
extern std::atomic<unsigned long long> cPasses;
extern std::atomic<long long> llLastPassUs;
