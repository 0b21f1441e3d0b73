// The README viewer shown on the first run.
#pragma once

#include "platform/os2def.h"

// Shows README.TXT in a read-only window in front of the main window; pswpTask is the
// shell's proposal for a new task window (its cx and cy are used). Without a readable
// README.TXT nothing is shown and nothing is said.
void ShowReadme(PSWP pswpTask);
MRESULT ReadmeSubclassProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
