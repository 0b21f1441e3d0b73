// Start-up and shutdown of the program, the main frame's subclass procedure and the
// help instance.
#pragma once

#include "platform/os2def.h"

// Runs the program: start-up, the message loop, shutdown. Returns 1 on every path.
int KelvrinMain(void);
// The main frame's procedure in front of the frame's own: lets the frame be moved but
// not resized.
MRESULT FrameSubclassProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// Creates the help instance and associates it with the main frame, or warns.
void CreateHelp(void);
void DestroyHelp(void);
