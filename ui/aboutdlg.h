// The about dialog with its animated eyes.
#pragma once

#include "platform/os2def.h"

void ShowAboutDlg(HWND hwndOwner);
