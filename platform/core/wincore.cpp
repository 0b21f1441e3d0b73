// Window classes, window creation and destruction, relations, window words, window text,
// subclassing, timers and the default window procedure.
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>

#include "platform/pmtest.h"
#include "platform/pmint.h"
#include "platform/pmres.h"
#include "platform/pmwinsys.h"

namespace pm {
namespace {

struct ClassInfo {
  PFNWP proc;
  ULONG style;
  ULONG cbWindowData;
};

std::map<std::string, ClassInfo> classes;

struct Timer {
  uint64_t loopTimer = 0;  // 0 while held for a test
  ULONG period = 0;
};
std::map<std::pair<HWND, ULONG>, Timer> timers;
bool timersHeld = false;  // tests step the clock themselves
std::vector<PmTestTimerStart> heldStarts;

void FreeTimer(Timer& timer) { RemoveTimer(timer.loopTimer); }

void DropTimers(HWND hwnd) {
  for (auto it = timers.begin(); it != timers.end();) {
    if (it->first.first == hwnd) {
      FreeTimer(it->second);
      it = timers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace
}  // namespace pm

using namespace pm;

BOOL WinRegisterClass(HAB, PCSZ pszClassName, PFNWP pfnWndProc, ULONG flStyle, ULONG cbWindowData) {
  if (!pszClassName || !*pszClassName || !pfnWndProc) return FALSE;
  classes[pszClassName] = ClassInfo{pfnWndProc, flStyle, cbWindowData};
  return TRUE;
}

// Windows of the standard classes (WC_*) and of registered classes. A window below
// HWND_OBJECT has a procedure but nothing on screen; every other window gets its widget
// from the window part, and without one it cannot be made.
// pPresParams is a list of DLGPRESPARAM (see platform/pmres.h).
HWND WinCreateWindow(HWND hwndParent, PCSZ pszClass, PCSZ pszName, ULONG flStyle, LONG x, LONG y, LONG cx, LONG cy,
                     HWND hwndOwner, HWND, ULONG id, PVOID pCtlData, PVOID pPresParams) {
  if (!IsUiThread() || !pszClass) return 0;
  const WindowSystem* windowSystem = InstalledWindowSystem();
  bool control = windowSystem && windowSystem->isControlClass(pszClass);
  auto cls = classes.find(pszClass);
  if (!control && cls == classes.end()) {
    SetLastError(PMERR_INVALID_PARAMETERS);
    return 0;
  }
  if (hwndParent != HWND_DESKTOP && hwndParent != HWND_OBJECT && !FindWindow(hwndParent)) {
    SetLastError(PMERR_INVALID_HWND);
    return 0;
  }
  if (hwndParent != HWND_OBJECT && !windowSystem) {
    SetLastError(PMERR_INVALID_PARAMETERS);
    return 0;
  }
  auto* rec = new WindowRec;
  rec->className = pszClass;
  rec->proc = control ? nullptr : cls->second.proc;  // a control's comes with its widget
  rec->parent = (hwndParent == HWND_DESKTOP || hwndParent == HWND_OBJECT) ? 0 : hwndParent;
  rec->owner = hwndOwner;
  rec->id = id & 0xFFFF;
  rec->style = flStyle;
  rec->text = Utf8(pszName);
  HWND hwnd = AddWindow(rec);
  if (!hwnd) {
    delete rec;
    return 0;
  }
  if (windowSystem && !windowSystem->attachWidget(*rec, hwndParent, x, y, cx, cy, pCtlData,
                                                  static_cast<const DLGPRESPARAM*>(pPresParams))) {
    WinDestroyWindow(hwnd);
    return 0;
  }
  if (WinSendMsg(hwnd, WM_CREATE, pCtlData, nullptr)) {
    WinDestroyWindow(hwnd);  // a window that refuses creation is not kept
    return 0;
  }
  if (windowSystem && (rec = FindWindow(hwnd)) && (flStyle & WS_VISIBLE)) windowSystem->showWindow(*rec, true);
  return hwnd;
}

BOOL WinDestroyWindow(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !IsUiThread()) return FALSE;
  if (rec->destroying) return TRUE;
  rec->destroying = true;
  WinSendMsg(hwnd, WM_DESTROY, nullptr, nullptr);
  // Children go first so that none outlives the window that holds it; so do the windows
  // this one owns, as the classic window manager does with frames and their dialogs.
  std::vector<HWND> children = ChildWindows(hwnd);
  for (HWND child : children) WinDestroyWindow(child);
  const WindowSystem* windowSystem = InstalledWindowSystem();
  if (windowSystem) {
    for (HWND owned : windowSystem->ownedTopLevelWindows(hwnd)) WinDestroyWindow(owned);
  }
  DropTimers(hwnd);
  if (rec->onDestroy) rec->onDestroy(*rec);
  if (windowSystem) windowSystem->detachWidget(*rec);
  DropPostedMessagesFor(hwnd);
  // Remove from the table last: until here the handle stays valid for WM_DESTROY.
  ReleaseWindowSlot(hwnd);
  delete rec;
  return TRUE;
}

BOOL WinIsWindow(HAB, HWND hwnd) { return FindWindow(hwnd) != nullptr; }

HWND WinQueryWindow(HWND hwnd, LONG cmd) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec) return 0;
  switch (cmd) {
    case QW_PARENT:
      return rec->parent ? rec->parent : HWND_DESKTOP;
    case QW_OWNER:
      return rec->owner;
    case QW_FRAMEOWNER:
      return rec->owner;
    case QW_TOP:
    case QW_BOTTOM: {
      std::vector<HWND> kids = ChildWindows(hwnd);
      if (kids.empty()) return 0;
      return cmd == QW_TOP ? kids.front() : kids.back();
    }
    case QW_NEXT:
    case QW_PREV: {
      std::vector<HWND> sibs = ChildWindows(rec->parent);
      for (size_t i = 0; i < sibs.size(); ++i) {
        if (sibs[i] != hwnd) continue;
        if (cmd == QW_NEXT) return i + 1 < sibs.size() ? sibs[i + 1] : 0;
        return i > 0 ? sibs[i - 1] : 0;
      }
      return 0;
    }
    default:
      return 0;
  }
}

HWND WinWindowFromID(HWND hwndParent, ULONG id) {
  HWND parent = hwndParent == HWND_DESKTOP ? 0 : hwndParent;
  if (parent && !FindWindow(parent)) return 0;
  for (HWND child : ChildWindows(parent)) {
    WindowRec* rec = FindWindow(child);
    if (rec && rec->id == (id & 0xFFFF)) return child;
  }
  return 0;
}

ULONG WinQueryWindowUShortId(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  return rec ? rec->id : 0;
}

PFNWP WinSubclassWindow(HWND hwnd, PFNWP pfnwp) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !pfnwp) return nullptr;
  PFNWP old = rec->proc;
  rec->proc = pfnwp;
  return old;
}

