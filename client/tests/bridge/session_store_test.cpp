// The session store as the client runs it: through the secure-storage
// channel, over the real messenger, into the real plug-in, against a real
// gnome-keyring-daemon on the program's private session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge_test_support.h"
#include "messenger.h"
#include "plugin_registry.h"
#include "plugins/secure_storage_plugin.h"
#include "security/secure_storage.h"
#include "security/session_store.h"
#include "support/main_loop_wait.h"
#include "vpn/platform_exception.h"

namespace tarnivex::client {
namespace {

using testing::Await;
using testing::AwaitOk;
using testing::TestKeyring;

// Stands in for the view: keeps what the plug-in hands it.
class Registrar : public engine::PluginRegistrar {
 public:
  Registrar(engine::Messenger& messenger, std::vector<std::shared_ptr<void>>& plugins)
      : messenger_(messenger), plugins_(plugins) {}
  engine::Messenger& messenger() override { return messenger_; }
  engine::View& view() override {
    ADD_FAILURE() << "the plug-in asked for the view";
    std::abort();
  }
  void AddPlugin(std::shared_ptr<void> plugin) override { plugins_.push_back(std::move(plugin)); }

 private:
  engine::Messenger& messenger_;
  std::vector<std::shared_ptr<void>>& plugins_;
};

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestKeyring().startKeyring();
    Registrar registrar(messenger_, plugins_);
    engine::SecureStoragePluginRegisterWithRegistrar(&registrar);
    // Every test starts from an empty keyring of ours, whatever an earlier
    // one left.
    for (const char* prefix : {"linux.local", "linux.pilot", ""}) {
      SessionStore store = Store(prefix);
      AwaitOk(store.clearRefreshToken());
      AwaitOk(store.clearDeviceId());
      AwaitOk(storage_->remove(store._key(SessionStore::kBoundAccountKey)));
    }
  }

  void TearDown() override {
    plugins_.clear();
    tarnivex::testing::RunPending();
  }

  SessionStore Store(const std::string& prefix) { return SessionStore(storage_, prefix); }

  // What the store holds under exactly `key`, to see which key an item
  // really went to.
  std::optional<std::string> InKeyring(const std::string& key) {
    const auto outcome = Await(storage_->read(key));
    EXPECT_FALSE(outcome.error) << outcome.Describe();
    return outcome.value ? *outcome.value : std::nullopt;
  }

  engine::Messenger messenger_;
  std::vector<std::shared_ptr<void>> plugins_;
  std::shared_ptr<SecureStorage> storage_ = std::make_shared<ChannelSecureStorage>(messenger_);
};

TEST_F(SessionStoreTest, ValuesRoundTripUnderTheEnvironmentsKeys) {
  SessionStore pilot = Store("linux.pilot");
  EXPECT_EQ(AwaitOk(pilot.readRefreshToken()), std::nullopt);
  EXPECT_EQ(AwaitOk(pilot.readDeviceId()), std::nullopt);
  EXPECT_EQ(AwaitOk(pilot.readAccountId()), std::nullopt);

  // Texts the channel and the keyring must carry unchanged: accents, a
  // separator, an empty value (which the controller reads like none).
  AwaitOk(pilot.writeRefreshToken("rt-ñ·✓ with spaces"));
  AwaitOk(pilot.writeDeviceId("device-1"));
  AwaitOk(pilot.writeAccountId(""));
  EXPECT_EQ(AwaitOk(pilot.readRefreshToken()), "rt-ñ·✓ with spaces");
  EXPECT_EQ(AwaitOk(pilot.readDeviceId()), "device-1");
  EXPECT_EQ(AwaitOk(pilot.readAccountId()), "");

  // The stored keys are the prefix, a full stop and the key name.
  EXPECT_EQ(InKeyring("linux.pilot.tarnivex.refresh-token.v1"), "rt-ñ·✓ with spaces");
  EXPECT_EQ(InKeyring("linux.pilot.tarnivex.device-id.v1"), "device-1");
  EXPECT_EQ(InKeyring("linux.pilot.tarnivex.bound-account.v1"), "");

  // A write replaces; a clear deletes only its own item.
  AwaitOk(pilot.writeRefreshToken("rt-2"));
  EXPECT_EQ(AwaitOk(pilot.readRefreshToken()), "rt-2");
  AwaitOk(pilot.clearRefreshToken());
  EXPECT_EQ(AwaitOk(pilot.readRefreshToken()), std::nullopt);
  EXPECT_EQ(AwaitOk(pilot.readDeviceId()), "device-1");
  AwaitOk(pilot.clearDeviceId());
  EXPECT_EQ(AwaitOk(pilot.readDeviceId()), std::nullopt);
  EXPECT_EQ(AwaitOk(pilot.readAccountId()), "");
}

