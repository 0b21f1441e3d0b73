// Spin buttons: messages, query modes and notifications.
#pragma once

#include "platform/os2def.h"