PVOID WinQueryWindowPtr(HWND hwnd, LONG index) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec) return nullptr;
  auto it = rec->ptrs.find(index);
  return it == rec->ptrs.end() ? nullptr : it->second;
}

BOOL WinSetWindowPtr(HWND hwnd, LONG index, PVOID p) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec) return FALSE;
  rec->ptrs[index] = p;
  return TRUE;
}

// Starting a timer that runs already restarts it with the new period. WM_TIMER carries the
// timer's id in mp1.
ULONG WinStartTimer(HAB, HWND hwnd, ULONG idTimer, ULONG dtTimeout) {
  if (!IsUiThread() || !FindWindow(hwnd)) return 0;
  Timer& timer = timers[{hwnd, idTimer}];
  timer.period = dtTimeout;
  ULONG period = std::min<ULONG>(dtTimeout, 0x7FFFFFFF);
  if (timersHeld) {
    heldStarts.push_back(PmTestTimerStart{hwnd, idTimer, dtTimeout});
  } else if (!timer.loopTimer || !RestartTimer(timer.loopTimer, period)) {
    timer.loopTimer = AddTimer(period, true, [hwnd, idTimer] {
      if (FindWindow(hwnd)) WinSendMsg(hwnd, WM_TIMER, MPFROMSHORT(idTimer), nullptr);
    });
  }
  return idTimer ? idTimer : 1;
}

BOOL WinStopTimer(HAB, HWND hwnd, ULONG idTimer) {
  if (!IsUiThread()) return FALSE;
  auto it = timers.find({hwnd, idTimer});
  if (it == timers.end()) return FALSE;
  FreeTimer(it->second);
  timers.erase(it);
  return TRUE;
}

void PmTestHoldTimers(bool hold) {
  timersHeld = hold;
  heldStarts.clear();
}

std::vector<PmTestTimerStart> PmTestTakeTimerStarts() {
  std::vector<PmTestTimerStart> out;
  out.swap(heldStarts);
  return out;
}

ULONG PmTestTimerPeriod(HWND hwnd, ULONG idTimer) {
  auto it = timers.find({hwnd, idTimer});
  return it == timers.end() ? 0 : std::max<ULONG>(it->second.period, 1);
}

bool PmTestFireTimer(HWND hwnd, ULONG idTimer) {
  if (!timers.count({hwnd, idTimer}) || !FindWindow(hwnd)) return false;
  WinSendMsg(hwnd, WM_TIMER, MPFROMSHORT(idTimer), nullptr);
  return true;
}

// Windows and their widgets belong to the thread that owns the windows.
BOOL WinSetWindowText(HWND hwnd, PCSZ pszText) {
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !IsUiThread()) return FALSE;
  std::string shown = std::move(rec->text);
  rec->text = Utf8(pszText);
  if (rec->onTextChanged && !DeferTextToFrame(*rec, shown)) rec->onTextChanged(*rec);
  return TRUE;
}

static std::string CurrentText(WindowRec& rec) { return rec.queryText ? rec.queryText(rec) : rec.text; }

LONG WinQueryWindowTextLength(HWND hwnd) {
  WindowRec* rec = FindWindow(hwnd);
  return rec && IsUiThread() ? static_cast<LONG>(CurrentText(*rec).size()) : 0;
}

LONG WinQueryWindowText(HWND hwnd, LONG cchBufferMax, PCH pchBuffer) {
  if (!pchBuffer || cchBufferMax <= 0) return 0;
  pchBuffer[0] = 0;
  WindowRec* rec = FindWindow(hwnd);
  if (!rec || !IsUiThread()) return 0;
  std::string text = CurrentText(*rec);
  size_t n = TruncateUtf8(text, static_cast<size_t>(cchBufferMax) - 1);
  memcpy(pchBuffer, text.data(), n);
  pchBuffer[n] = 0;
  return static_cast<LONG>(n);
}

MRESULT WinDefWindowProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  switch (msg) {
    case WM_CLOSE:
      // Closing a window that does not handle WM_CLOSE itself ends the message loop.
      WinPostMsg(0, WM_QUIT, nullptr, nullptr);
      return nullptr;
    default:
      return nullptr;
  }
}
