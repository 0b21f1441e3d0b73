// The standard file dialog.
#pragma once

#include "platform/os2def.h"
