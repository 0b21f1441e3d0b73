// Spin buttons: messages, query modes and notifications.
#pragma once

#include "platform/os2def.h"

// Messages to a spin button (WC_SPINBUTTON). Numeric spin buttons only: the value is a
// LONG between a lower and an upper limit.
#define SPBM_OVERRIDESETLIMITS 0x0200  // mp1 upper, mp2 lower limit; the value is not checked
#define SPBM_QUERYLIMITS 0x0201        // mp1 PLONG upper, mp2 PLONG lower
#define SPBM_SETTEXTLIMIT 0x0202       // mp1 the number of characters
#define SPBM_SPINUP 0x0203             // mp1 the number of steps
#define SPBM_SPINDOWN 0x0204
// mp1 PLONG receiving the value, mp2 MPFROM2SHORT(0, SPBQ_*). TRUE when the text in the
// field was a valid value within the limits; otherwise the last valid value is reported.
#define SPBM_QUERYVALUE 0x0205
#define SPBM_SETLIMITS 0x0207        // mp1 upper, mp2 lower limit; the value is kept within them
#define SPBM_SETCURRENTVALUE 0x0208  // mp1 the value; FALSE when it is outside the limits

// Query modes of SPBM_QUERYVALUE (SHORT2FROMMP(mp2)).
#define SPBQ_UPDATEIFVALID 0  // a valid typed value becomes the value
#define SPBQ_ALWAYSUPDATE 1   // an invalid text is replaced by the last valid value
#define SPBQ_DONOTUPDATE 3    // the text is only looked at

// Notifications (WM_CONTROL, SHORT2FROMMP(mp1)).
#define SPBN_UPARROW 0x020A
#define SPBN_DOWNARROW 0x020B
#define SPBN_ENDSPIN 0x020C
#define SPBN_CHANGE 0x020D
#define SPBN_SETFOCUS 0x020E
#define SPBN_KILLFOCUS 0x020F
