// Everything the program may call of the platform layer.
#pragma once

#include "platform/os2def.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "platform/pmentry.h"
#include "platform/pmmle.h"
#include "platform/pmspin.h"
#include "platform/pmcnr.h"
#include "platform/pmfiledlg.h"
#include "platform/pmgpi.h"
#include "platform/pmshl.h"
#include "platform/pmhelp.h"
#include "platform/pmres.h"
#include "platform/pmdata.h"
