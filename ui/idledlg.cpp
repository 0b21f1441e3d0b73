// EditIdleTime: the idle time dialog.
#include "platform/os2.h"
#include "ui/idledlg.h"

void EditIdleTime(HWND hwndOwner) {}
