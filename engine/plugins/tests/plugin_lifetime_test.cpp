// Both plug-ins live as long as what they handed the registrar, not as long
// as the registrar: the view keeps the former and drops the latter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin_test_harness.h"
#include "secure_storage_plugin.h"
#include "support/main_loop_wait.h"
#include "url_launcher_plugin.h"

namespace tarnivex::engine {
namespace {

using tarnivex::testing::RunPending;
using testing::Describe;
using testing::Invoke;
using testing::TestKeyring;
using testing::TestRegistrar;
using Kind = MethodResponse::Kind;

struct PluginCase {
  void (*register_plugin)(PluginRegistrar*);
  const char* channel;
  const char* method;
  Value arguments;
};

TEST(PluginLifetimeTest, PluginAnswersUntilWhatItHandedOverIsReleased) {
  TestKeyring().startKeyring();
  // Calls that touch neither the keyring's items nor the browser.
  const std::vector<PluginCase> cases = {
      {&SecureStoragePluginRegisterWithRegistrar, kSecureStorageChannel, "delete",
       ValueMap{{"key", "lifetime-test"}}},
      {&UrlLauncherPluginRegisterWithRegistrar, kUrlLauncherChannel, "launch",
       ValueMap{{"url", "file:///etc/passwd"}}},
  };
  for (const PluginCase& plugin : cases) {
    Messenger messenger;
    std::vector<std::shared_ptr<void>> plugins;
    {
      TestRegistrar registrar(messenger, plugins);
      plugin.register_plugin(&registrar);
    }
    ASSERT_EQ(plugins.size(), 1u) << plugin.channel;
    const MethodResponse alive = Invoke(messenger, plugin.channel, plugin.method, plugin.arguments);
    EXPECT_NE(alive.kind, Kind::kNotImplemented) << plugin.channel << ": " << Describe(alive);

    plugins.clear();
    const MethodResponse gone = Invoke(messenger, plugin.channel, plugin.method, plugin.arguments);
    EXPECT_EQ(gone.kind, Kind::kNotImplemented) << plugin.channel << ": " << Describe(gone);
    RunPending();
  }
}

}  // namespace
}  // namespace tarnivex::engine
