// The client's host bridge (LinuxVpnPlatform) against the real host channel
// on one messenger, with the real pilot service and keyring behind it: what
// the client sends must be what the host accepts, and what the host answers
// must read back as the client expects. The channel tests' fixture provides
// the world; the bridge replaces the fixture's raw channel clients.
#include <gmock/gmock.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/json_value.h"
#include "api/models.h"
#include "async_test_support.h"
#include "support/main_loop_wait.h"
#include "support/run_command.h"
#include "vpn/platform_exception.h"
#include "vpn/vpn_platform.h"
#include "vpn_channel_fixture.h"

namespace tarnivex::client {

void PrintTo(VpnConnectionState state, std::ostream* out) {
  *out << NameOf(state);
}

}  // namespace tarnivex::client

namespace tarnivex::testing {
namespace {

using client::LinuxVpnPlatform;
using client::Task;
using client::TaskScope;
using client::TunnelParameters;
using client::VpnConnectionState;
using client::VpnPlatform;
using client::VpnStateSubscription;
using client::testing::Outcome;
using engine::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::regex kKeyPattern{"[A-Za-z0-9+/]{42}[AEIMQUYcgkosw048]="};

// The tunnel as the provider's API describes it; the same values as the
// window's raw map in ProfileParameters, in the same awg order.
constexpr char kTunnelJson[] = R"({
  "address": "10.8.0.5/32",
  "endpoint": "vpn.example.com:51820",
  "serverPublicKey": "xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
  "awgParameters": {"Jc": 4, "Jmin": 40, "Jmax": 70, "S1": 15, "H1": 1234},
  "dnsServers": ["10.8.0.1", "1.1.1.1"],
  "allowedIps": ["10.0.0.0/8", "0.0.0.0/0"]
})";

TunnelParameters Tunnel() {
  return TunnelParameters::fromJson(client::Json::parse(kTunnelJson));
}

// Runs `task` on the main context to its end, bounded.
template <typename T>
Outcome<T> Await(Task<T> task) {
  Outcome<T> outcome;
  TaskScope scope;
  client::testing::SpawnCapturing(scope, std::move(task), outcome);
  EXPECT_TRUE(RunUntil([&] { return outcome.done; })) << "the task did not end";
  return outcome;
}

