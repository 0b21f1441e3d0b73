// Starting the program of a definition as a new session.
#pragma once

#include "platform/os2def.h"

// The application handle, or 0 after the error box when the start failed.
HAPP StartSemProgram(ULONG i);
