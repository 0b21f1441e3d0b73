// MainDlgProc: the main dialog, client of the main frame, with its status line, idle
// time, buttons and definition list.
#include <cstdio>

#include "defs/semdef.h"
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "ui/maindlg.h"
#include "watch/launcher.h"
#include "watch/watcher.h"

// The watcher found the semaphore file of definition i: say so, then start its program. A
// start that fails releases a watcher that would wait for the program's end.
static void SemFired(HWND hwnd, ULONG i) {
  // Room for the whole text with a program path of full length.
  char szText[64 + sizeof(apSemDefExp[0]->szProgram)];
  snprintf(szText, sizeof szText, "Semaphore #%d aktiv, warte auf Ende von %s", (int)(i + 1),
           apSemDefExp[i]->szProgram);
  WinSetDlgItemText(hwnd, IDC_STATUS, szText);
  if (!StartSemProgram(i)) DosPostEventSem(hevProgramEnded);
}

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

    case WM_APPTERMINATENOTIFY:
      DosPostEventSem(hevProgramEnded);
      return 0;

    case UM_CHECKING:
      fWatcherIdle = FALSE;
      WinSetDlgItemText(hwnd, IDC_STATUS, "Überprüfe Semaphores");
      return 0;

    case UM_IDLE:
      WinSetDlgItemText(hwnd, IDC_STATUS, fPaused ? "angehalten" : "Leerlauf");
      fWatcherIdle = TRUE;
      return 0;

    case UM_SEMFIRED:
      SemFired(hwnd, LONGFROMMP(mp1));
      return 0;

    case WM_CHAR:
      // Keyboard navigation between the controls.
      return WinDefDlgProc(hwnd, msg, mp1, mp2);
  }
  // WM_CLOSE included: the default procedure posts WM_QUIT, which ends the program.
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}
