// The sandbox has to exist before GLib first reads the environment, so this
// program has its own main.
#include <gtest/gtest.h>

#include "plugin_test_harness.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (the build does that to discover them) needs no
  // keyring.
  if (::testing::GTEST_FLAG(list_tests)) {
    return RUN_ALL_TESTS();
  }
  return tarnivex::engine::testing::RunTestsInSandbox();
}
