// Everything the program may call of the platform layer.
#pragma once

#include "platform/os2def.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "platform/pmshl.h"
#include "platform/pmhelp.h"
#include "platform/pmres.h"
#include "platform/pmdata.h"