TEST_F(SessionStoreTest, EnvironmentsBuiltSideBySideNeverSeeEachOthersItems) {
  SessionStore local = Store("linux.local");
  SessionStore pilot = Store("linux.pilot");
  AwaitOk(local.writeDeviceId("local-device"));
  AwaitOk(local.writeRefreshToken("local-token"));
  AwaitOk(local.writeAccountId("local-account"));

  EXPECT_EQ(InKeyring("linux.local.tarnivex.device-id.v1"), "local-device");
  EXPECT_EQ(AwaitOk(pilot.readDeviceId()), std::nullopt);
  EXPECT_EQ(AwaitOk(pilot.readRefreshToken()), std::nullopt);
  EXPECT_EQ(AwaitOk(pilot.readAccountId()), std::nullopt);

  AwaitOk(pilot.writeDeviceId("pilot-device"));
  AwaitOk(pilot.clearDeviceId());
  EXPECT_EQ(AwaitOk(local.readDeviceId()), "local-device");
}

TEST_F(SessionStoreTest, AnEmptyPrefixGivesTheBareKeyName) {
  SessionStore bare = Store("");
  EXPECT_EQ(bare._key(SessionStore::kDeviceIdKey), "tarnivex.device-id.v1");
  AwaitOk(bare.writeDeviceId("bare-device"));
  EXPECT_EQ(InKeyring("tarnivex.device-id.v1"), "bare-device");
  EXPECT_EQ(InKeyring(".tarnivex.device-id.v1"), std::nullopt);
  EXPECT_EQ(AwaitOk(Store("linux.pilot").readDeviceId()), std::nullopt);
}

TEST_F(SessionStoreTest, ClearingItemsThatWereNeverStoredSucceeds) {
  SessionStore pilot = Store("linux.pilot");
  const auto device = Await(pilot.clearDeviceId());
  EXPECT_TRUE(device.done && !device.error) << device.Describe();
  const auto token = Await(pilot.clearRefreshToken());
  EXPECT_TRUE(token.done && !token.error) << token.Describe();
}

// The store's failures reach the caller as platform errors with the
// plug-in's code; nothing is swallowed on the way.
TEST_F(SessionStoreTest, AStoreFailureReachesTheCallerAsAPlatformError) {
  TestKeyring().stopKeyring();
  // libsecret keeps its connection to the service it found first.
  secret_service_disconnect();
  SessionStore pilot = Store("linux.pilot");
  const auto read = Await(pilot.readDeviceId());
  const auto* error = read.ErrorAs<PlatformException>();
  ASSERT_NE(error, nullptr) << read.Describe();
  EXPECT_EQ(error->code(), "SECURE_STORAGE_FAILED");
  EXPECT_TRUE(error->hasMessage());
  const auto write = Await(pilot.writeRefreshToken("never stored"));
  ASSERT_NE(write.ErrorAs<PlatformException>(), nullptr) << write.Describe();
  TestKeyring().startKeyring();
  secret_service_disconnect();
}

// Without the plug-in nobody answers: a failure of its own kind, not a
// platform error the controller would show as the store's message.
TEST_F(SessionStoreTest, NoStoreAtAllIsAMissingPluginNotAPlatformError) {
  plugins_.clear();
  const auto read = Await(Store("linux.pilot").readDeviceId());
  EXPECT_NE(read.ErrorAs<MissingPluginException>(), nullptr) << read.Describe();
  EXPECT_EQ(read.ErrorAs<PlatformException>(), nullptr);
}

}  // namespace
}  // namespace tarnivex::client
