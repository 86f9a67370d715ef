/*
 * Sets up, drives and takes down one controller for a test. Free helpers build the JSON that
 * scripted API answers carry. Start() spawns an operation into a scope, records how it ends and
 * settles the clock, so a test can look at the result at once. StartSignedIn() and TunnelIs()
 * build on that to reach a known state, then wipe the records. Exceptions gather in one list that
 * TearDown() turns into test failures, and the destructor disposes the controller before it drains
 * the loop.
 */
#include "controller_fixture.h"

#include <algorithm>
#include <ostream>
#include <utility>

namespace tarnivex::client {

void PrintTo(VpnConnectionState state, std::ostream* out) {
  *out << NameOf(state);
}

void PrintTo(VpnTransition transition, std::ostream* out) {
  *out << (transition == VpnTransition::connecting ? "connecting" : "disconnecting");
}

namespace ctltest {

// The prefix must match the "linux.pilot" the fixture gives its SessionStore, or seeded items
// would sit under other keys than the ones the tests mean.
std::string StoreKey(std::string_view name) {
  return "linux.pilot." + std::string(name);
}

Json AccountJson(const std::string& id, Json roles) {
  return Json{{"id", id}, {"username", "ana"}, {"roles", std::move(roles)}};
}

Json SessionJson(const std::string& access, const std::string& refresh) {
  return Json{{"accessToken", access}, {"refreshToken", refresh}, {"account", AccountJson()}};
}

Json TunnelJson() {
  return Json{{"address", "10.8.0.7/32"},
              {"endpoint", "node1.tarnivex.invalid:51820"},
              {"serverPublicKey", "c2VydmVyLXB1YmxpYy1rZXk="},
              {"awgParameters", Json{{"Jc", 4}, {"H1", 1234}}},
              {"dnsServers", Json::array({"10.8.0.1"})},
              {"allowedIps", Json::array({"0.0.0.0/0"})}};
}

Json DeviceJson(const std::string& id, const std::string& state, bool withTunnel,
                const std::string& name) {
  Json device{{"id", id}, {"name", name}, {"state", state}};
  // Without a tunnel the key is left out altogether, not set to null.
  if (withTunnel)
    device["tunnel"] = TunnelJson();
  return device;
}

Json RecordJson(const std::string& id, const std::string& state, const std::string& createdAt,
                const std::string& name) {
  return Json{{"id", id}, {"name", name}, {"state", state}, {"createdAt", createdAt}};
}

Json AccessGranted() {
  return Json{{"vpn", true}};
}

::testing::AssertionResult InOrder(const std::vector<std::string>& entries,
                                   const std::vector<std::string>& expected) {
  auto at = entries.begin();
  for (const auto& wanted : expected) {
    at = std::find(at, entries.end(), wanted);
    if (at == entries.end()) {
      auto failure = ::testing::AssertionFailure()
                     << "\"" << wanted << "\" missing or out of order in:";
      for (const auto& entry : entries)
        failure << "\n  " << entry;
      return failure;
    }
    // Steps past the match, so a repeated entry has to occur twice: expecting a, a in a, b fails,
    // because the second search starts at b.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

ControllerTest::ControllerTest() {
  // The handler is given this object as its data, so it has to be taken out before the object
  // goes; the destructor does that.
  previousLog_ = g_log_set_default_handler(&ControllerTest::CaptureLog, this);
}

void ControllerTest::CaptureLog(const gchar* domain, GLogLevelFlags level, const gchar* message,
                                gpointer self) {
  // A bit test, since GLib may set flag bits next to the level.
  if ((level & G_LOG_LEVEL_MESSAGE) != 0) {
    static_cast<ControllerTest*>(self)->logLines.emplace_back(message);
    return;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

void ControllerTest::TearDown() {
  // The operations never fail in ordinary use; the tests that expect one
  // take it out of the list.
  for (const auto& failure : failures) {
    try {
      // An exception_ptr can only be read by throwing it again.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "an operation failed: " << e.what();
    }
  }
}

ControllerTest::~ControllerTest() {
  // Nothing of one test may run in the next: end what is still pending
  // while the controller is alive, then let the main loop drain.
  Dispose();
  Settle();
  // Comes after the drain, so messages logged while operations wind down are still captured.
  g_log_set_default_handler(previousLog_, nullptr);
}

AppEnvironment ControllerTest::Pilot() {
  return AppEnvironment::fromValues("pilot", "https://api.tarnivex.invalid");
}

void ControllerTest::Build(AppEnvironment environment) {
  controller = std::make_unique<AppController>(std::move(environment), api, sessions, host, clock);
  controller->addListener([this] { ++notifications; });
}

std::shared_ptr<bool> ControllerTest::Start(Task<void> operation) {
  auto done = std::make_shared<bool>(false);
  started.push_back(done);
  // The lambda captures nothing: a coroutine keeps its parameters in its own frame, while captures
  // would die with the temporary closure at the first suspension. The flag is set after the catch,
  // so it turns true for a failed operation too.
  operations.Spawn(
      [](Task<void> operation, std::shared_ptr<bool> done,
         std::vector<std::exception_ptr>* failures) -> Task<void> {
        try {
          co_await std::move(operation);
        } catch (...) {
          failures->push_back(std::current_exception());
        }
        *done = true;
      }(std::move(operation), done, &failures),
      "controller operation");
  Settle();
  return done;
}

void ControllerTest::StartSignedIn(const std::string& deviceState, bool hasAccess) {
  storage->items[kRefreshTokenKey] = "rt-0";
  storage->items[kBoundAccountKey] = "acc-1";
  // One answer each for the start-up exchange: the stored rt-0 is traded for at-1 and rt-1, then
  // the account is read.
  api->Next("POST", "/auth/refresh", Ok(SessionJson("at-1", "rt-1")));
  api->Next("GET", "/auth/me", Ok(AccountJson()));
  api->Always("GET", "/access", hasAccess ? Ok(AccessGranted()) : Empty());
  if (!deviceState.empty()) {
    storage->items[kDeviceIdKey] = "d-1";
    api->Always("POST", "/devices/d-1/session-binding", Ok(DeviceJson("d-1", deviceState)));
  }
  Build();
  auto done = Start(controller->initialize());
  ASSERT_TRUE(*done);
  ASSERT_TRUE(controller->isSignedIn());
  ClearRecords();
}

void ControllerTest::TunnelIs(VpnConnectionState state) {
  // Set along with the event, so that a later state query agrees with what was emitted.
  host->tunnel = state;
  host->emit(state);
  Settle();
  ASSERT_EQ(controller->vpnState(), state);
  ClearRecords();
}

void ControllerTest::Dispose() {
  if (controller && !disposed)
    controller->dispose();
  disposed = true;
}

// Scripted answers, failures and end flags stay: an operation that failed during set-up is still
// reported in TearDown().
void ControllerTest::ClearRecords() {
  journal->Clear();
  logLines.clear();
  api->ClearCalls();
  storage->ClearCalls();
  host->ClearCalls();
  notifications = 0;
}

}  // namespace ctltest
}  // namespace tarnivex::client
