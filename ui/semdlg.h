// The semaphore settings dialog: definitions added and changed.
#pragma once

#include "platform/os2def.h"

void EditSemDef(HWND hwndOwner, BOOL fAdd);
