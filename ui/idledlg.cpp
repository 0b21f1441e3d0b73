// EditIdleTime: the idle time dialog, which sets the time between two check passes in
// minutes and seconds, switches the instant wake and names the program for failures; after
// OK the main window shows the new time and the watcher wakes.
#include <cstdio>

#include "platform/os2.h"
#include "res/kelvrin.h"
#include "sys/dossem.h"
#include "sys/globals.h"
#include "ui/idledlg.h"
#include "watch/notify.h"

// What the fields showed when the dialog opened: an OK that leaves both as they were keeps
// the stored time, also one above 99:59 that the fields cannot show.
static LONG lShownMinutes, lShownSeconds;

// The spin buttons keep a stored time above 99:59 within their limits, so the minutes
// open as 99; a time the user sets is never more than 5999 seconds.
void InitIdleDlg(HWND hwnd) {
  ULONG ulSeconds = ulIdleSeconds;
  LONG lMinutes = (LONG)(ulSeconds / 60);
  LONG lSeconds = (LONG)(ulSeconds % 60);

  lShownMinutes = lMinutes > 99 ? 99 : lMinutes;
  lShownSeconds = lSeconds;

  WinSendDlgItemMsg(hwnd, IDC_IDLEMINUTES, SPBM_SETLIMITS, MPFROMLONG(99), MPFROMLONG(0));
  WinSendDlgItemMsg(hwnd, IDC_IDLESECONDS, SPBM_SETLIMITS, MPFROMLONG(59), MPFROMLONG(0));
  WinSendDlgItemMsg(hwnd, IDC_IDLEMINUTES, SPBM_SETCURRENTVALUE, MPFROMLONG(lMinutes), MPVOID);
  WinSendDlgItemMsg(hwnd, IDC_IDLESECONDS, SPBM_SETCURRENTVALUE, MPFROMLONG(lSeconds), MPVOID);
  WinSendDlgItemMsg(hwnd, IDC_NOTIFY, BM_SETCHECK, MPFROMSHORT(fNotify ? 1 : 0), MPVOID);
  char szCommand[CCH_ONFAILURE];
  DosEnterCritSec();
  snprintf(szCommand, sizeof szCommand, "%s", szOnFailure);
  DosExitCritSec();
  WinSendDlgItemMsg(hwnd, IDC_ONFAILURE, EM_SETTEXTLIMIT, MPFROMSHORT(CCH_ONFAILURE - 1), MPVOID);
  WinSetDlgItemText(hwnd, IDC_ONFAILURE, szCommand);
}

// A typed value is taken when it lies within the limits; otherwise the spin button
// reports its last valid value.
void ApplyIdleDlg(HWND hwnd) {
  LONG lMinutes = 0, lSeconds = 0;

  WinSendDlgItemMsg(hwnd, IDC_IDLEMINUTES, SPBM_QUERYVALUE, MPFROMP(&lMinutes), MPFROM2SHORT(0, SPBQ_UPDATEIFVALID));
  WinSendDlgItemMsg(hwnd, IDC_IDLESECONDS, SPBM_QUERYVALUE, MPFROMP(&lSeconds), MPFROM2SHORT(0, SPBQ_UPDATEIFVALID));
  if (lMinutes != lShownMinutes || lSeconds != lShownSeconds) ulIdleSeconds = (ULONG)(lMinutes * 60 + lSeconds);
  NotifyEnable(SHORT1FROMMR(WinSendDlgItemMsg(hwnd, IDC_NOTIFY, BM_QUERYCHECK, MPVOID, MPVOID)) != 0);
  char szCommand[CCH_ONFAILURE];
  WinQueryDlgItemText(hwnd, IDC_ONFAILURE, sizeof szCommand, szCommand);
  DosEnterCritSec();
  snprintf(szOnFailure, sizeof szOnFailure, "%s", szCommand);
  DosExitCritSec();
  WinDismissDlg(hwnd, DID_OK);
}

MRESULT IdleDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_INITDLG:
      InitIdleDlg(hwnd);
      return 0;

    case WM_COMMAND:
      if (SHORT1FROMMP(mp1) == DID_OK) {
        ApplyIdleDlg(hwnd);
        return 0;
      }
      break;
  }
  // DID_CANCEL (Abbruch, Esc, the system menu's close) ends the dialog with DID_CANCEL.
  return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

void EditIdleTime(HWND hwndOwner) {
  char szIdle[32];
  ULONG ulSeconds;

  if (WinDlgBox(HWND_DESKTOP, hwndOwner, IdleDlgProc, NULLHANDLE, IDD_IDLETIME, NULL) != DID_OK) return;
  ulSeconds = ulIdleSeconds;
  snprintf(szIdle, sizeof szIdle, "%02d:%02d min.", (int)(ulSeconds / 60), (int)(ulSeconds % 60));
  WinSetDlgItemText(hwndMainDlg, IDC_IDLETIME, szIdle);
  DosPostEventSem(hevWakeup);
}
