// Help manager: help instances, help tables and help messages.
#pragma once

#include "platform/os2def.h"

#define HM_MSG_BASE 0x0220
#define HM_DISPLAY_HELP 0x0222
#define HM_EXT_HELP 0x0223
#define HM_SET_ACTIVE_WINDOW 0x0224
#define HM_HELP_INDEX 0x022A
#define HM_HELP_CONTENTS 0x022B
#define HM_KEYS_HELP 0x022C
#define HM_ERROR 0x022E

#define HM_RESOURCEID 0
#define HM_PANELNAME 1

// Return codes of the help manager (HELPINIT.ulReturnCode, results of the HM_ messages).
#define HMERR_NO_WINDOW_SYSTEM 0x1000     // not called on the thread that owns the windows
#define HMERR_HELPTABLE_UNDEFINE 0x1009   // the help table is missing or malformed
#define HMERR_HELPITEM_NOT_FOUND 0x100B   // no table entry for the window
#define HMERR_PANEL_NOT_FOUND 0x1010      // the library holds no such panel
#define HMERR_OPEN_LIB_FILE 0x2003        // the library was not found or cannot be opened
#define HMERR_READ_LIB_FILE 0x2004        // the library cannot be read
#define HMERR_INVALID_LIB_FILE 0x2006     // the library is not in the help library format
#define HMERR_NO_MEMORY 0x2007

#define CMIC_HIDE_PANEL_ID 0x0000
#define CMIC_SHOW_PANEL_ID 0x0001

typedef USHORT* PHELPTABLE;

typedef struct _HELPINIT {
  ULONG cb;
  ULONG ulReturnCode;
  PSZ pszTutorialName;
  PHELPTABLE phtHelpTable;
  HMODULE hmodHelpTableModule;
  HMODULE hmodAccelActionBarModule;
  ULONG idAccelTable;
  ULONG idActionBar;
  PSZ pszHelpWindowTitle;
  ULONG fShowPanelId;
  PSZ pszHelpLibraryName;
} HELPINIT, *PHELPINIT;

// A help table given by resource id rather than by address: high word 0xFFFF.
#define HELPTABLE_FROM_RESOURCE(id) ((PHELPTABLE)(uintptr_t)(0xFFFF0000UL | (USHORT)(id)))

// Returns the help instance, or 0; ulReturnCode tells why a library could not be loaded.
HWND WinCreateHelpInstance(HAB hab, PHELPINIT phinitHMInitStructure);
BOOL WinDestroyHelpInstance(HWND hwndHelpInstance);
BOOL WinAssociateHelpInstance(HWND hwndHelpInstance, HWND hwndApp);
HWND WinQueryHelpInstance(HWND hwndApp);
