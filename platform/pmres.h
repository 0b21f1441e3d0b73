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
