// Test entry: window tests run on Qt's offscreen platform unless told otherwise.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/os2.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  PmUseWindowSystem();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
