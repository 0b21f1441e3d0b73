// ShowAboutDlg: the about dialog with the program's name and version, its icon and a pair
// of eyes that blink now and then and sometimes glance aside.
#include <cstdlib>

#include "platform/os2.h"
#include "res/kelvrin.h"
#include "sys/globals.h"
#include "ui/aboutdlg.h"

#define TID_ANIM 999
#define ANIM_FRAMES 5
#define ROW_BLINK 0
#define ROW_GLANCE 1

// Loaded once for the whole run; later openings use them again.
static HBITMAP ahbmAnim[ANIM_FRAMES];

// The frames of a blink and of a glance; -1 ends a row. Both end on the resting frame 1.
static const LONG aAnimSeq[2][7] = {
    {2, 3, 4, 3, 2, 1, -1},
    {0, 1, -1},
};
static LONG iAnimSeq;   // the row being played
static LONG iAnimStep;  // the next cell of that row

void LoadAnimBitmaps(void) {
  HPS hps = WinGetScreenPS(HWND_DESKTOP);
  for (int i = 0; i < ANIM_FRAMES; i++) {
    // A frame that fails stays 0, and the next opening tries again.
    if (!ahbmAnim[i]) ahbmAnim[i] = GpiLoadBitmap(hps, NULLHANDLE, ID_BMP_FIRST + i, 32, 32);
  }
  WinReleasePS(hps);
}

// One step of the animation. At the end of a row the next row is chosen (a glance one
// time in four) and the pause before it drawn: 200, 900, 1600 or 2300 ms. The first frame
// of a row sets the row's pace.
static void AnimStep(HWND hwnd) {
  LONG f = aAnimSeq[iAnimSeq][iAnimStep];

  if (f < 0) {
    iAnimSeq = (rand() & 3) == 0 ? ROW_GLANCE : ROW_BLINK;
    iAnimStep = 0;
    WinStopTimer(hab, hwnd, TID_ANIM);
    WinStartTimer(hab, hwnd, TID_ANIM, (rand() % 4) * 700 + 200);
    return;
  }
  if (iAnimStep == 0) {
    WinStopTimer(hab, hwnd, TID_ANIM);
    WinStartTimer(hab, hwnd, TID_ANIM, iAnimSeq == ROW_GLANCE ? 700 : 60);
  }
  iAnimStep++;
  WinSendDlgItemMsg(hwnd, IDC_ABOUTANIM, SM_SETHANDLE, MPFROMLONG(ahbmAnim[f]), MPVOID);
}

MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      WinSetDlgItemText(hwnd, IDC_ABOUTVERSION, "Kelvrin V1.03");
      LoadAnimBitmaps();
      iAnimSeq = ROW_BLINK;
      iAnimStep = 0;
      WinStartTimer(hab, hwnd, TID_ANIM, 1000);
      return 0;

    case WM_TIMER:
      AnimStep(hwnd);
      return 0;

    case WM_DESTROY:
      WinStopTimer(hab, hwnd, TID_ANIM);
      return 0;
  }
  // OK, Esc and the system menu's close end the dialog.
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

void ShowAboutDlg(HWND hwndOwner) { WinDlgBox(HWND_DESKTOP, hwndOwner, AboutDlgProc, NULLHANDLE, IDD_ABOUT, NULL); }
