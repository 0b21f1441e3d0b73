// Graphics: presentation spaces and bitmaps.
#pragma once

#include "platform/os2def.h"

// A presentation space of the whole screen, for loading bitmaps; 0 without a window system.
HPS WinGetScreenPS(HWND hwndDesktop);
BOOL WinReleasePS(HPS hps);

// Loads the bitmap resource idBitmap (RT_BITMAP, the bytes of a bitmap file) of module
// hmod (0: the program itself). cx and cy of 0 keep the bitmap's own size; other values
// scale it. Returns a handle that stays valid until GpiDeleteBitmap, or 0 when the
// resource is missing or cannot be decoded.
HBITMAP GpiLoadBitmap(HPS hps, HMODULE hmod, ULONG idBitmap, LONG cx, LONG cy);
BOOL GpiDeleteBitmap(HBITMAP hbm);
