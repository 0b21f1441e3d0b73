// The about dialog with its animated eyes.
#pragma once

#include "platform/os2def.h"

// Opens the dialog modally, owned by hwndOwner (the main dialog).
void ShowAboutDlg(HWND hwndOwner);
MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
// Loads the frames of the eyes that are not loaded yet.
void LoadAnimBitmaps(void);
