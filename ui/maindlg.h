// The main dialog: the client of the main frame.
#pragma once

#include "platform/os2def.h"

MRESULT MainDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
