// The control socket of a running instance: a listener thread that takes one request per
// connection and hands it to the main thread, which executes it as the menu would.
#pragma once

#include "ctl/ctlcmds.h"
#include "platform/pmwin.h"

// Sent by the listener thread to the front end's window: mp1 the request, mp2 the reply
// (both private to ServeControlMessage). The window answers it with ServeControlMessage.
#define UM_CONTROL (WM_USER + 0x40)

// Serves CTL_SOCKET_NAME in the current directory, which must be the instance's folder;
// call it while holding the instance claim, once hwndTarget exists. A stale socket left by
// a dead instance is replaced. FALSE (with a line on stderr) when no socket could be made;
// the instance then runs without one.
BOOL StartControlServer(HWND hwndTarget, const CTLFRONTEND* pfe);
// Stops taking requests and removes the socket (if it is still ours). Call before the
// window goes.
void StopControlServer(void);
// The answer to UM_CONTROL, on the thread that owns the window.
MRESULT ServeControlMessage(MPARAM mp1, MPARAM mp2);
