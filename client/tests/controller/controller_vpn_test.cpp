// The tunnel state the screens see, from the host's events and queries,
// and the connect/disconnect action that stays pending until a state that
// ends it has been seen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

using ::testing::IsEmpty;
using State = VpnConnectionState;

// Checks which tunnel state the controller shows when events and queries compete, and when a
// connect or disconnect stops being pending. toggleVpn asks the host to act; the action then ends
// through an event or through getState polls driven by the fake clock. The field host->tunnel is
// what unscripted queries report, while emit pushes an event, so a test can make the two disagree.
// Held answers fix the order in which overlapping replies arrive. Ready gives the common starting
// point, and the later tests cover host failures, devices that are not ready and replies that come
// too late.
class VpnTest : public ControllerTest {
 protected:
  // Signed in with access and an ACTIVE device; the tunnel as given.
  void Ready(State tunnel) {
    StartSignedIn("ACTIVE");
    TunnelIs(tunnel);
  }
};

TEST_F(VpnTest, EventDuringConnectEndsTheActionWithoutAPoll) {
  Ready(State::disconnected);
  // Keeps the host's reply to connect open, so that the event can overtake it.
  auto connect = host->Hold("connect");
  auto done = Start(controller->toggleVpn());
  // The action is pending from the moment of the click, before the host has accepted it.
  EXPECT_EQ(controller->pendingVpnAction(), VpnTransition::connecting);
  EXPECT_TRUE(controller->busy());

  // Arrives after the action began but before connect returns. It has to be remembered, so that
  // nothing is left to wait for once the reply comes.
  host->emit(State::connected);
  connect->Open();
  Settle();
  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_EQ(controller->vpnState(), State::connected);
  // Well past the first poll, due after 500 ms, so a count of zero shows that polling did not
  // start.
  clock.Advance(5s);
  EXPECT_EQ(host->Count("getState"), 0u);
  EXPECT_THAT(host->calls(), ::testing::ElementsAre("requestPermission", "connect"));
}

class ConfirmationPollTest : public VpnTest, public ::testing::WithParamInterface<State> {};

TEST_P(ConfirmationPollTest, QueriesAfterHalfASecondThenEverySecondUntilTerminal) {
  Ready(State::disconnected);
  // Queries now report a state that does not end the action, which keeps the polling going.
  host->tunnel = State::connecting;
  Start(controller->toggleVpn());
  ASSERT_EQ(host->Count("connect"), 1u);

  // Together with the next step this pins the first query to exactly 500 ms.
  clock.Advance(499ms);
  EXPECT_EQ(host->Count("getState"), 0u);
  clock.Advance(1ms);
  EXPECT_EQ(host->Count("getState"), 1u);
  // Covers the queries at 1.5 s and 2.5 s, which brings the count from 1 to 3.
  clock.Advance(2s);
  EXPECT_EQ(host->Count("getState"), 3u);
  EXPECT_EQ(controller->vpnState(), State::connecting);
  EXPECT_EQ(controller->pendingVpnAction(), VpnTransition::connecting);

  host->tunnel = GetParam();
  // The query at 3.5 s is the first to see the new state, and it both updates the screen and ends
  // the action.
  clock.Advance(1s);
  EXPECT_EQ(host->Count("getState"), 4u);
  EXPECT_EQ(controller->vpnState(), GetParam());
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  // Ten more seconds would mean ten more queries if polling had not stopped.
  clock.Advance(10s);
  EXPECT_EQ(host->Count("getState"), 4u);
}

// States that end a connect. The states disconnected and noProfile are left out, because they do
// not end one.
INSTANTIATE_TEST_SUITE_P(Terminal, ConfirmationPollTest,
                         ::testing::Values(State::connected, State::busy, State::error,
                                           State::unavailable),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

TEST_F(VpnTest, FailedQueriesDuringConfirmationAreRetried) {
  Ready(State::disconnected);
  Start(controller->toggleVpn());
  host->Next("getState", HostError("service_unavailable", "Sin servicio"));
  host->Next("getState", HostError("service_unavailable", "Sin servicio"));
  host->tunnel = State::connected;
  // Reaches the queries at 0.5, 1.5 and 2.5 s: the first two fail and the third sees connected. A
  // failed poll therefore neither ends the action nor stops the polling.
  clock.Advance(2500ms);
  EXPECT_EQ(host->Count("getState"), 3u);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_EQ(controller->vpnState(), State::connected);
}

// Which event states end which action (events that arrive after the host
// accepted it).
struct EventCase {
  VpnTransition action;
  State event;
  bool ends;
};

void PrintTo(const EventCase& c, std::ostream* out) {
  PrintTo(c.action, out);
  *out << " + " << NameOf(c.event);
}

class EventEndsActionTest : public VpnTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventEndsActionTest, OnlyTerminalStatesEndIt) {
  const auto& c = GetParam();
  const bool connecting = c.action == VpnTransition::connecting;
  // The starting state decides what the button does: from disconnected it connects, from connected
  // it disconnects.
  Ready(connecting ? State::disconnected : State::connected);
  Start(controller->toggleVpn());
  ASSERT_EQ(host->Count(connecting ? "connect" : "disconnect"), 1u);
  ASSERT_EQ(controller->pendingVpnAction(), c.action);

