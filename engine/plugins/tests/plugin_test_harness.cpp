#include "plugin_test_harness.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/main_loop_wait.h"
#include "support/temp_dir.h"

namespace tarnivex::engine::testing {
namespace {

using tarnivex::testing::PrivateKeyring;
using tarnivex::testing::TempDir;
using tarnivex::testing::writeTextFile;

Sandbox* g_sandbox = nullptr;
PrivateKeyring* g_keyring = nullptr;

constexpr char kBrowserId[] = "tarnivex-test-browser.desktop";

void Set(const char* name, const std::string& value) {
  ::setenv(name, value.c_str(), 1);
}

// A browser that only writes down how it was started.
void InstallFakeBrowser(const TempDir& root, Sandbox* sandbox) {
  sandbox->opened_log = root / "opened";
  const std::string browser = root / "fake-browser";
  writeTextFile(browser,
                "#!/bin/sh\nprintf '%s %s\\n' \"$#\" \"$1\" >> '" + sandbox->opened_log + "'\n",
                0755);
  sandbox->browser_entry = root / "data/applications/" + kBrowserId;
  sandbox->browser_entry_text =
      "[Desktop Entry]\nType=Application\nName=Test browser\nExec=\"" + browser +
      "\" %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  writeTextFile(sandbox->browser_entry, sandbox->browser_entry_text);
  writeTextFile(root / "config/mimeapps.list",
                std::string("[Default Applications]\nx-scheme-handler/http=") + kBrowserId +
                    "\nx-scheme-handler/https=" + kBrowserId + "\n");
}

}  // namespace

const Sandbox& TestSandbox() {
  return *g_sandbox;
}
PrivateKeyring& TestKeyring() {
  return *g_keyring;
}

int RunTestsInSandbox() {
  TempDir root;
  for (const char* folder :
       {"home", "data/applications", "config", "cache", "data-dirs", "config-dirs", "runtime"}) {
    std::filesystem::create_directories(root / folder);
  }
  ::chmod((root / "runtime").c_str(), 0700);
  Sandbox sandbox;
  sandbox.root = root.path();
  InstallFakeBrowser(root, &sandbox);

  // Only the sandbox's desktop entries and defaults count: the machine's
  // own (its browser, its mimeapps.list) are out of sight.
  Set("HOME", root / "home");
  Set("XDG_DATA_HOME", root / "data");
  Set("XDG_CONFIG_HOME", root / "config");
  Set("XDG_CACHE_HOME", root / "cache");
  Set("XDG_DATA_DIRS", root / "data-dirs");
  Set("XDG_CONFIG_DIRS", root / "config-dirs");
  Set("XDG_RUNTIME_DIR", root / "runtime");
  Set("NO_AT_BRIDGE", "1");
  // Local files only (no gvfs), no portal in between, no display.
  Set("GIO_USE_VFS", "local");
  ::unsetenv("GTK_USE_PORTAL");
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  // Nothing here may reach the machine's system bus.
  Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus"));

  // The session bus of the whole program, the keyring's; it activates
  // nothing, so neither a portal nor the machine's keyring can appear on it.
  auto keyring = std::make_unique<PrivateKeyring>();
  Set("DBUS_SESSION_BUS_ADDRESS", keyring->address());

  g_sandbox = &sandbox;
  g_keyring = keyring.get();
  const int status = RUN_ALL_TESTS();
  // libsecret keeps its service object for the process; dropping it first
  // leaves LeakSanitizer only what is really lost.
  secret_service_disconnect();
  // GDBus frees what its signal subscriptions hold from idle callbacks on
  // this context; they have to run before the end.
  tarnivex::testing::RunFor(std::chrono::milliseconds(100));
  g_keyring = nullptr;
  keyring.reset();
  g_sandbox = nullptr;
  return status;
}

View& TestRegistrar::view() {
  ADD_FAILURE() << "a plug-in asked for the view";
  std::abort();
}

std::shared_ptr<Answer> InvokeLater(Messenger& messenger, const std::string& channel,
                                    const std::string& method, const Value& arguments) {
  MethodChannelClient client(messenger, channel, std::make_shared<const StandardMethodCodec>());
  auto answer = std::make_shared<Answer>();
  client.InvokeMethod(method, arguments, [answer](MethodResponse response) {
    answer->response = std::move(response);
    answer->count++;
  });
  return answer;
}

MethodResponse Invoke(Messenger& messenger, const std::string& channel, const std::string& method,
                      const Value& arguments) {
  const auto answer = InvokeLater(messenger, channel, method, arguments);
  EXPECT_TRUE(tarnivex::testing::RunUntil([&] { return answer->count > 0; }))
      << "no answer to \"" << method << "\"";
  return answer->response.value_or(MethodResponse::Error({"NO_ANSWER", "", Value()}));
}

std::string Describe(const MethodResponse& response) {
  switch (response.kind) {
    case MethodResponse::Kind::kSuccess:
      if (const auto* text = response.result.as<std::string>())
        return "success \"" + *text + "\"";
      return response.result.isNull() ? "success null" : "success (not text)";
    case MethodResponse::Kind::kError:
      return "error " + response.error.code + ": " + response.error.message;
    case MethodResponse::Kind::kNotImplemented:
      return "not implemented";
  }
  return "?";
}

}  // namespace tarnivex::engine::testing
