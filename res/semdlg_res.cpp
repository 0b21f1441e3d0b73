// Dialog template 13: the semaphore settings dialog with its controls, in creation and tab
// order: the semaphore, its limits, the window and the multitasking choices, the buttons.
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "res/resources.h"

namespace {

// Describes the dialog as constant data: the item table holds the controls, the template points to
// it with its length, and the resource table ties the template to IDD_SEMSETTINGS for the one
// function that registers it. The macros hold the styles of labels, entry fields and search
// buttons; the other controls spell theirs out. Positions count from the lower left corner
// upwards.
#define SS_LABEL (WS_VISIBLE | SS_TEXT | DT_LEFT | DT_TOP)
// Carries no WS_GROUP, so a field stays in the group opened before it.
#define ES_FIELD (WS_VISIBLE | WS_TABSTOP | ES_AUTOSCROLL | ES_MARGIN)
#define BS_FIND (WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON)

// The first entry is the dialog frame itself; the rest lie inside it: the Grenzen box spans y 78
// to 116 (78 + 38), just below the Semaphore box that starts at 120. WS_GROUP on a box ends the
// group before it, so choosing IDC_WAIT leaves IDC_MODEWINDOW alone. Only the first radio button
// of a group has WS_TABSTOP, as the arrow keys move within it. A text that code must reach needs
// its own id, as IDC_SEMNOTE has, since the plain labels share -1.
const DLGITEMDEF aSemDlgItems[] = {
    {WC_FRAME, IDD_SEMSETTINGS, "Semaphore Einstellungen", WS_VISIBLE | WS_CLIPSIBLINGS | FS_DLGBORDER, 16, 8, 324, 215,
     FCF_TITLEBAR | FCF_SYSMENU, nullptr, nullptr},
    {WC_STATIC, -1, "Semaphore", WS_VISIBLE | SS_GROUPBOX, 4, 120, 316, 92, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Semaphore-Datei:", SS_LABEL | WS_GROUP, 12, 192, 75, 8, 0, nullptr, nullptr},
    {WC_ENTRYFIELD, IDC_SEMFILE, "", ES_FIELD, 102, 192, 162, 8, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_FINDSEMFILE, "Suchen...", BS_FIND, 268, 190, 48, 12, 0, nullptr, nullptr},
    {WC_STATIC, IDC_SEMNOTE, "", SS_LABEL, 102, 180, 212, 8, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Programmdatei:", SS_LABEL, 12, 166, 66, 8, 0, nullptr, nullptr},
    {WC_ENTRYFIELD, IDC_PROGRAM, "", ES_FIELD, 102, 166, 162, 8, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_FINDPROGRAM, "Suchen...", BS_FIND, 268, 164, 48, 12, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Parameter:", SS_LABEL, 12, 152, 46, 8, 0, nullptr, nullptr},
    {WC_ENTRYFIELD, IDC_PARAMS, "", ES_FIELD, 102, 152, 212, 8, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Arbeitsverzeichnis:", SS_LABEL, 12, 138, 81, 8, 0, nullptr, nullptr},
    {WC_ENTRYFIELD, IDC_WORKDIR, "", ES_FIELD, 102, 138, 212, 8, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_AUTODELETE, "Automatisch löschen", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 12, 122, 100, 10, 0,
     nullptr, nullptr},
    {WC_STATIC, -1, "Grenzen", WS_VISIBLE | WS_GROUP | SS_GROUPBOX, 4, 78, 316, 38, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Zeitlimit (Sekunden, 0 = keins):", SS_LABEL, 12, 96, 150, 8, 0, nullptr, nullptr},
    {WC_ENTRYFIELD, IDC_TIMEOUT, "", ES_FIELD, 170, 96, 40, 8, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Höchstens gleichzeitig (0 = beliebig):", SS_LABEL, 12, 82, 150, 8, 0, nullptr, nullptr},
    {WC_ENTRYFIELD, IDC_MAXRUNNING, "", ES_FIELD, 170, 82, 40, 8, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Fenster", WS_VISIBLE | WS_GROUP | SS_GROUPBOX, 4, 24, 112, 50, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_MODEAUTO, "Automatisch", WS_VISIBLE | WS_TABSTOP | BS_AUTORADIOBUTTON, 12, 54, 65, 10, 0, nullptr,
     nullptr},
    {WC_BUTTON, IDC_MODEWINDOW, "Fenster", WS_VISIBLE | BS_AUTORADIOBUTTON, 12, 44, 45, 10, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_MODEFULL, "Vollbild", WS_VISIBLE | BS_AUTORADIOBUTTON, 12, 34, 45, 10, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Multitasking", WS_VISIBLE | WS_GROUP | SS_GROUPBOX, 120, 24, 200, 50, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_WAIT, "auf Programmende warten", WS_VISIBLE | WS_TABSTOP | BS_AUTORADIOBUTTON, 128, 54, 123, 10, 0,
     nullptr, nullptr},
    {WC_BUTTON, IDC_PARALLEL, "Programm parallel ausführen", WS_VISIBLE | BS_AUTORADIOBUTTON, 128, 44, 133, 10, 0,
     nullptr, nullptr},
    {WC_BUTTON, IDC_MINIMIZED, "in Symbolgröße starten", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 128, 30, 111, 10,
     0, nullptr, nullptr},
    {WC_BUTTON, DID_OK, "OK", WS_VISIBLE | WS_GROUP | WS_TABSTOP | BS_PUSHBUTTON | BS_DEFAULT, 4, 4, 48, 14, 0, nullptr,
     nullptr},
    {WC_BUTTON, DID_CANCEL, "Abbruch", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 56, 4, 48, 14, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_SEMHELP, "Hilfe", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_HELP, 108, 4, 48, 14, 0, nullptr,
     nullptr},
};

// The count includes the frame, 30 entries here, and follows the table when a control is added.
const DLGTEMPLATEDEF dlgSemSettings = {437, 0, sizeof(aSemDlgItems) / sizeof(aSemDlgItems[0]), aSemDlgItems};

// The size is that of the template structure alone; the controls are reached through its pointer,
// valid throughout because the table has static storage.
const RESOURCE aSemDlgResources[] = {
    {RT_DIALOG, IDD_SEMSETTINGS, &dlgSemSettings, sizeof(dlgSemSettings)},
};

}  // namespace

void RegisterSemDlgResources(void) {
  WinRegisterResources(NULLHANDLE, aSemDlgResources, sizeof(aSemDlgResources) / sizeof(aSemDlgResources[0]));
}
