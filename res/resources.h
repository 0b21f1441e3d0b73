// Registration of the program's resources with the window layer.
#pragma once

// Registers every resource of the program (dialogs, menu, icon, bitmaps, help tables);
// called once at start, before the first window is made.
void RegisterResources(void);
// The help tables 500 to 504; called by RegisterResources.
void RegisterHelpTables(void);
// Dialog template 13, the semaphore settings dialog; called by RegisterResources.
void RegisterSemDlgResources(void);
// Template 12, the idle time dialog; called by RegisterResources.
void RegisterIdleDlgResources(void);
// Template 14 and bitmaps 13000 to 13004, the about dialog; called by RegisterResources.
void RegisterAboutDlgResources(void);
