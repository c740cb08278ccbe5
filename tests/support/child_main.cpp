// Test main that lets the executable run as a child role of itself.
#include <gtest/gtest.h>

#include "child_process.h"

int main(int argc, char** argv) {
  const int childResult = kb::test::RunChildIfRequested(argc, argv);
  if (childResult >= 0) return childResult;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
