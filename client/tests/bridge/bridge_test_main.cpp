// The sandbox has to exist before GLib first reads the environment, so this
// program has its own main.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include "bridge_test_support.h"
#include "support/main_loop_wait.h"
#include "support/temp_dir.h"

namespace tarnivex::client::testing {
namespace {

using tarnivex::testing::PrivateKeyring;
using tarnivex::testing::TempDir;

Sandbox* g_sandbox = nullptr;
PrivateKeyring* g_keyring = nullptr;

void Set(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

int RunTestsInSandbox() {
  TempDir root;
  for (const char* folder : {"home", "config", "data", "cache", "runtime"})
    std::filesystem::create_directories(root / folder);
  ::chmod((root / "runtime").c_str(), 0700);
  Sandbox sandbox{root.path(), root / "config"};

  Set("HOME", root / "home");
  Set("XDG_CONFIG_HOME", sandbox.config_home);
  Set("XDG_DATA_HOME", root / "data");
  Set("XDG_CACHE_HOME", root / "cache");
  Set("XDG_RUNTIME_DIR", root / "runtime");
  Set("NO_AT_BRIDGE", "1");
  Set("GIO_USE_VFS", "local");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // Nothing here may reach the machine's system bus.
  Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus"));
  // The session bus of the whole program: the keyring's, which activates
  // nothing.
  auto keyring = std::make_unique<PrivateKeyring>();
  Set("DBUS_SESSION_BUS_ADDRESS", keyring->address());

  g_sandbox = &sandbox;
  g_keyring = keyring.get();
  const int status = RUN_ALL_TESTS();
  // libsecret keeps its service object for the process; GDBus frees what
  // its signal subscriptions hold from idle callbacks on this context.
  secret_service_disconnect();
  tarnivex::testing::RunFor(std::chrono::milliseconds(100));
  g_keyring = nullptr;
  keyring.reset();
  g_sandbox = nullptr;
  return status;
}

}  // namespace

const Sandbox& TestSandbox() {
  return *g_sandbox;
}

tarnivex::testing::PrivateKeyring& TestKeyring() {
  return *g_keyring;
}

}  // namespace tarnivex::client::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests (the build does that to discover them) needs no
  // sandbox.
  if (::testing::GTEST_FLAG(list_tests))
    return RUN_ALL_TESTS();
  return tarnivex::client::testing::RunTestsInSandbox();
}
