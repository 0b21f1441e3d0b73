// kelvrind: the watcher, the launcher and the profile without a window, answering the
// watcher's messages with an object window, steered by signals and the service manager.
#pragma once

#include "platform/os2def.h"

#define UM_SAVEPROFILE (WM_USER + 20)  // SIGHUP: save the profile and go on

// Exit codes of kelvrind.
#define KD_EXIT_OK 0          // ended after saving
#define KD_EXIT_FAILED 1      // the folder or the profile could not be used
#define KD_EXIT_USAGE 2       // wrong command line
#define KD_EXIT_RUNNING 3     // another Kelvrin runs in this folder
// Run as root: the folder, the profile or its lock belongs to another user, may be written
// by others or is a link where none may be. Starting again changes nothing, so the units do
// not restart on it.
#define KD_EXIT_UNSAFE 4

// --notify: the instant wake is on, whatever the profile says.
extern BOOL fDaemonNotify;

// Runs kelvrind in the current directory until SIGTERM or SIGINT; returns its exit code.
int DaemonMain(void);
// The status line as the window would show it ("Leerlauf", "Überprüfe Semaphores", ...).
const char* DaemonStatusText(void);
