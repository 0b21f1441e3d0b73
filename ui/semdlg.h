// The semaphore settings dialog: definitions added and changed.
#pragma once

#include "platform/os2def.h"

// Opens the dialog (dialog template 13) owned by hwndOwner: fAdd 1 for a new definition,
// 0 for the one selected in the list; after OK the list shows the result.
void EditSemDef(HWND hwndOwner, BOOL fAdd);
MRESULT SemDefDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2);
void InitSemDefDlg(HWND hwnd);
// The OK button: checks the input, then stores the definition and ends the dialog.
void ApplySemDefDlg(HWND hwnd);
