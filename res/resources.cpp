// The main window's resources: dialog template 11 (the main dialog), menu 10 (the main
// frame's action bar) and icon 10, registered with the window layer at start.
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "res/resources.h"

// Declared outside the unnamed namespace, as inside it the name would mean a separate object of
// this file. The extern is needed because a const object is otherwise private to its source file.
extern const POINTERDEF ptrKelvrin;  // res/icon.cpp

namespace {

// ---- Dialog template 11: the main dialog, client of the main frame -----------------

#define SS_TEXTSTYLE (WS_VISIBLE | WS_GROUP | SS_TEXT | DT_LEFT | DT_TOP)
// A mouse click on these buttons leaves the keyboard focus where it was, for example in the list;
// the Tab key still reaches them.
#define BS_MAINSTYLE (WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON | BS_NOPOINTERFOCUS)

// Font for the semaphore list only; the entry with id 0 ends the list.
const DLGPRESPARAM aListPresParams[] = {
    {PP_FONTNAMESIZE, "8.Helv"},
    {0, nullptr},
};

// Status line at the bottom, the list in the middle, idle time and buttons at the top.
const DLGITEMDEF aMainDlgItems[] = {
    {WC_FRAME, FID_CLIENT, "Kelvrin", WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 365, 109, FCF_NOBYTEALIGN, nullptr, nullptr},
    {WC_STATIC, -1, "", WS_VISIBLE | WS_GROUP | SS_GROUPBOX, 4, 4, 356, 16, 0, nullptr, nullptr},
    {WC_STATIC, -1, "", WS_VISIBLE | WS_GROUP | SS_GROUPBOX, 4, 92, 176, 16, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Status:", SS_TEXTSTYLE, 8, 6, 40, 8, 0, nullptr, nullptr},
    {WC_STATIC, IDC_STATUS, "--", SS_TEXTSTYLE, 48, 6, 308, 8, 0, nullptr, nullptr},
    {WC_STATIC, -1, "Leerlaufzeit:", SS_TEXTSTYLE, 8, 94, 64, 8, 0, nullptr, nullptr},
    {WC_STATIC, IDC_IDLETIME, "--", SS_TEXTSTYLE, 72, 94, 76, 8, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_PAUSE, "Anhalten", BS_MAINSTYLE, 184, 91, 56, 14, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_ACTIVATE, "Aktivieren", BS_MAINSTYLE, 244, 91, 56, 14, 0, nullptr, nullptr},
    {WC_BUTTON, IDC_TEST, "Sem. Test", BS_MAINSTYLE, 304, 91, 56, 14, 0, nullptr, nullptr},
    {WC_CONTAINER, IDC_SEMLIST, "",
     WS_VISIBLE | WS_TABSTOP | CCS_SINGLESEL | CCS_AUTOPOSITION | CCS_READONLY, 4, 20, 356, 69, 0, aListPresParams,
     nullptr},
};

// Eleven entries including the frame, whose id FID_CLIENT makes the dialog the client window of
// the main frame.
const DLGTEMPLATEDEF dlgMain = {437, 0, sizeof(aMainDlgItems) / sizeof(aMainDlgItems[0]), aMainDlgItems};

// ---- Menu 10: the action bar of the main frame -------------------------------------

const MENUITEMDEF aSetupItems[] = {
    {MIS_TEXT, 0, IDM_SETTINGS, "~Einstellungen...", nullptr},
    {MIS_SEPARATOR, MIA_DISABLED, -1, nullptr, nullptr},
    {MIS_TEXT, 0, IDM_ADDSEM, "Semaphore ~hinzufügen...", nullptr},
    {MIS_TEXT, 0, IDM_DELETESEM, "Semaphore ~löschen...", nullptr},
    {MIS_TEXT, 0, IDM_CONFIGSEM, "Semaphore ~konfigurieren...", nullptr},
};

// The letter behind a tilde selects the item from the keyboard. I, E, H and Ü differ, and a new
// item should keep them distinct.
const MENUITEMDEF aHelpItems[] = {
    {MIS_TEXT, 0, IDM_HELPCONTENTS, "~Inhalt", nullptr},
    {MIS_TEXT, 0, IDM_HELPEXTENDED, "~Erweiterte Hilfe", nullptr},
    {MIS_TEXT, 0, IDM_HELPHELP, "Hilfe für ~Hilfefunktion", nullptr},
    {MIS_SEPARATOR, MIA_DISABLED, -1, nullptr, nullptr},
    {MIS_TEXT, 0, IDM_ABOUT, "~Über Kelvrin", nullptr},
};

// Separators are entries like any other, so both pull-downs count five.
const MENUDEF menuSetup = {437, sizeof(aSetupItems) / sizeof(aSetupItems[0]), aSetupItems};
const MENUDEF menuHelp = {437, sizeof(aHelpItems) / sizeof(aHelpItems[0]), aHelpItems};

// Each entry points to the definition of its pull-down, so those have to stand above this table.
const MENUITEMDEF aMainMenuItems[] = {
    {MIS_TEXT | MIS_SUBMENU, 0, IDM_SETUP, "~Setup", &menuSetup},
    {MIS_TEXT | MIS_SUBMENU, 0, IDM_HELP, "~Hilfe", &menuHelp},
};

const MENUDEF menuMain = {437, sizeof(aMainMenuItems) / sizeof(aMainMenuItems[0]), aMainMenuItems};

// Menu and icon share the number 10 and are told apart by their type, so a number has to be unique
// only within one type.
const RESOURCE aResources[] = {
    {RT_DIALOG, IDD_MAIN, &dlgMain, sizeof(dlgMain)},
    {RT_MENU, ID_MAINWND, &menuMain, sizeof(menuMain)},
    {RT_POINTER, ID_MAINWND, &ptrKelvrin, sizeof(ptrKelvrin)},
};

}  // namespace

// Hands over this file's table, then lets the help tables and the other dialogs add theirs. A new
// resource file needs its own call here, or its resources are never registered.
void RegisterResources(void) {
  WinRegisterResources(NULLHANDLE, aResources, sizeof(aResources) / sizeof(aResources[0]));
  RegisterHelpTables();
  RegisterSemDlgResources();
  RegisterIdleDlgResources();
  RegisterAboutDlgResources();
}
