// Test entry: window tests run on Qt's offscreen platform unless told otherwise; the core
// tests (KELVRIN_CORE_ONLY) run without the window part, on the core's own loop.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/os2.h"

int main(int argc, char** argv) {
#ifndef KELVRIN_CORE_ONLY
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  PmUseWindowSystem();
#endif
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
