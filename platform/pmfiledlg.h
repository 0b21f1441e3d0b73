// The standard file dialog.
#pragma once

#include "platform/os2def.h"

#define CCHMAXPATH 260

typedef PSZ* PAPSZ;

// The dialog's description and, afterwards, its result. Fields not listed as used stay 0.
typedef struct _FILEDLG {
  ULONG cbSize;        // sizeof(FILEDLG)
  ULONG fl;            // FDS_*
  ULONG ulUser;
  LONG lReturn;        // afterwards: DID_OK when a file was chosen, else DID_CANCEL
  LONG lSRC;           // afterwards: FDS_SUCCESSFUL or FDS_ERR_*
  PSZ pszTitle;        // the dialog's title; NULL: a standard title
  PSZ pszOKButton;
  PFNWP pfnDlgProc;
  PSZ pszIType;
  PAPSZ papszITypeList;
  PSZ pszIDrive;
  PAPSZ papszIDriveList;
  HMODULE hMod;
  CHAR szFullFile[CCHMAXPATH];  // before: a path, a directory or a list of wildcards
                                // such as "*.exe;*.cmd;*.bat"; afterwards: the file chosen
  PAPSZ papszFQFilename;
  ULONG ulFQFCount;
  USHORT usDlgId;
  SHORT x;
  SHORT y;
  SHORT sEAType;
} FILEDLG, *PFILEDLG;

#define FDS_CENTER 0x00000001UL       // centred on its owner
#define FDS_OPEN_DIALOG 0x00000100UL  // choose a file to open; a new name may be typed
#define FDS_SAVEAS_DIALOG 0x00000200UL

#define FDS_SUCCESSFUL 0
#define FDS_ERR_PATH_TOO_LONG 8  // the chosen file's name does not fit szFullFile

// Runs the file dialog modally over hwndOwner; the watcher's sent messages are served
// meanwhile. Wildcards that name program files (*.exe, *.com, *.cmd, *.bat) also offer the
// executable files of any name, and the dialog starts on those. A chosen name that does not
// fit szFullFile is refused (lReturn DID_CANCEL), never cut. Returns nonzero when the
// dialog ran, 0 for a bad FILEDLG.
HWND WinFileDlg(HWND hwndParent, HWND hwndOwner, PFILEDLG pfild);
