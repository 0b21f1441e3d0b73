// Definitions of the state shared by the main thread and the watcher thread.
#include "sys/globals.h"

// Gives the shared state its start values, all by constant initialisation, so they hold before any
// constructor or thread runs.
HAB hab = 0;
HWND hwndFrame = 0;
HWND hwndMainDlg = 0;
HWND hwndHelp = 0;
HEV hevWakeup = 0;
HEV hevProgramEnded = 0;

std::atomic<ULONG> ulIdleSeconds{30};
std::atomic<BOOL> fPaused{FALSE};
std::atomic<BOOL> fWatcherIdle{FALSE};
std::atomic<BOOL> fShuttingDown{FALSE};
std::atomic<BOOL> fFiring{FALSE};
std::atomic<long long> llNextPassMs{0};
BOOL fEditingSemDefs = FALSE;
std::atomic<BOOL> fNotify{FALSE};
std::atomic<ULONG> ulLogSize{1048576};
std::atomic<BOOL> fClaimSemFiles{FALSE};
std::atomic<ULONG> ulShareTimeout{5};
std::atomic<LONG> lSettleSeconds{-1};
std::atomic<BOOL> fTakeBeforeStart{FALSE};
BOOL fFirstRun = FALSE;
// A char array cannot be atomic: without the table lock a reader could see a half-written command.
char szOnFailure[CCH_ONFAILURE] = "";
char szMetricsFile[CCH_METRICSFILE] = "";
