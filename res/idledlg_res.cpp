// Dialog template 12: the idle time dialog, minutes and seconds in two spin buttons, below
// them the check box of the instant wake and the program to start when a program fails.
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "res/resources.h"

namespace {

// WS_GROUP on each label starts a new group, so no label joins the group of the control listed
// before it.
#define SS_LABEL (WS_VISIBLE | WS_GROUP | SS_TEXT | DT_LEFT | DT_TOP)
// Both number fields are masters, so each has its own arrows and neither spins the other. The
// justification is left out because it differs: minutes sit on the right of their field, seconds
// on the left.
#define SPBS_IDLE (WS_VISIBLE | WS_GROUP | WS_TABSTOP | SPBS_MASTER | SPBS_NUMERICONLY)

// Starts with the frame, then its controls. Heights count from the bottom: the buttons at 4 are
// the lowest row, the spin buttons at 66 the highest.
const DLGITEMDEF aIdleDlgItems[] = {
    {WC_FRAME, IDD_IDLETIME, "Kelvrin Einstellungen", WS_VISIBLE | WS_CLIPSIBLINGS | WS_SAVEBITS | FS_DLGBORDER, 12, 34,
     228, 88, FCF_TITLEBAR | FCF_SYSMENU, nullptr, nullptr},
    {WC_STATIC, -1, "", WS_VISIBLE | WS_GROUP | SS_GROUPBOX, 4, 22, 220, 62, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Leerlaufzeit:", SS_LABEL, 8, 68, 53, 8, 0, nullptr, nullptr},
    {WC_SPINBUTTON, IDC_IDLEMINUTES, "", SPBS_IDLE | SPBS_JUSTRIGHT, 68, 66, 28, 12, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Min.", SS_LABEL, 100, 68, 20, 8, 0, nullptr, nullptr},
    {WC_SPINBUTTON, IDC_IDLESECONDS, "", SPBS_IDLE | SPBS_JUSTLEFT, 120, 66, 28, 12, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Sek.", SS_LABEL, 152, 68, 20, 8, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_NOTIFY, "Sofort prüfen, wenn eine Semaphore-Datei erscheint",
     WS_VISIBLE | WS_GROUP | WS_TABSTOP | BS_AUTOCHECKBOX, 8, 52, 212, 10, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Bei Fehler starten (Programm und Parameter):", SS_LABEL, 8, 40, 212, 8, 0, nullptr, nullptr},
    {WC_ENTRYFIELD, IDC_ONFAILURE, "", WS_VISIBLE | WS_GROUP | WS_TABSTOP | ES_AUTOSCROLL | ES_MARGIN, 10, 28, 208, 8, 0,
     nullptr, nullptr},
    {WC_BUTTON, DID_OK, "OK", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT, 4, 4, 44, 14, 0, nullptr, nullptr},
    {WC_BUTTON, DID_CANCEL, "Abbruch", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 52, 4, 44, 14, 0, nullptr, nullptr},
};

// Twelve entries, the frame counted too; the array supplies the number.
const DLGTEMPLATEDEF dlgIdleTime = {437, 0, sizeof(aIdleDlgItems) / sizeof(aIdleDlgItems[0]), aIdleDlgItems};

// The size is that of the template structure alone; the items are reached through its pointer.
const RESOURCE aIdleResources[] = {
    {RT_DIALOG, IDD_IDLETIME, &dlgIdleTime, sizeof(dlgIdleTime)},
};

}  // namespace

// The table is complete at compile time, so unlike the about dialog nothing has to be built before
// this call.
void RegisterIdleDlgResources(void) {
  WinRegisterResources(NULLHANDLE, aIdleResources, sizeof(aIdleResources) / sizeof(aIdleResources[0]));
}
