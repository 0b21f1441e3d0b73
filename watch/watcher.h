// The watcher thread and the messages it sends to the main dialog.
#pragma once

#include <cstdint>

#include "platform/pmwin.h"

#define UM_CHECKING (WM_USER + 1)
#define UM_IDLE (WM_USER + 2)
#define UM_SEMFIRED (WM_USER + 3)

void WatcherThread(uintptr_t ulArg);
