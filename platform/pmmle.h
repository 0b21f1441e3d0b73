// Multi-line entry fields: messages and notifications.
#pragma once

#include "platform/os2def.h"

// Messages to a multi-line entry field (WC_MLE). Its text is set and read with
// WinSetWindowText and WinQueryWindowText: UTF-8, ending at the first zero byte; bytes
// that are no valid UTF-8 show as replacement characters.
#define MLM_SETREADONLY 0x01B8    // mp1 TRUE or FALSE; returns the previous state
#define MLM_QUERYREADONLY 0x01B9  // TRUE when the user cannot change the text
