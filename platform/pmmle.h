// Multi-line entry fields: messages and notifications.
#pragma once

#include "platform/os2def.h"
