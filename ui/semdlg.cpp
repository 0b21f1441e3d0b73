// EditSemDef: the semaphore settings dialog.
#include "platform/os2.h"
#include "ui/semdlg.h"

void EditSemDef(HWND hwndOwner, BOOL fAdd) {}
