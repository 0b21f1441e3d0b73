// MainDlgProc: the main dialog, client of the main frame, with its status line, idle
// time, buttons and definition list.
#include "platform/os2.h"
#include "sys/globals.h"
#include "ui/maindlg.h"

MRESULT MainDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      return (MRESULT)FALSE;

    case WM_PAINT: {
      RECTL rcl;
      HPS hps = WinBeginPaint(hwnd, NULLHANDLE, &rcl);
      WinFillRect(hps, &rcl, SYSCLR_DIALOGBACKGROUND);
      WinEndPaint(hps);
      return 0;
    }

    case WM_BUTTON1DOWN:
    case WM_BUTTON2DOWN:
    case WM_BUTTON3DOWN:
      if (WinQueryActiveWindow(HWND_DESKTOP) != hwndFrame) WinSetActiveWindow(HWND_DESKTOP, hwndFrame);
      return 0;

    case WM_CHAR:
      // Keyboard navigation between the controls.
      return WinDefDlgProc(hwnd, msg, mp1, mp2);
  }
  // WM_CLOSE included: the default procedure posts WM_QUIT, which ends the program.
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}
