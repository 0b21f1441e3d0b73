// Milliseconds on the steady clock: for deadlines and ages within the process, never for a
// time of day.
#pragma once

#include <chrono>

inline long long SteadyMs(void) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
