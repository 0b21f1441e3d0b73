// Entry fields: styles are in pmwin.h; their messages and notifications.
#pragma once

#include "platform/os2def.h"

// Messages to an entry field.
#define EM_QUERYCHANGED 0x0140  // TRUE when the text changed since the last query
#define EM_SETTEXTLIMIT 0x0143  // mp1: the most bytes (UTF-8) the text may take; a longer
                                // text is cut at a character boundary

// Notifications to the owner: WM_CONTROL, mp1 = MPFROM2SHORT(id, EN_*), mp2 = the field.
#define EN_CHANGE 0x0004
