// The instance benchmark's summary, printed with the other ratios at the end of the run.
#pragma once

void PrintInstanceRatios(void);
