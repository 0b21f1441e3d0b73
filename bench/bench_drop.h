// The drop folder benchmarks' summary, printed with the other ratios at the end of the run.
#pragma once

#include <cstdio>

void PrintDropRatios(FILE* out);