  host->emit(c.event);
  Settle();
  // The event is shown in each case, even when it leaves the action pending.
  EXPECT_EQ(controller->vpnState(), c.event);
  EXPECT_EQ(controller->pendingVpnAction(),
            c.ends ? std::nullopt : std::optional<VpnTransition>(c.action));
}

// Each action ignores the state it can start from and the state on the way, so a host still
// reporting disconnected does not end a connect. For a disconnect, disconnected and noProfile are
// the goal. The states busy, error and unavailable end both actions.
INSTANTIATE_TEST_SUITE_P(
    Events, EventEndsActionTest,
    ::testing::Values(EventCase{VpnTransition::connecting, State::connected, true},
                      EventCase{VpnTransition::connecting, State::busy, true},
                      EventCase{VpnTransition::connecting, State::error, true},
                      EventCase{VpnTransition::connecting, State::unavailable, true},
                      EventCase{VpnTransition::connecting, State::connecting, false},
                      EventCase{VpnTransition::connecting, State::disconnected, false},
                      EventCase{VpnTransition::connecting, State::noProfile, false},
                      EventCase{VpnTransition::disconnecting, State::disconnected, true},
                      EventCase{VpnTransition::disconnecting, State::noProfile, true},
                      EventCase{VpnTransition::disconnecting, State::busy, true},
                      EventCase{VpnTransition::disconnecting, State::error, true},
                      EventCase{VpnTransition::disconnecting, State::unavailable, true},
                      EventCase{VpnTransition::disconnecting, State::connected, false},
                      EventCase{VpnTransition::disconnecting, State::connecting, false}));

// After a query, an event that disagrees is believed only when a new query
// says so, or when the host cannot be asked.
struct DisagreeingEventCase {
  const char* name;
  HostAnswer requery;
  State shown;
};

void PrintTo(const DisagreeingEventCase& c, std::ostream* out) {
  *out << c.name;
}

class DisagreeingEventTest : public VpnTest,
                             public ::testing::WithParamInterface<DisagreeingEventCase> {};

TEST_P(DisagreeingEventTest, NewQueryDecides) {
  Ready(State::connected);
  // Refreshing the account state queries the host, and from then on events are measured against
  // that answer.
  Start(controller->refreshAccountState());
  ASSERT_EQ(controller->vpnState(), State::connected);
  ClearRecords();

  // Held so that the screen can be checked while the event and the earlier query still disagree.
  auto requery = host->Hold("getState", GetParam().requery);
  host->emit(State::disconnected);
  Settle();
  EXPECT_EQ(controller->vpnState(), State::connected);
  EXPECT_EQ(host->calls(), std::vector<std::string>{"getState"});

  requery->Open();
  Settle();
  EXPECT_EQ(controller->vpnState(), GetParam().shown);
}

// The new query wins even when it matches neither side, as with error. Only when the host cannot
// be asked is the event taken at its word.
INSTANTIATE_TEST_SUITE_P(
    Requery, DisagreeingEventTest,
    ::testing::Values(
        DisagreeingEventCase{"QueryStillConnected", HostOk(State::connected), State::connected},
        DisagreeingEventCase{"QueryConfirmsEvent", HostOk(State::disconnected),
                             State::disconnected},
        DisagreeingEventCase{"QuerySaysSomethingElse", HostOk(State::error), State::error},
        DisagreeingEventCase{"HostUnreachable", HostError("service_unavailable", ""),
                             State::disconnected}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VpnTest, AgreeingEventEndsTheQuerysRule) {
  Ready(State::connected);
  Start(controller->refreshAccountState());
  host->emit(State::connected);  // agrees with the query
  Settle();
  ClearRecords();
  // The agreement has released the query's hold, so this event is shown directly, without asking
  // the host again.
  host->emit(State::disconnected);
  Settle();
  EXPECT_EQ(controller->vpnState(), State::disconnected);
  EXPECT_THAT(host->calls(), IsEmpty());
}

// A reconciliation answered after another query changed the picture is
// stale, and dropped.
TEST_F(VpnTest, StaleReconciliationAnswerIsDropped) {
  Ready(State::connected);
  Start(controller->refreshAccountState());
  // Queued first, so it answers the query caused by the disagreeing event below and stays open
  // while another query overtakes it.
  auto stale = host->Hold("getState", HostOk(State::disconnected));
  host->emit(State::disconnected);
  Settle();
  ASSERT_TRUE(stale->waiting());

  host->Next("getState", HostOk(State::error));
  Start(controller->refreshAccountState());
  ASSERT_EQ(controller->vpnState(), State::error);
  // Its answer, disconnected, was asked for before error became known, and applying it now would
  // put an older picture on the screen.
  stale->Open();
  Settle();
  EXPECT_EQ(controller->vpnState(), State::error);
}

TEST_F(VpnTest, AnotherVpnOnTheNetworkOnlyWarns) {
  // Here busy means that another VPN holds the network, so the button gives a notice and asks the
  // host for nothing, not even permission.
  Ready(State::busy);
  EXPECT_FALSE(controller->canStartVpnAction());
  Start(controller->toggleVpn());
  EXPECT_EQ(controller->notice(), text::kOtherVpn);
  EXPECT_THAT(host->calls(), IsEmpty());
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
}

TEST_F(VpnTest, RefusedPermissionEndsTheActionWithANotice) {
  Ready(State::disconnected);
  // A refusal is a normal reply with the value false, not an error, so it needs handling of its
  // own before connect.
  host->Next("requestPermission", HostOk(false));
  auto done = Start(controller->toggleVpn());
  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->notice(), text::kVpnNotAuthorized);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_EQ(host->Count("connect"), 0u);
}

