// Graphics: presentation spaces and bitmaps.
#pragma once

#include "platform/os2def.h"
