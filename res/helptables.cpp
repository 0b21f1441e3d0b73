// The help tables: table 500 ties each window to its subtable and extended help panel,
// subtables 501 to 504 tie menu items and controls to their help panels.
#include "platform/os2.h"
#include "res/kelvrin.h"
#include "res/resources.h"

// The stored layout has no gaps: a table entry is 8 bytes, the subtable reference sits at
// offset 2.
#pragma pack(push, 2)

typedef struct _HELPTABLEENTRY {
  USHORT idAppWindow;
  ULONG ulSubTable;  // low word the subtable's resource id, high word 0xFFFF
  USHORT idExtPanel;
} HELPTABLEENTRY;
static_assert(sizeof(HELPTABLEENTRY) == 8, "help table entries are 8 bytes");

static const struct {
  HELPTABLEENTRY aEntries[4];
  USHORT usEnd;
} htMain = {
    {
        {ID_MAINWND, MAKEULONG(ID_HELPSUB_MAIN, 0xFFFF), PANEL_MAIN},
        {IDD_MAIN, MAKEULONG(ID_HELPSUB_MAINDLG, 0xFFFF), PANEL_MAIN},
        {IDD_IDLETIME, MAKEULONG(ID_HELPSUB_IDLETIME, 0xFFFF), PANEL_IDLETIME},
        {IDD_SEMSETTINGS, MAKEULONG(ID_HELPSUB_SEMSETTINGS, 0xFFFF), PANEL_SEMSETTINGS},
    },
    0,
};

#pragma pack(pop)

// Subtables: the entry size in words, then pairs of item id and panel id, ended by 0.
static const USHORT hstMain[] = {
    2,
    IDM_SETTINGS, PANEL_SETTINGS,
    IDM_DELETESEM, PANEL_DELETESEM,
    IDM_ADDSEM, PANEL_ADDSEM,
    IDM_CONFIGSEM, PANEL_CONFIGSEM,
    0,
};
static const USHORT hstMainDlg[] = {2, 0};
static const USHORT hstIdleTime[] = {2, 0};
static const USHORT hstSemSettings[] = {2, 0};

static const RESOURCE aHelpResources[] = {
    {RT_HELPTABLE, ID_HELPTABLE, &htMain, sizeof(htMain)},
    {RT_HELPSUBTABLE, ID_HELPSUB_MAIN, hstMain, sizeof(hstMain)},
    {RT_HELPSUBTABLE, ID_HELPSUB_MAINDLG, hstMainDlg, sizeof(hstMainDlg)},
    {RT_HELPSUBTABLE, ID_HELPSUB_IDLETIME, hstIdleTime, sizeof(hstIdleTime)},
    {RT_HELPSUBTABLE, ID_HELPSUB_SEMSETTINGS, hstSemSettings, sizeof(hstSemSettings)},
};

void RegisterHelpTables(void) {
  WinRegisterResources(NULLHANDLE, aHelpResources, sizeof(aHelpResources) / sizeof(aHelpResources[0]));
}
