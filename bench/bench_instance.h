// The instance benchmark's summary, printed with the other ratios at the end of the run.
#pragma once

#include <cstdio>

void PrintInstanceRatios(FILE* out);
