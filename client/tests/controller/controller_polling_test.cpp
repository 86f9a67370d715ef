// The account and device poll: its period follows the device's state, it
// steps aside for one period while an exclusive operation runs, and timers
// replace each other instead of piling up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

using ::testing::IsEmpty;

struct PollCase {
  const char* state;  // "" for no device at all
  std::optional<Duration> period;
};

void PrintTo(const PollCase& c, std::ostream* out) {
  *out << (*c.state != '\0' ? c.state : "no device");
}

class PollingTest : public ControllerTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(PollingTest, PeriodFollowsDeviceState) {
  StartSignedIn(GetParam().state);
  const auto period = GetParam().period;
  if (!period) {
    clock.Advance(10min);
    EXPECT_THAT(journal->entries(), IsEmpty());
    return;
  }
  clock.Advance(*period - 1ms);
  EXPECT_THAT(journal->entries(), IsEmpty());
  clock.Advance(1ms);
  EXPECT_THAT(journal->entries(),
              ::testing::ElementsAre("host.getState", "GET /access", "store.read device-id",
                                     "POST /devices/d-1/session-binding"));
  EXPECT_GE(notifications, 1);
  clock.Advance(*period);
  EXPECT_EQ(api->Count("POST", "/devices/d-1/session-binding"), 2u);
}

INSTANTIATE_TEST_SUITE_P(States, PollingTest,
                         ::testing::Values(PollCase{"PENDING", 5s}, PollCase{"PROVISIONING", 5s},
                                           PollCase{"REVOKING", 5s}, PollCase{"ACTIVE", 20s},
                                           PollCase{"FAILED", std::nullopt},
                                           PollCase{"UNKNOWN", std::nullopt},
                                           PollCase{"SUSPENDED", std::nullopt},
                                           PollCase{"", std::nullopt}));

TEST_F(ControllerTest, PollSkipsAPeriodWhileBusyAndRestartsAfterwards) {
  StartSignedIn("ACTIVE");
  TunnelIs(VpnConnectionState::disconnected);
  clock.Advance(5s);  // t = 5 s; the next poll is due at 20 s
  auto permission = host->Hold("requestPermission", HostOk(false));
  auto done = Start(controller->toggleVpn());
  ASSERT_TRUE(controller->busy());

  clock.Advance(25s);  // t = 30 s: the poll at 20 s found the controller busy
  EXPECT_EQ(api->Count("GET", "/access"), 0u);
  permission->Open();
  Settle();
  ASSERT_TRUE(*done);
  EXPECT_FALSE(controller->busy());

  // A full period from the end of the operation, not from the skipped tick.
  clock.Advance(20s - 1ms);
  EXPECT_EQ(api->Count("GET", "/access"), 0u);
  clock.Advance(1ms);
  EXPECT_EQ(api->Count("GET", "/access"), 1u);
}

TEST_F(ControllerTest, FailedPollIsIgnoredAndPollingGoesOn) {
  StartSignedIn("PROVISIONING");
  api->Next("POST", "/devices/d-1/session-binding", Offline());
  clock.Advance(5s);
  EXPECT_EQ(controller->notice(), std::nullopt);
  EXPECT_TRUE(controller->isSignedIn());
  clock.Advance(5s);
  EXPECT_EQ(api->Count("POST", "/devices/d-1/session-binding"), 2u);
}

TEST_F(ControllerTest, ManualRefreshReadsTunnelThenAccountAndReportsFailures) {
  StartSignedIn("PROVISIONING");
  host->tunnel = VpnConnectionState::noProfile;
  api->Next("POST", "/devices/d-1/session-binding", Ok({{"id", "d-1"}, {"state", 3}}));
  Start(controller->refreshAccountState());

  EXPECT_THAT(journal->entries(),
              ::testing::ElementsAre("host.getState", "GET /access", "store.read device-id",
                                     "POST /devices/d-1/session-binding"));
  EXPECT_EQ(controller->vpnState(), VpnConnectionState::noProfile);
  EXPECT_EQ(controller->notice(), text::kRefreshGeneric);
  EXPECT_GE(notifications, 1);

  api->Next("GET", "/access", Fail(403, "NO_ENTITLEMENT"));
  Start(controller->refreshAccountState());
  EXPECT_EQ(controller->notice(), text::kNoEntitlement);
  EXPECT_TRUE(controller->hasVpnAccess());  // a failure leaves it as it was
  EXPECT_TRUE(controller->isSignedIn());
}

}  // namespace
}  // namespace tarnivex::client::ctltest
