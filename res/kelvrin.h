// Resource, control, command and help panel numbers shared by the resources and the code.
#pragma once

// Resources of the main window
#define ID_MAINWND 10          // main frame: menu 10, icon 10
#define IDD_MAIN 11            // main dialog template
#define IDD_IDLETIME 12        // idle time dialog
#define IDD_SEMSETTINGS 13     // semaphore settings dialog
#define IDD_ABOUT 14           // about dialog
#define ID_README 2710         // frame id of the README viewer (no resource)

// Controls of the main dialog
#define IDC_SEMLIST 101
#define IDC_IDLETIME 102
#define IDC_STATUS 103
#define IDC_TEST 104
#define IDC_PAUSE 106
#define IDC_ACTIVATE 107

// Controls of the semaphore settings dialog
#define IDC_FINDSEMFILE 130
#define IDC_FINDPROGRAM 131
#define IDC_SEMFILE 301
#define IDC_PROGRAM 302
#define IDC_AUTODELETE 303
#define IDC_PARAMS 304
#define IDC_WAIT 307
#define IDC_PARALLEL 308
#define IDC_MINIMIZED 309
#define IDC_WORKDIR 310
#define IDC_MODEAUTO 330
#define IDC_MODEWINDOW 331
#define IDC_MODEFULL 332
#define IDC_SEMHELP 999

// Menu: pull-downs and commands
#define IDM_SETUP 1
#define IDM_HELP 2
#define IDM_HELPCONTENTS 1102
#define IDM_HELPEXTENDED 1103
#define IDM_HELPHELP 1104
#define IDM_DELETESEM 1110
#define IDM_ADDSEM 1111
#define IDM_CONFIGSEM 1112
#define IDM_SETTINGS 1113
#define IDM_ABOUT 1199

// Help tables
#define ID_HELPTABLE 500
#define ID_HELPSUB_MAIN 501
#define ID_HELPSUB_MAINDLG 502
#define ID_HELPSUB_IDLETIME 503
#define ID_HELPSUB_SEMSETTINGS 504

// Help panels
#define PANEL_EXTENDED 600
#define PANEL_SEMSETTINGS 601
#define PANEL_IDLETIME 602
#define PANEL_MAIN 603
#define PANEL_SEMLIST 604
#define PANEL_SETTINGS 611
#define PANEL_ADDSEM 612
#define PANEL_CONFIGSEM 613
#define PANEL_DELETESEM 614

// Bitmaps of the about dialog
#define ID_BMP_FIRST 13000
#define ID_BMP_LAST 13004

// Controls of the idle time dialog
#define IDC_IDLEMINUTES 320
#define IDC_IDLESECONDS 321
#define IDC_NOTIFY 322
#define IDC_ONFAILURE 323

// Controls of the about dialog
#define IDC_ABOUTANIM 317
#define IDC_ABOUTVERSION 777
