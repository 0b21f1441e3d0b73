// The table of the standard control classes: each class keeps its widget, window
// procedure and keys in a file of its own (button.cpp, static.cpp, container.cpp, ...);
// a new class adds one line here. Also the default procedure that all controls share.
#include <cstring>

#include "platform/pmwnd.h"

namespace pm {

QWidget* CreateFrameWidget(WindowRec& rec, QWidget* parent, const ControlInit& init);
QWidget* CreateMenuWidget(WindowRec& rec, QWidget* parent, const ControlInit& init);

namespace {

bool MenuOwnsKey(WindowRec&, USHORT, USHORT, USHORT) { return true; }

const ControlClass kFrameClass = {"#1", CreateFrameWidget, FrameWndProc, nullptr};
const ControlClass kMenuClass = {"#4", CreateMenuWidget, ControlDefProc, MenuOwnsKey};

const ControlClass* const kStandardClasses[] = {
    &kFrameClass,      // WC_FRAME

    &kButtonClass,     // WC_BUTTON, button.cpp

    &kEntryFieldClass, // WC_ENTRYFIELD, entryfield.cpp

    &kMenuClass,       // WC_MENU

    &kStaticClass,     // WC_STATIC, static.cpp

    &kContainerClass,  // WC_CONTAINER, container.cpp

    &kSpinButtonClass,  // WC_SPINBUTTON, spinbutton.cpp

    &kMleClass,        // WC_MLE, mle.cpp
};

}  // namespace

const ControlClass* FindControlClass(PCSZ pszClass) {
  if (!pszClass) return nullptr;
  for (const ControlClass* cls : kStandardClasses) {
    if (strcmp(cls->name, pszClass) == 0) return cls;
  }
  return nullptr;
}

MRESULT ControlDefProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
  if (msg == WM_CHAR) {
    WindowRec* rec = FindWindow(hwnd);
    if (!rec) return MRFROMLONG(FALSE);
    const ControlClass* cls = Ext(*rec).control;
    USHORT fs = SHORT1FROMMP(mp1), ch = SHORT1FROMMP(mp2), vk = SHORT2FROMMP(mp2);
    if (!(fs & KC_VIRTUALKEY)) vk = 0;
    if (cls && cls->ownsKey && cls->ownsKey(*rec, vk, ch, fs)) return MRFROMLONG(FALSE);
    return rec->owner ? WinSendMsg(rec->owner, WM_CHAR, mp1, mp2) : MRFROMLONG(FALSE);
  }
  return WinDefWindowProc(hwnd, msg, mp1, mp2);
}

}  // namespace pm
