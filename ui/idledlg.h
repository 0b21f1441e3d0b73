// The idle time dialog.
#pragma once

#include "platform/os2def.h"

// Opens the dialog, owned by hwndOwner (the main dialog); after OK the main dialog shows
// the new idle time and the watcher checks at once.
void EditIdleTime(HWND hwndOwner);
MRESULT IdleDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
void InitIdleDlg(HWND hwnd);
void ApplyIdleDlg(HWND hwnd);
