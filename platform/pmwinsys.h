// Inside the layer only: what the window part adds to the core part. The core (messages,
// timers, object windows, profile, sessions) runs without a window system; a program that
// shows windows installs the window part once, before its first WinInitialize.
#pragma once

#include <string>
#include <vector>

#include "platform/pmint.h"
#include "platform/pmres.h"

namespace pm {

// How the owning thread waits for work. The core brings a poll loop of its own; the window
// part brings Qt's, so that Qt's own loops (dialogs, message boxes, the file dialog) serve
// sent messages and timers as well.
struct EventLoop {
  bool (*start)();  // on the owning thread, when the window system comes up
  void (*stop)();
  // From any thread, with the queue lock held: the owning thread calls ServeWake() soon.
  void (*wake)();
  // The next timer is due in ms (-1: none runs): call RunDueTimers() then. Null for a loop
  // that asks MsUntilNextTimer() itself before it waits.
  void (*timersChanged)(int ms);
  // Waits at most timeoutMs (-1: without limit) for a wake-up, a due timer or, in the
  // window part, window events, and serves what came.
  void (*wait)(int timeoutMs);
};

// The core's own loop; and the loop in use while the window system is up (else null).
const EventLoop* CoreEventLoop();
const EventLoop* CurrentEventLoop();

struct WindowSystem {
  // The loop the window part waits in.
  const EventLoop* loop;
  // Brings up the window system (Qt's application object, German texts of Qt's dialogs);
  // false when there is no display to show windows on.
  bool (*start)();
  // True when the class is one of the standard control classes (WC_*).
  bool (*isControlClass)(PCSZ pszClass);
  // Gives a new window its widget (and a standard class its procedure); false on failure.
  bool (*attachWidget)(WindowRec& rec, HWND parent, LONG x, LONG y, LONG cx, LONG cy, PVOID pCtlData,
                       const DLGPRESPARAM* presParams);
  // Shows or hides the window's widget.
  void (*showWindow)(WindowRec& rec, bool show);
  // Frees what attachWidget made, when the window is destroyed.
  void (*detachWidget)(WindowRec& rec);
  // Windows owned by hwnd that are top-level windows themselves (destroyed with it).
  std::vector<HWND> (*ownedTopLevelWindows)(HWND hwnd);
  ULONG (*messageBox)(HWND hwndParent, HWND hwndOwner, PCSZ pszText, PCSZ pszCaption, ULONG idWindow,
                      ULONG flStyle);
  BOOL (*setActiveWindow)(HWND hwnd);
};

// The installed window part, or null in a program without windows.
const WindowSystem* InstalledWindowSystem();
void InstallWindowSystem(const WindowSystem* windowSystem);

// The answer a message box of this style gives when Enter is pressed: its default button.
ULONG DefaultMessageBoxAnswer(ULONG flStyle);

}  // namespace pm
