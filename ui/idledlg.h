// The idle time dialog.
#pragma once

#include "platform/os2def.h"

void EditIdleTime(HWND hwndOwner);
