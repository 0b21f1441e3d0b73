// Resources of the program's own module: dialog templates, menus, icons, bitmaps and help
// tables, kept as data by the program and registered with the layer once at start.
#pragma once

#include "platform/os2def.h"

#define RT_POINTER 1
#define RT_BITMAP 2
#define RT_MENU 3
#define RT_DIALOG 4
#define RT_HELPTABLE 18
#define RT_HELPSUBTABLE 19

typedef struct _RESOURCE {
  ULONG type;        // RT_*
  ULONG id;
  const void* data;  // format per type, see the structures of the window layer
  ULONG cb;          // size of the data in bytes
} RESOURCE, *PRESOURCE;

// Adds count resources of module hmod (0: the program itself) to the layer's table; a later
// entry of the same type and id replaces an earlier one. The data must live as long as the
// program.
BOOL WinRegisterResources(HMODULE hmod, const RESOURCE* table, ULONG count);
// The registered resource, or nullptr.
const RESOURCE* WinFindResource(HMODULE hmod, ULONG type, ULONG id);

// ---- RT_DIALOG: a dialog template -------------------------------------------------
// Item 0 is the dialog window itself (class WC_FRAME), the others its controls in
// creation and tab order. Coordinates are dialog units of the dialog's font, measured
// from the lower left corner of the dialog (for item 0: of its owner, or of the screen
// with FS_SCREENALIGN or without an owner). Texts are UTF-8.

// One presentation parameter, such as {PP_FONTNAMESIZE, "8.Helv"}; a list of them ends
// with the id 0.
typedef struct _DLGPRESPARAM {
  ULONG id;
  PCSZ pszValue;
} DLGPRESPARAM;

typedef struct _DLGITEMDEF {
  PCSZ pszClass;     // WC_* or the name of a registered class
  LONG id;           // 16-bit window id; -1 (65535) for controls that are never addressed
  PCSZ pszText;      // text or title; an icon or bitmap static gives "\xFF" and the
                     // 16-bit resource id, low byte first
  ULONG flStyle;     // WS_* | class styles
  LONG x, y, cx, cy;
  ULONG flCreateFlags;               // item 0 only: FCF_* of the dialog's frame
  const DLGPRESPARAM* pPresParams;   // NULL, or a list ended by the id 0
  PVOID pCtlData;                    // control data passed with WM_CREATE
} DLGITEMDEF;

typedef struct _DLGTEMPLATEDEF {
  ULONG codepage;    // the code page the texts were written for
  LONG idFocus;      // item that gets the focus first; 0: the first tab stop
  ULONG cItems;
  const DLGITEMDEF* aItems;
} DLGTEMPLATEDEF;

// ---- RT_MENU: a menu or an action bar ----------------------------------------------
// Texts mark their mnemonic with '~'.
struct _MENUDEF;

typedef struct _MENUITEMDEF {
  ULONG afStyle;     // MIS_*
  ULONG afAttribute; // MIA_*
  LONG id;           // command id; -1 for separators
  PCSZ pszText;
  const struct _MENUDEF* pSubmenu;  // with MIS_SUBMENU: the pull-down
} MENUITEMDEF;

typedef struct _MENUDEF {
  ULONG codepage;
  ULONG cItems;
  const MENUITEMDEF* aItems;
} MENUDEF;

// ---- RT_POINTER: an icon in several sizes ------------------------------------------
// Each image is an XPM picture ("cx cy colours chars-per-pixel", the colours, then the
// rows from the top); "None" marks transparent pixels.
typedef struct _POINTERIMAGEDEF {
  ULONG cx, cy;
  ULONG cxDisplay, cyDisplay;  // the display the image is meant for; 0: any
  const char* const* apszXpm;
} POINTERIMAGEDEF;

typedef struct _POINTERDEF {
  ULONG cImages;
  const POINTERIMAGEDEF* aImages;
} POINTERDEF;

// ---- RT_BITMAP ---------------------------------------------------------------------
// The bytes of a bitmap file (BITMAPFILEHEADER, then the information header, the colour
// table and the pixel rows from the bottom up).
