// A notice stays only while what it says holds: the next state that
// disproves it takes it away, and a refusal that only repeats what the page
// already shows (no access) sets none. Notices nothing disproves stay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

using State = VpnConnectionState;

// The account starts without access, so a 403 tells the customer nothing new, whether it comes
// from a refresh or from the load after a new sign-in.
TEST_F(ControllerTest, NoAccessRefusalSetsNoNoticeWhileThePageShowsNoAccess) {
  StartSignedIn("ACTIVE", false);
  // Replaces the empty answer from the set-up and stays in force, so the later sign-in meets the
  // same refusal.
  api->Always("GET", "/access", Fail(403, "NO_ENTITLEMENT"));
  Start(controller->refreshAccountState());
  EXPECT_FALSE(controller->hasVpnAccess());
  EXPECT_EQ(controller->notice(), std::nullopt);

  // Signing in again: the same refusal during the load.
  api->Next("POST", "/auth/logout", Empty());
  Start(controller->logout());
  api->Next("POST", "/auth/login", Ok(SessionJson("at-2", "rt-2")));
  api->Next("GET", "/auth/me", Ok(AccountJson()));
  Start(controller->authenticate("ana", "pw", ""));
  ASSERT_TRUE(controller->isSignedIn());
  EXPECT_EQ(controller->notice(), std::nullopt);
}

TEST_F(ControllerTest, NoAccessTextGoesOnceALoadFindsAccess) {
  StartSignedIn("ACTIVE");
  // Shown as granted, refused: the refusal is news and is shown.
  api->Next("GET", "/access", Fail(403, "NO_ENTITLEMENT"));
  Start(controller->refreshAccountState());
  ASSERT_EQ(controller->notice(), text::kNoEntitlement);

  // The refusal was scripted for one request only; this one gets the set-up's lasting answer,
  // which grants access.
  Start(controller->refreshAccountState());
  EXPECT_TRUE(controller->hasVpnAccess());
  EXPECT_EQ(controller->notice(), std::nullopt);
}

// The parameter picks what runs the second load: true waits for the poll, false refreshes by hand.
class FailedRefreshNoticeTest : public ControllerTest,
                                public ::testing::WithParamInterface<bool> {};

TEST_P(FailedRefreshNoticeTest, GoesWithTheNextLoadThatGoesThrough) {
  StartSignedIn("ACTIVE");
  // Only this request fails; the next one finds the lasting answer again.
  api->Next("GET", "/access", Offline());
  Start(controller->refreshAccountState());
  ASSERT_EQ(controller->notice(), text::kNetwork);
  if (GetParam())
    clock.Advance(AppController::kActivePollPeriod);
  else
    Start(controller->refreshAccountState());
  EXPECT_EQ(controller->notice(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(ByRefreshOrPoll, FailedRefreshNoticeTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Poll" : "Refresh"; });

TEST_F(ControllerTest, OtherVpnNoticeGoesWhenTheOtherVpnDoes) {
  StartSignedIn("ACTIVE");
  TunnelIs(State::busy);
  Start(controller->toggleVpn());
  ASSERT_EQ(controller->notice(), text::kOtherVpn);
  // The same state once more disproves nothing, so the notice has to survive it.
  host->emit(State::busy);
  Settle();
  EXPECT_EQ(controller->notice(), text::kOtherVpn);
  host->emit(State::disconnected);
  Settle();
  EXPECT_EQ(controller->notice(), std::nullopt);
}

// Registers a device that is not ready within the time the operation waits, then lets the poll
// find it ready.
TEST_F(ControllerTest, StillPreparingNoticeGoesWhenTheDeviceIsReady) {
  StartSignedIn("");
  api->Next("POST", "/devices",
            Ok(RecordJson("d-1", "PROVISIONING", "2025-01-01T00:00:00Z", "Portátil de Ana")));
  api->Always("GET", "/devices/d-1", Ok(DeviceJson("d-1", "PROVISIONING", false)));
  api->Always("POST", "/devices/d-1/session-binding", Ok(DeviceJson("d-1", "PROVISIONING", false)));
  Start(controller->toggleVpn());
  // The pause times the number of attempts is the whole wait, after which the operation gives up
  // and sets the notice.
  clock.Advance(AppController::kDeviceStatePause * AppController::kDeviceStateAttempts);
  ASSERT_EQ(controller->notice(), text::kStillProvisioning);

  // Only the session-binding answer changes, so it is the poll that brings the ACTIVE state and
  // clears the notice.
  api->Always("POST", "/devices/d-1/session-binding", Ok(DeviceJson("d-1", "ACTIVE")));
  clock.Advance(AppController::kTransitionalPollPeriod);
  EXPECT_EQ(controller->deviceState(), "ACTIVE");
  EXPECT_EQ(controller->notice(), std::nullopt);
}

// The counterpart of the failed refresh: a load that goes through says nothing about why the
// tunnel did not start, so neither a refresh nor a poll may remove this text.
TEST_F(ControllerTest, NoticesNothingDisprovesStayThroughLoads) {
  StartSignedIn("ACTIVE");
  TunnelIs(State::disconnected);
  host->Next("connect", HostError("tunnel_failed", ""));
  Start(controller->toggleVpn());
  ASSERT_EQ(controller->notice(), text::kTunnelFailed);
  Start(controller->refreshAccountState());
  clock.Advance(AppController::kActivePollPeriod);
  EXPECT_EQ(controller->notice(), text::kTunnelFailed);
}

}  // namespace
}  // namespace tarnivex::client::ctltest
