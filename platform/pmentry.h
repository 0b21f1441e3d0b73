// Entry fields: styles are in pmwin.h; their messages and notifications.
#pragma once

#include "platform/os2def.h"