struct HostFailureCase {
  const char* name;
  // Picked so that the button leads to the method that fails: error and noProfile connect as
  // disconnected does, and connecting disconnects as connected does.
  State from;
  std::string method;
  HostAnswer answer;
  std::string notice;
};

void PrintTo(const HostFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class HostFailureTest : public VpnTest, public ::testing::WithParamInterface<HostFailureCase> {};

TEST_P(HostFailureTest, ShowsTheHostsOwnTextOrTheGenericOne) {
  const auto& c = GetParam();
  Ready(c.from);
  host->Next(c.method, c.answer);
  auto done = Start(controller->toggleVpn());
  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->notice(), c.notice);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_FALSE(controller->busy());
  // A failed call leaves nothing to confirm, so no poll may follow.
  clock.Advance(5s);
  EXPECT_EQ(host->Count("getState"), 0u);
}

// A message from the host is shown word for word. An empty message, or a method that the host does
// not implement, falls back to the generic tunnel text.
INSTANTIATE_TEST_SUITE_P(
    Failures, HostFailureTest,
    ::testing::Values(
        HostFailureCase{"ConnectWithMessage", State::disconnected, "connect",
                        HostError("tunnel_failed", "El servicio de túnel rechazó el perfil."),
                        "El servicio de túnel rechazó el perfil."},
        HostFailureCase{"ConnectWithoutMessage", State::error, "connect",
                        HostError("tunnel_failed", ""), text::kTunnelFailed},
        HostFailureCase{
            "ConnectNotImplemented", State::noProfile, "connect",
            HostAnswer{{},
                       std::make_exception_ptr(MissingPluginException("com.tarnivex.client/vpn",
                                                                      "connect")),
                       nullptr},
            text::kTunnelFailed},
        HostFailureCase{"DisconnectWithMessage", State::connected, "disconnect",
                        HostError("not_authorized", "El sistema no autorizó la operación."),
                        "El sistema no autorizó la operación."},
        HostFailureCase{"DisconnectWhileConnecting", State::connecting, "disconnect",
                        HostError("tunnel_failed", ""), text::kTunnelFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// Without access, or with a device that is not ready, the button does not
// connect; a tunnel that is up can still be stopped with it, and signing out
// takes it down too.
struct NotReadyCase {
  const char* name;
  const char* deviceState;
  // In each row one condition fails: either the access, with an ACTIVE device, or the device
  // state, with access granted.
  bool hasAccess;
};

void PrintTo(const NotReadyCase& c, std::ostream* out) {
  *out << c.name;
}

class NotReadyTest : public VpnTest, public ::testing::WithParamInterface<NotReadyCase> {};

TEST_P(NotReadyTest, ButtonDoesNotConnectButStopsATunnelThatIsUp) {
  StartSignedIn(GetParam().deviceState, GetParam().hasAccess);
  TunnelIs(State::disconnected);
  EXPECT_FALSE(controller->canConnect());
  EXPECT_FALSE(controller->canStartVpnAction());
  auto done = Start(controller->toggleVpn());
  ASSERT_TRUE(*done);
  // The journal covers the API, the store and the host, so the click caused no request, no write
  // and no permission prompt.
  EXPECT_THAT(journal->entries(), IsEmpty());
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);

  TunnelIs(State::connected);
  // True although canConnect does not hold for this customer: stopping a tunnel needs neither
  // access nor a ready device.
  EXPECT_TRUE(controller->canStartVpnAction());
  Start(controller->toggleVpn());
  EXPECT_THAT(host->calls(), ::testing::ElementsAre("disconnect"));
  EXPECT_EQ(controller->pendingVpnAction(), VpnTransition::disconnecting);

  api->Next("POST", "/auth/logout", Empty());
  // Ends the pending disconnect, so that logout starts without an action in progress.
  host->emit(State::disconnected);
  Start(controller->logout());
  // One disconnect from the button and one from logout, which asks for it even though the tunnel
  // has already been reported down.
  EXPECT_EQ(host->Count("disconnect"), 2u);
}

INSTANTIATE_TEST_SUITE_P(NotReady, NotReadyTest,
                         ::testing::Values(NotReadyCase{"NoAccess", "ACTIVE", false},
                                           NotReadyCase{"Pending", "PENDING", true},
                                           NotReadyCase{"Provisioning", "PROVISIONING", true},
                                           NotReadyCase{"Revoking", "REVOKING", true},
                                           NotReadyCase{"Unknown", "UNKNOWN", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VpnTest, StreamErrorWhileDisconnectingEndsItAsUnavailable) {
  Ready(State::connected);
  Start(controller->toggleVpn());
  ASSERT_EQ(controller->pendingVpnAction(), VpnTransition::disconnecting);

  // An error on the event stream means that no further event can be counted on, so the state
  // becomes unavailable, which ends either action.
  host->emitError(std::make_exception_ptr(PlatformException("stream_failed", "")));
  Settle();
  EXPECT_EQ(controller->vpnState(), State::unavailable);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  clock.Advance(5s);
  EXPECT_EQ(host->Count("getState"), 0u);

  // Later events are checked against that by a query.
  host->tunnel = State::disconnected;
  host->emit(State::connected);
  Settle();
  EXPECT_EQ(host->Count("getState"), 1u);
  // The query's answer wins over the event, which said connected.
  EXPECT_EQ(controller->vpnState(), State::disconnected);
}

TEST_F(VpnTest, FailedQueryShowsUnavailableAndEndsTheAction) {
  Ready(State::disconnected);
  Start(controller->toggleVpn());
  ASSERT_EQ(controller->pendingVpnAction(), VpnTransition::connecting);
  // This failure hits the query of an account refresh, not a confirmation poll. A poll would
  // simply try again, but here the controller shows unavailable, and that ends the action.
  host->Next("getState", HostError("service_unavailable", ""));
  Start(controller->refreshAccountState());
  EXPECT_EQ(controller->vpnState(), State::unavailable);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
}

// An event seen before the action began does not confirm it, even when its
// state would end it.
TEST_F(VpnTest, EarlierEventDoesNotConfirmANewAction) {
  // error would end a connect if it arrived during one. Here it is the state the action starts
  // from, so it must not count as the outcome.
  Ready(State::error);
  host->tunnel = State::connecting;
  Start(controller->toggleVpn());
  ASSERT_EQ(host->Count("connect"), 1u);
  EXPECT_EQ(controller->pendingVpnAction(), VpnTransition::connecting);
  // Reaches the first poll, which sees connecting and leaves the action pending.
  clock.Advance(500ms);
  EXPECT_EQ(controller->pendingVpnAction(), VpnTransition::connecting);
  host->tunnel = State::connected;
  clock.Advance(1s);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
}

// The confirmation query of an earlier action, answered late, does not end
// the action that replaced it.
TEST_F(VpnTest, LateConfirmationOfAnEarlierActionDoesNotEndANewOne) {
  Ready(State::connected);
  Start(controller->toggleVpn());  // disconnecting
  // Catches the first action's poll at 500 ms and leaves it unanswered.
  auto late = host->Hold("getState", HostOk(State::disconnected));
  clock.Advance(500ms);
  ASSERT_TRUE(late->waiting());
  // Ends the disconnect while its query is still on the way, which makes room for a second action.
  host->emitError(std::make_exception_ptr(PlatformException("stream_failed", "")));
  Settle();
  ASSERT_EQ(controller->pendingVpnAction(), std::nullopt);

  host->tunnel = State::connecting;
  Start(controller->toggleVpn());  // from unavailable: connecting
  ASSERT_EQ(controller->pendingVpnAction(), VpnTransition::connecting);
  // Releases the first action's answer while the second is pending; it belongs to a wait that is
  // already over.
  late->Open();
  Settle();
  EXPECT_EQ(controller->pendingVpnAction(), VpnTransition::connecting);

  host->tunnel = State::connected;
  // Long enough for the second action's own first poll, due after 500 ms, which is the one that
  // ends it.
  clock.Advance(1s);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_EQ(controller->vpnState(), State::connected);
}

}  // namespace
}  // namespace tarnivex::client::ctltest
