// ShowAboutDlg: the about dialog.
#include "platform/os2.h"
#include "ui/aboutdlg.h"

void ShowAboutDlg(HWND hwndOwner) {}
