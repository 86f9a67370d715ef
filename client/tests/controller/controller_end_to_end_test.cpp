// The real controller over the real API client, against a small provider
// played by a local HTTPS server on 127.0.0.1, on the real GLib loop and its
// timers: sign in, register this computer, find it ACTIVE, connect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "api_test_server.h"
#include "app_controller.h"
#include "async/scheduler.h"
#include "async/task_scope.h"
#include "controller_fakes.h"
#include "security/session_store.h"

namespace tarnivex::client {
namespace {

using namespace std::chrono_literals;
using ctltest::FakeSecureStorage;
using ctltest::FakeVpnPlatform;
using ctltest::Journal;
using tarnivex::testing::RunUntil;
using testing::ApiTestServer;
using testing::FixtureText;
using testing::ScriptedReply;
using testing::ServerCertificate;

// Answers 200 to whatever is asked, the POST requests included.
ScriptedReply JsonReply(const Json& body) {
  return ScriptedReply{200, "application/json", body.dump()};
}

// Runs `operation` on the main loop until it ends.
bool RunOperation(TaskScope& scope, Task<void> operation) {
  // The flag is shared with the coroutine, so it stays valid if RunUntil gives up and this
  // function returns while the operation is still running.
  auto done = std::make_shared<bool>(false);
  // The operation and the flag are passed as parameters, not captured. A coroutine keeps its own
  // copies of its parameters, while captures live in the lambda object, which is gone at the end
  // of this statement.
  scope.Spawn(
      [](Task<void> operation, std::shared_ptr<bool> done) -> Task<void> {
        co_await std::move(operation);
        *done = true;
      }(std::move(operation), done),
      "end-to-end operation");
  return RunUntil([&] { return *done; });
}

TEST(ControllerEndToEndTest, SignsInRegistersAndConnectsOverHttps) {
  // GLib falls back to a dummy backend when none is installed; stopping here names the cause
  // instead of letting the first request fail obscurely.
  ASSERT_TRUE(g_tls_backend_supports_tls(g_tls_backend_get_default()))
      << "no TLS backend: glib-networking is not installed";
  GTlsCertificate* certificate = ServerCertificate();
  ApiTestServer server(certificate);
  g_object_unref(certificate);

  const Json account{{"id", "acc-1"}, {"username", "ana"}, {"roles", {"CUSTOMER"}}};
  const Json tunnel{{"address", "10.8.0.7/32"},
                    {"endpoint", "127.0.0.1:51820"},
                    {"serverPublicKey", "c2VydmVyLXB1YmxpYy1rZXk="},
                    {"awgParameters", {{"Jc", 4}}},
                    {"dnsServers", {"10.8.0.1"}},
                    {"allowedIps", {"0.0.0.0/0"}}};
  server.Script(
      "/v1/auth/login",
      JsonReply({{"accessToken", "at-1"}, {"refreshToken", "rt-1"}, {"account", account}}));
  server.Script("/v1/auth/me", JsonReply(account));
  server.Script("/v1/access", JsonReply({{"vpn", true}}));
  // Answers the registration. PENDING sends the controller on to read the device, and the reply
  // below is ACTIVE with a tunnel, so the first read ends the wait without a 2 s pause.
  server.Script("/v1/devices",
                JsonReply({{"id", "d-1"}, {"name", "Equipo"}, {"state", "PENDING"}}));
  server.Script(
      "/v1/devices/d-1",
      JsonReply({{"id", "d-1"}, {"name", "Equipo"}, {"state", "ACTIVE"}, {"tunnel", tunnel}}));

  auto journal = std::make_shared<Journal>();
  auto api =
      std::make_shared<ApiClient>(server.baseUri("/"), "linux", FixtureText("test_ca.pem"), 5s, 5s);
  // Storage and host are fakes, but the SessionStore on top is the real one, so the key names
  // checked at the end are those it builds from the prefix "linux.pilot".
  auto storage = std::make_shared<FakeSecureStorage>(journal);
  auto host = std::make_shared<FakeVpnPlatform>(journal);
  host->tunnel = VpnConnectionState::connected;  // what the host reports once asked
  // Locals are destroyed in reverse order, so the scheduler, declared before the controller and
  // the scope, outlives both.
  GLibScheduler scheduler;
  const auto environment =
      AppEnvironment::fromValues("pilot", "https://127.0.0.1:" + std::to_string(server.port()));
  ASSERT_TRUE(environment.isConfigured());
  AppController controller(environment, api, std::make_shared<SessionStore>(storage, "linux.pilot"),
                           host, scheduler);
  TaskScope scope;

  // The three operations run strictly one after another, each needing the state left by the one
  // before: initialized, then signed in, then able to connect.
  ASSERT_TRUE(RunOperation(scope, controller.initialize()));
  ASSERT_TRUE(controller.initialized());
  ASSERT_TRUE(RunOperation(scope, controller.authenticate("ana", "pw", "")));
  ASSERT_TRUE(controller.isSignedIn()) << controller.notice().value_or("(no notice)");
  ASSERT_TRUE(controller.canConnect());
  // Its end does not yet mean connected; the action stays pending until the host has confirmed the
  // tunnel.
  ASSERT_TRUE(RunOperation(scope, controller.toggleVpn()));
  // The first confirmation query comes half a second after connect.
  ASSERT_TRUE(RunUntil([&] { return !controller.pendingVpnAction().has_value(); }));

  EXPECT_EQ(controller.vpnState(), VpnConnectionState::connected);
  EXPECT_EQ(controller.deviceId(), "d-1");
  EXPECT_EQ(controller.deviceState(), "ACTIVE");
  EXPECT_EQ(controller.notice(), std::nullopt);
  EXPECT_EQ(storage->items["linux.pilot.tarnivex.refresh-token.v1"], "rt-1");
  EXPECT_EQ(storage->items["linux.pilot.tarnivex.device-id.v1"], "d-1");
  ASSERT_EQ(host->savedProfiles().size(), 1u);
  EXPECT_EQ(host->savedProfiles()[0].address(), "10.8.0.7/32");
  EXPECT_EQ(host->Count("connect"), 1u);

  std::vector<std::string> requests;
  for (const auto& request : server.requests()) {
    requests.push_back(request.method + " " + request.path);
    EXPECT_EQ(request.header("X-Tarnivex-Client"), "linux");
    // The login is sent before there is an access token, so it must carry no Authorization header;
    // the other four requests must carry the token it returned.
    const bool anonymous = request.path == "/v1/auth/login";
    EXPECT_EQ(request.header("Authorization"),
              anonymous ? std::nullopt : std::optional<std::string>("Bearer at-1"))
        << request.path;
  }
  // The exact list also shows that initialize sent nothing, as the storage held no session, and
  // that the device was read once.
  EXPECT_THAT(requests,
              ::testing::ElementsAre("POST /v1/auth/login", "GET /v1/auth/me", "GET /v1/access",
                                     "POST /v1/devices", "GET /v1/devices/d-1"));
  // Index 3 is the POST /v1/devices in the list just checked. Both values come from the fake host.
  EXPECT_EQ(Json::parse(server.requests()[3].body),
            Json({{"name", "Equipo de prueba"}, {"publicKey", "pk-this"}}));

  // Shuts the controller down while the host, the scheduler and the server are still alive.
  controller.dispose();
}

}  // namespace
}  // namespace tarnivex::client
