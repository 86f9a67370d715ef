// Device ids from the API or the store go into paths as one segment, never
// as path syntax; and a disposed controller is never resumed, called back
// or woken by a timer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A raw device id and the percent-encoded form it must take in a request path.
struct SegmentCase {
  const char* id;
  const char* segment;
};

// Keeps GoogleTest from printing the struct as raw bytes when a row fails.
void PrintTo(const SegmentCase& c, std::ostream* out) {
  *out << '"' << c.id << '"';
}

class DeviceIdSegmentTest : public ControllerTest,
                            public ::testing::WithParamInterface<SegmentCase> {};

// Follows a stored id through start-up and revocation. For "a/b?c" the requests must go to
// "/devices/a%2Fb%3Fc/session-binding" and "/devices/a%2Fb%3Fc".
TEST_P(DeviceIdSegmentTest, StoredIdIsOneEncodedSegment) {
  const std::string path = std::string("/devices/") + GetParam().segment;
  storage->items[kRefreshTokenKey] = "rt-0";
  storage->items[kBoundAccountKey] = "acc-1";
  storage->items[kDeviceIdKey] = GetParam().id;
  api->Next("POST", "/auth/refresh", Ok(SessionJson("at-1", "rt-1")));
  api->Next("GET", "/auth/me", Ok(AccountJson()));
  api->Always("GET", "/access", Ok(AccessGranted()));
  // The answer carries the raw id, since encoding belongs to the path and not to the JSON body.
  api->Always("POST", path + "/session-binding", Ok(DeviceJson(GetParam().id, "ACTIVE", false)));
  api->Next("DELETE", path, Empty());
  Build();
  Start(controller->initialize());
  ASSERT_EQ(controller->deviceId(), GetParam().id);
  EXPECT_EQ(api->Count("POST", path + "/session-binding"), 1u);

  Start(controller->revokeThisDevice());
  EXPECT_EQ(api->Count("DELETE", path), 1u);
  // The load at start-up accounts for this one request, so revoking adds no other.
  EXPECT_EQ(api->Count("GET", "/access"), 1u);
}

// The first row holds only characters that need no encoding and must pass unchanged. In the last
// one the percent sign itself is encoded, so "50%2F" becomes "50%252F" and cannot be read back as
// a slash.
INSTANTIATE_TEST_SUITE_P(Ids, DeviceIdSegmentTest,
                         ::testing::Values(SegmentCase{"d-1_x.y~z", "d-1_x.y~z"},
                                           SegmentCase{"../access", "..%2Faccess"},
                                           SegmentCase{"a/b?c", "a%2Fb%3Fc"},
                                           SegmentCase{"d 1#x", "d%201%23x"},
                                           SegmentCase{"50%2F", "50%252F"}));

// The same rule for an id that comes from registration: no device is stored, so switching the VPN
// on has to register one.
TEST_F(ControllerTest, RegisteredIdIsOneEncodedSegment) {
  StartSignedIn("");
  TunnelIs(VpnConnectionState::disconnected);
  api->Next("POST", "/devices", Ok(DeviceJson("x/y?z", "PENDING", false)));
  // FAILED ends the wait for the node at the first query, so the clock need not move.
  api->Next("GET", "/devices/x%2Fy%3Fz", Ok(DeviceJson("x/y?z", "FAILED", false)));
  Start(controller->toggleVpn());

  EXPECT_EQ(api->Count("GET", "/devices/x%2Fy%3Fz"), 1u);
  // The store keeps the id as the provider gave it; only the path is encoded.
  EXPECT_EQ(storage->items[kDeviceIdKey], "x/y?z");
  EXPECT_EQ(controller->deviceState(), "FAILED");
}

// --- Disposal ------------------------------------------------------------------

struct SuspendedCase {
  // Also the suffix of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  // Leaves an operation suspended; returns the gate it waits on, if any.
  std::function<std::shared_ptr<Gate>(ControllerTest&)> suspend;
};

void PrintTo(const SuspendedCase& c, std::ostream* out) {
  *out << c.name;
}

class DisposeTest : public ControllerTest, public ::testing::WithParamInterface<SuspendedCase> {};

