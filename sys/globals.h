// State shared by the main thread and the watcher thread.
#pragma once

#include <atomic>

#include "platform/os2def.h"
#include "sys/dossem.h"

extern HAB hab;               // anchor block of the main thread
extern HWND hwndFrame;        // main frame
extern HWND hwndMainDlg;      // its client, the main dialog; receives the watcher's messages
extern HWND hwndHelp;         // help instance, 0 when help is unavailable
extern HEV hevWakeup;         // posted to make the watcher check now
extern HEV hevProgramEnded;   // posted when a waited-for program ended or failed to start

extern std::atomic<ULONG> ulIdleSeconds;  // seconds between check passes
extern std::atomic<BOOL> fPaused;         // timed passes suspended
extern std::atomic<BOOL> fWatcherIdle;    // the watcher waits between passes
extern std::atomic<BOOL> fShuttingDown;  // the message loop has ended; set under the table lock
extern std::atomic<BOOL> fFiring;        // a semaphore was stamped and UM_SEMFIRED not yet served
extern std::atomic<long long> llNextPassMs;  // steady clock (ms) of the next timed pass; 0 while checking
extern BOOL fEditingSemDefs;  // a window holds a definition's index while it waits for the user
extern std::atomic<BOOL> fNotify;        // [Kelvrin] Notify: check at once when a semaphore file appears
extern std::atomic<ULONG> ulLogSize;     // [Kelvrin] LogSize: run log rotation size in bytes, 0 = no log
extern std::atomic<BOOL> fClaimSemFiles;  // claim found files before firing (shared folders)
extern std::atomic<ULONG> ulShareTimeout;  // [Kelvrin] ShareTimeout: seconds a folder on a share may take to answer
extern std::atomic<LONG> lSettleSeconds;  // [Kelvrin] Settle: seconds a found file must stay unchanged; -1: 2 for
                                          // patterns, 0 for exact names
extern std::atomic<BOOL> fTakeBeforeStart;  // take a deleting definition's file by rename, remove it after the start
extern BOOL fFirstRun;                    // the profile held no version: show README.TXT

#define CCH_ONFAILURE 512      // [Kelvrin] OnFailure: program and arguments, with the NUL
#define CCH_METRICSFILE 4096   // [Kelvrin] MetricsFile, with the NUL
extern char szOnFailure[CCH_ONFAILURE];      // run when a program fails; "" for none; the table lock guards it
extern char szMetricsFile[CCH_METRICSFILE];  // the metrics file kept for a collector; "" for none
