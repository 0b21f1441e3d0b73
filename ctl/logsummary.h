// kelvrinctl log --summary: the run log's lines per definition, counted and drawn.
#pragma once

#include <string>

#include "platform/os2def.h"

// The summary of the log text for the cDays days before llNowMs (ms since 1970): per
// definition the runs (ends and start errors), the failures among them, median and longest
// run time, and the runs per hour as a line of block characters (fUtf8) or ASCII; or all
// that as JSON.
std::string FormatLogSummary(const std::string& strLog, long long llNowMs, int cDays, BOOL fUtf8, BOOL fJson);