// Disposes the controller while an operation is suspended, then lets the late answer and ten
// minutes of timers come. Nothing may reach the journal, the listener or the notice after the two
// calls that disposal itself makes.
TEST_P(DisposeTest, NothingRunsIntoADisposedController) {
  auto gate = GetParam().suspend(*this);
  const auto notice = controller->notice();
  // Marks where the journal stands, so that only what disposal adds is compared below.
  const auto before = journal->entries().size();
  const int notified = notifications;

  Dispose();
  // The call it was suspended in is dropped, so no answer can resume it.
  if (gate) {
    EXPECT_FALSE(gate->waiting()) << "the disposed controller still waits for an answer";
  }
  std::vector<std::string> afterDispose(journal->entries().begin() + before,
                                        journal->entries().end());
  // Both calls are required, but their order is left open.
  EXPECT_THAT(afterDispose, UnorderedElementsAre("api.close", "host.cancel"));
  EXPECT_EQ(host->listeners(), 0u);
  EXPECT_EQ(api->closes(), 1);
  const auto fired = clock.fired();
  // A second mark, taken after disposal's own entries: from here on the journal must not grow.
  const auto settled = journal->entries().size();

  if (gate)
    gate->Open();
  Settle();
  // Far longer than the 20 s poll of an active device, so a timer left behind would show in the
  // count of fired ones.
  clock.Advance(10min);
  EXPECT_EQ(journal->entries().size(), settled)
      << "called after dispose: " << journal->entries().back();
  EXPECT_EQ(clock.fired(), fired);
  EXPECT_EQ(notifications, notified);
  EXPECT_EQ(controller->notice(), notice);
  // A screen awaiting the operation is not left hanging.
  for (const auto& done : started)
    EXPECT_TRUE(*done);
}

// Each row stops an operation at another kind of wait. Four hold an answer back and return its
// gate; the two that return null are waiting on the clock.
INSTANTIATE_TEST_SUITE_P(
    Suspended, DisposeTest,
    ::testing::Values(
        SuspendedCase{"ApiRequest",
                      [](ControllerTest& self) {
                        self.StartSignedIn("ACTIVE");
                        // Held after the set-up, whose own GET /access had to be answered for the
                        // sign-in to finish.
                        auto gate = self.api->Hold("GET", "/access", Ok(AccessGranted()));
                        self.Start(self.controller->refreshAccountState());
                        EXPECT_TRUE(gate->waiting());
                        return gate;
                      }},
        SuspendedCase{"HostCall",
                      [](ControllerTest& self) {
                        self.StartSignedIn("ACTIVE");
                        // The tunnel must be down, so that the toggle leads to a connect call.
                        self.TunnelIs(VpnConnectionState::disconnected);
                        auto gate = self.host->Hold("connect");
                        self.Start(self.controller->toggleVpn());
                        EXPECT_TRUE(gate->waiting());
                        return gate;
                      }},
        SuspendedCase{"StoreRead",
                      [](ControllerTest& self) {
                        self.StartSignedIn("ACTIVE");
                        // Signing out reads the refresh token from the store first, and stops
                        // there.
                        auto gate = self.storage->HoldNext("read", kRefreshTokenKey);
                        self.Start(self.controller->logout());
                        EXPECT_TRUE(gate->waiting());
                        return gate;
                      }},
        SuspendedCase{"WaitingForTheNode",
                      [](ControllerTest& self) -> std::shared_ptr<Gate> {
                        self.StartSignedIn("");
                        self.TunnelIs(VpnConnectionState::disconnected);
                        self.api->Next("POST", "/devices",
                                       Ok(DeviceJson("d-new", "PENDING", false)));
                        // The device stays in PROVISIONING however often it is asked for, so the
                        // operation is still waiting after one second.
                        self.api->Always("GET", "/devices/d-new",
                                         Ok(DeviceJson("d-new", "PROVISIONING", false)));
                        self.Start(self.controller->toggleVpn());
                        self.clock.Advance(1s);
                        return nullptr;
                      }},
        SuspendedCase{"AwaitingConfirmation",
                      [](ControllerTest& self) -> std::shared_ptr<Gate> {
                        self.StartSignedIn("ACTIVE");
                        self.TunnelIs(VpnConnectionState::disconnected);
                        // Set directly and not through TunnelIs(), so no event is sent: the host
                        // accepts the connect call but the tunnel stays at connecting, and the
                        // operation goes on waiting for it.
                        self.host->tunnel = VpnConnectionState::connecting;
                        self.Start(self.controller->toggleVpn());
                        self.clock.Advance(600ms);
                        return nullptr;
                      }},
        SuspendedCase{
            "EntitlementQueryInFlight",
            [](ControllerTest& self) {
              self.Build();
              self.Start(self.controller->initialize());
              self.controller->toggleRegistrationMode();
              self.api->Next("POST", "/auth/register", Ok({{"account", {{"id", "acc-1"}}}}));
              self.api->Next("POST", "/auth/login", Ok(SessionJson("at-1", "rt-1")));
              self.api->Next("GET", "/auth/me", Ok(AccountJson()));
              // Empty means no access yet, which makes the controller ask again later.
              self.api->Next("GET", "/access", Empty());
              self.Start(self.controller->authenticate("ana", "pw", ""));
              // Placed after the sign-in, so the first query gets the empty answer and the repeat,
              // due within two seconds, is the one held.
              auto gate = self.api->Hold("GET", "/access", Ok(AccessGranted()));
              self.clock.Advance(2s);
              EXPECT_TRUE(gate->waiting());
              return gate;
            }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnivex::client::ctltest
