// The main dialog: the client of the main frame.
#pragma once

#include "ctl/ctlcmds.h"
#include "platform/os2def.h"

// The main dialog as the front end of the control socket.
extern const CTLFRONTEND ctlfeMainDlg;

MRESULT MainDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// The selected definition of the list, after the user agreed, unless the watcher is busy.
void DeleteSelectedSem(void);
// Creates the selected definition's semaphore file; an existing file keeps its contents.
void ActivateSelectedSem(void);