// How a task failed, as one comparable line: the host's code and message
// for a PlatformException, the exception's kind otherwise.
std::string ErrorText(const std::exception_ptr& error) {
  if (!error)
    return "no error";
  try {
    std::rethrow_exception(error);
  } catch (const client::PlatformException& e) {
    return e.code() + " " + e.message();
  } catch (const client::MissingPluginException& e) {
    return std::string("missing plugin: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// The task's value; a failure fails the test (and gives T{}).
template <typename T>
auto AwaitOk(Task<T> task) {
  Outcome<T> outcome = Await(std::move(task));
  EXPECT_TRUE(outcome.done && !outcome.error) << ErrorText(outcome.error);
  if constexpr (!std::is_void_v<T>) {
    return outcome.value ? std::move(*outcome.value) : T{};
  }
}

template <typename T>
Task<void> Discard(Task<T> task) {
  co_await std::move(task);
}

// What one subscriber of the state stream has seen, in order.
struct Seen {
  std::vector<VpnConnectionState> states;
  std::vector<std::string> errors;
};

class BridgeToHostTest : public VpnChannelTest {
 protected:
  void SetUp() override {
    VpnChannelTest::SetUp();
    if (!HasFatalFailure())
      bridge_ = std::make_unique<LinuxVpnPlatform>(*messenger_, "pilot");
  }

  // The bridge goes (cancelling its listen) while the host is still there.
  void TearDown() override {
    subscriptions_.clear();
    bridge_.reset();
    RunPending();
    VpnChannelTest::TearDown();
  }

  void UseEnvironment(const std::string& environment) {
    subscriptions_.clear();
    bridge_.reset();
    RunPending();
    bridge_ = std::make_unique<LinuxVpnPlatform>(*messenger_, environment);
  }

  // Subscribes and returns what the subscriber sees; kept until the test
  // drops it or ends.
  std::shared_ptr<Seen> Subscribe() {
    auto seen = std::make_shared<Seen>();
    subscriptions_.push_back(bridge_->connectionStates(
        [seen](VpnConnectionState state) { seen->states.push_back(state); },
        [seen](std::exception_ptr error) { seen->errors.push_back(ErrorText(error)); }));
    return seen;
  }

  bool WaitForStates(const Seen& seen, size_t count) {
    const bool arrived = RunUntil([&] { return seen.states.size() >= count; });
    // A state too many would follow through the same queue.
    RunFor(std::chrono::milliseconds(100));
    return arrived;
  }

  VpnConnectionState Refresh() { return AwaitOk(bridge_->refreshConnectionState()); }

  std::unique_ptr<LinuxVpnPlatform> bridge_;
  std::vector<std::unique_ptr<VpnStateSubscription>> subscriptions_;
};

// The client's map from the API's JSON makes exactly the profile the window's
// own map makes, and the tunnel it starts is reported through the stream.
TEST_F(BridgeToHostTest, ProvisionedTunnelIsTheOneTheServiceStarts) {
  FakeTools& tools = Harness().tools();
  const auto seen = Subscribe();
  ASSERT_TRUE(WaitForStates(*seen, 1));
  EXPECT_THAT(seen->states, ElementsAre(VpnConnectionState::noProfile));
  EXPECT_EQ(Refresh(), VpnConnectionState::noProfile);

  // The host refuses a profile until there is an identity to put in it.
  const std::string key = AwaitOk(bridge_->publicKey());
  AwaitOk(bridge_->saveProvisionedProfile(Tunnel()));
  const std::optional<std::string> identity = StoredItem("pilot", "identity");
  ASSERT_TRUE(identity && StoredItem("pilot", "profile"));
  Harness().watchForSecret(*identity);
  EXPECT_EQ(Refresh(), VpnConnectionState::disconnected);

  AwaitOk(bridge_->connect());
  ASSERT_TRUE(WaitForStates(*seen, 2));
  EXPECT_EQ(Refresh(), VpnConnectionState::connected);
  const std::string fromBridge = tools.profileSeenByAwgQuick();
  const std::vector<std::string> lines = {
      "PrivateKey = " + *identity,
      "Address = 10.8.0.5/32",
      "Jc = 4",
      "H1 = 1234",
      "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=",
      "Endpoint = vpn.example.com:51820",
      "AllowedIPs = 10.0.0.0/8, 0.0.0.0/0",
  };
  for (const std::string& line : lines) {
    // Named by its key only: the first line holds the private key.
    EXPECT_NE(fromBridge.find(line + "\n"), std::string::npos)
        << "awg-quick's profile lacks " << line.substr(0, line.find(" = "));
  }
  bool dnsSet = false;
  for (const auto& call : tools.callsOf("resolvectl")) {
    dnsSet = dnsSet || (call.size() == 4 && call[0] == "dns" && call[2] == "10.8.0.1" &&
                        call[3] == "1.1.1.1");
  }
  EXPECT_TRUE(dnsSet) << "the DNS servers never reached resolvectl";

  AwaitOk(bridge_->disconnect());
  ASSERT_TRUE(WaitForStates(*seen, 3));
  EXPECT_EQ(Refresh(), VpnConnectionState::disconnected);

  // The window's own map, straight through the channel, for comparison.
  const engine::MethodResponse saved = Call("saveProfile", Value(ProfileParameters("pilot")));
  ASSERT_TRUE(SameAnswer(saved, Success())) << Describe(saved);
  AwaitOk(bridge_->connect());
  ASSERT_TRUE(WaitForStates(*seen, 4));
  EXPECT_EQ(tools.profileSeenByAwgQuick(), fromBridge);
  AwaitOk(bridge_->disconnect());
  ASSERT_TRUE(WaitForStates(*seen, 5));

  EXPECT_EQ(AwaitOk(bridge_->publicKey()), key);
  EXPECT_THAT(seen->states,
              ElementsAre(VpnConnectionState::noProfile, VpnConnectionState::connected,
                          VpnConnectionState::disconnected, VpnConnectionState::connected,
                          VpnConnectionState::disconnected));
  EXPECT_THAT(seen->errors, IsEmpty());
}

// The key is the public half of the stored identity, the same on every call
// until clearIdentity drops the identity (and the profile with it).
TEST_F(BridgeToHostTest, IdentityHoldsUntilCleared) {
  const std::string key = AwaitOk(bridge_->publicKey());
  EXPECT_EQ(key.size(), 44u);
  EXPECT_TRUE(std::regex_match(key, kKeyPattern)) << key;
  EXPECT_EQ(AwaitOk(bridge_->publicKey()), key);
  const std::optional<std::string> identity = StoredItem("pilot", "identity");
  ASSERT_TRUE(identity);
  EXPECT_EQ(runOrThrow({"/usr/bin/wg", "pubkey"}, *identity + "\n"), key + "\n");

  EXPECT_EQ(AwaitOk(bridge_->deviceName()), DeviceNameFor("pilot", g_get_host_name()));

  AwaitOk(bridge_->saveProvisionedProfile(Tunnel()));
  EXPECT_EQ(Refresh(), VpnConnectionState::disconnected);
  AwaitOk(bridge_->clearIdentity());
  EXPECT_FALSE(StoredItem("pilot", "identity"));
  EXPECT_FALSE(StoredItem("pilot", "profile"));
  EXPECT_EQ(Refresh(), VpnConnectionState::noProfile);

  const std::string next = AwaitOk(bridge_->publicKey());
  EXPECT_TRUE(std::regex_match(next, kKeyPattern)) << next;
  EXPECT_NE(next, key);
}

TEST_F(BridgeToHostTest, PermissionIsPkchecksAnswer) {
  FakeTools& tools = Harness().tools();
  const std::vector<std::pair<int, bool>> rows = {{0, true}, {1, false}, {0, true}};
  size_t asked = 0;
  for (const auto& [exitCode, granted] : rows) {
    tools.setExitCode("pkcheck", exitCode);
    const Outcome<bool> outcome = Await(bridge_->requestPermission());
    EXPECT_FALSE(outcome.error) << "pkcheck " << exitCode << ": " << ErrorText(outcome.error);
    EXPECT_EQ(outcome.value, std::optional<bool>(granted)) << "pkcheck " << exitCode;
    EXPECT_EQ(tools.callsOf("pkcheck").size(), ++asked) << "pkcheck " << exitCode;
  }
}

// Each listen starts with the state of that moment: when the last
// subscriber leaves the host stops sending, and the next one listens anew.
TEST_F(BridgeToHostTest, EachListenStartsWithTheCurrentState) {
  auto first = Subscribe();
  ASSERT_TRUE(WaitForStates(*first, 1));
  EXPECT_THAT(first->states, ElementsAre(VpnConnectionState::noProfile));

  subscriptions_.clear();
  RunFor(std::chrono::milliseconds(100));
  AwaitOk(bridge_->publicKey());
  AwaitOk(bridge_->saveProvisionedProfile(Tunnel()));

  auto second = Subscribe();
  ASSERT_TRUE(WaitForStates(*second, 1));
  EXPECT_THAT(second->states, ElementsAre(VpnConnectionState::disconnected));
  AwaitOk(bridge_->connect());
  ASSERT_TRUE(WaitForStates(*second, 2));
  EXPECT_THAT(second->states,
              ElementsAre(VpnConnectionState::disconnected, VpnConnectionState::connected));
  // The dropped subscriber heard nothing after it left.
  EXPECT_THAT(first->states, ElementsAre(VpnConnectionState::noProfile));
  EXPECT_THAT(first->errors, IsEmpty());
  EXPECT_THAT(second->errors, IsEmpty());
}

// An environment the host does not serve is refused by the host itself, on
// every method and the stream alike, before anything reaches the service or
// the keyring.
TEST_F(BridgeToHostTest, StagingIsRefusedByTheHost) {
  UseEnvironment("staging");
  const std::string refused =
      std::string(kInvalidEnvironmentCode) + " " + kInvalidEnvironmentMessage;
  const std::vector<std::pair<std::string, std::function<Task<void>(VpnPlatform&)>>> operations = {
      {"publicKey", [](VpnPlatform& p) { return Discard(p.publicKey()); }},
      {"deviceName", [](VpnPlatform& p) { return Discard(p.deviceName()); }},
      {"saveProvisionedProfile", [](VpnPlatform& p) { return p.saveProvisionedProfile(Tunnel()); }},
      {"requestPermission", [](VpnPlatform& p) { return Discard(p.requestPermission()); }},
      {"connect", [](VpnPlatform& p) { return p.connect(); }},
      {"disconnect", [](VpnPlatform& p) { return p.disconnect(); }},
      {"refreshConnectionState",
       [](VpnPlatform& p) { return Discard(p.refreshConnectionState()); }},
      {"clearIdentity", [](VpnPlatform& p) { return p.clearIdentity(); }},
  };
  for (const auto& [name, operation] : operations) {
    const Outcome<void> outcome = Await(operation(*bridge_));
    EXPECT_EQ(ErrorText(outcome.error), refused) << name;
  }

  const auto seen = Subscribe();
  ASSERT_TRUE(RunUntil([&] { return !seen->errors.empty(); }));
  RunFor(std::chrono::milliseconds(100));
  EXPECT_THAT(seen->errors, ElementsAre(refused));
  EXPECT_THAT(seen->states, IsEmpty());

  FakeTools& tools = Harness().tools();
  EXPECT_THAT(tools.callsOf("pkcheck"), IsEmpty());
  EXPECT_THAT(tools.callsOf("awg-quick"), IsEmpty());
  EXPECT_FALSE(StoredItem("staging", "identity"));
  EXPECT_FALSE(StoredItem("staging", "profile"));
}

// A refused listen leaves the stream free to listen again: a subscriber who
// comes once the keyring is back starts a new listen, and the one still held
// from before hears its state too.
TEST_F(BridgeToHostTest, StreamListensAgainAfterARefusedListen) {
  StopKeyring();
  const auto early = Subscribe();
  ASSERT_TRUE(RunUntil([&] { return !early->errors.empty(); }));
  RunFor(std::chrono::milliseconds(100));
  ASSERT_EQ(early->errors.size(), 1u);
  // The host's code and text, whichever it gives for a listen it cannot
  // answer.
  EXPECT_THAT(early->errors[0], ::testing::MatchesRegex("VPN_[A-Z_]+ .+"));
  EXPECT_THAT(early->states, IsEmpty());

  StartKeyring();
  // Looked up here first, so libsecret's service is made again outside any
  // dispatch: made inside the host's listen (a blocking lookup nested in the
  // messenger's dispatch) it keeps a few GDBus blocks that LeakSanitizer
  // reports once the fixture disconnects it, which the program never does.
  EXPECT_FALSE(StoredItem("pilot", "profile"));
  const auto late = Subscribe();
  ASSERT_TRUE(WaitForStates(*late, 1));
  EXPECT_THAT(late->states, ElementsAre(VpnConnectionState::noProfile));
  EXPECT_THAT(early->states, ElementsAre(VpnConnectionState::noProfile));
  EXPECT_THAT(late->errors, IsEmpty());
  EXPECT_EQ(early->errors.size(), 1u);
}

}  // namespace
}  // namespace tarnivex::testing
