// This computer's device: registration and the wait until the node has
// provisioned it, the device limit and the replacement of another device,
// and the revocation of this one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Keeps the order of the records, so a matcher on the ids also checks how the controller sorted
// them.
std::vector<std::string> IdsOf(const std::vector<DeviceRecord>& records) {
  std::vector<std::string> ids;
  for (const auto& record : records)
    ids.push_back(record.id());
  return ids;
}

class DeviceTest : public ControllerTest {
 protected:
  // Signed in with access, no device yet, the tunnel down.
  void SetUp() override {
    StartSignedIn("");
    TunnelIs(VpnConnectionState::disconnected);
  }

  // The registration of a new device "d-new" answered with `state`.
  void ScriptRegistration(const std::string& state = "") {
    // One answer is queued for one POST. The device comes without a tunnel, so a test that wants
    // to connect must also script a later read that returns it ACTIVE. The default empty state is
    // a case of its own, which the controller takes for PENDING.
    api->Next("POST", "/devices", Ok(DeviceJson("d-new", state, false, "Equipo de prueba")));
  }

  // Connecting finds the account full; the candidates offered are the
  // three devices below, oldest first.
  void ReachLimit() {
    // Both answers are used up by the toggle below, so a later POST /devices gets whatever the
    // test itself scripts next.
    api->Next("POST", "/devices", Fail(409, "DEVICE_LIMIT_REACHED"));
    api->Next("GET", "/devices",
              Ok(Json::array({RecordJson("d-b", "ACTIVE", "2025-02-01T09:00:00Z", "Tableta"),
                              RecordJson("d-a", "ACTIVE", "2024-05-01T09:00:00Z", "Portátil viejo"),
                              RecordJson("d-r", "REVOKING", "2025-03-01T09:00:00Z", "Móvil")})));
    Start(controller->toggleVpn());
    // The answer lists d-b first, but d-a dates from 2024-05 and d-b from 2025-02, so d-a must
    // lead. An ASSERT in a helper returns from the helper alone; the calling test still runs on
    // after a failure here.
    ASSERT_THAT(IdsOf(controller->replacementCandidates()),
                ElementsAreArray({"d-a", "d-b", "d-r"}));
    // Drops the calls made so far. Tests that use this helper count POST /devices from zero and
    // expect an empty journal when nothing was sent, which the refused registration above would
    // spoil.
    ClearRecords();
  }
};

// The candidates are given in the order in which they must be offered, not in the order of the
// device list.
struct LimitCase {
  const char* name;
  Json devices;
  std::vector<std::string> candidates;
  std::string notice;
};

// GoogleTest finds this overload through the namespace of the type and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.name;
}

// The fixture already descends from the GoogleTest base class through DeviceTest, so the parameter
// is mixed in with WithParamInterface; TestWithParam would bring in that base a second time.
class DeviceLimitTest : public DeviceTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DeviceLimitTest, OffersReplaceableDevicesOldestFirst) {
  api->Next("POST", "/devices", Fail(409, "DEVICE_LIMIT_REACHED"));
  api->Next("GET", "/devices", Ok(GetParam().devices));
  auto done = Start(controller->toggleVpn());

  ASSERT_TRUE(*done);
  EXPECT_THAT(IdsOf(controller->replacementCandidates()), ElementsAreArray(GetParam().candidates));
  EXPECT_EQ(controller->notice(), GetParam().notice);
  // The refused registration ends the connect action. Nothing stays pending while the user decides
  // which device to give up; replaceDeviceAndConnect starts a new action.
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_FALSE(controller->busy());
  EXPECT_EQ(host->Count("connect"), 0u);
  // ElementsAre allows no further entries, so this also proves that no device id was written and
  // that the list was read once, after the 409.
  EXPECT_THAT(journal->entries(),
              ::testing::ElementsAre("host.requestPermission", "host.publicKey", "host.deviceName",
                                     "POST /devices", "GET /devices"));
  const auto registration = api->CallsTo("POST", "/devices");
  EXPECT_EQ(registration[0].body, Json({{"name", "Equipo de prueba"}, {"publicKey", "pk-this"}}));
  EXPECT_EQ(registration[0].bearer, "at-1");
}

// In the first case the REVOKED record and the entry that is a plain string are skipped without
// spoiling the rest of the list; d-2 carries an offset, 10:00+02:00 being 08:00 UTC. In the
// second, d-5 has no state and is left out, while d-0 lacks only its date and stays. Devices being
// revoked are still offered, but if there are no others the notice changes to kLimitAllRevoking,
// which also serves an empty list.
INSTANTIATE_TEST_SUITE_P(
    Limit, DeviceLimitTest,
    ::testing::Values(
        LimitCase{"ThreeActiveOneRevoked",
                  Json::array({RecordJson("d-3", "ACTIVE", "2025-03-01T10:00:00Z", "C"),
                               RecordJson("d-0", "REVOKED", "2023-01-01T00:00:00Z", "X"),
                               RecordJson("d-1", "ACTIVE", "2024-06-01T10:00:00Z", "A"),
                               "no es un dispositivo",
                               RecordJson("d-2", "ACTIVE", "2025-01-01T10:00:00+02:00", "B")}),
                  {"d-1", "d-2", "d-3"},
                  text::kLimitChoose},
        LimitCase{"EveryReplaceableState",
                  Json::array({RecordJson("d-4", "FAILED", "2025-04-01T00:00:00Z", "E"),
                               RecordJson("d-3", "REVOKING", "2025-03-01T00:00:00Z", "D"),
                               RecordJson("d-2", "PROVISIONING", "2025-02-01T00:00:00Z", "C"),
                               RecordJson("d-1", "PENDING", "2025-01-01T00:00:00Z", "B"),
                               Json{{"id", "d-5"}, {"name", "Sin estado"}},
                               Json{{"id", "d-0"}, {"state", "ACTIVE"}}}),
                  // No creation time reads as the epoch: oldest of all.
                  {"d-0", "d-1", "d-2", "d-3", "d-4"},
                  text::kLimitChoose},
        LimitCase{"OnlyRevoking",
                  Json::array({RecordJson("d-2", "REVOKING", "2025-02-01T00:00:00Z", "B"),
                               RecordJson("d-1", "REVOKING", "2025-01-01T00:00:00Z", "A"),
                               RecordJson("d-0", "REVOKED", "2024-01-01T00:00:00Z", "X")}),
                  {"d-1", "d-2"},
                  text::kLimitAllRevoking},
        LimitCase{"NoCandidates", Json::array(), {}, text::kLimitAllRevoking}),
    [](const auto& info) { return std::string(info.param.name); });

// The first read follows the registration at once and the others come 2 s apart, so read n falls
// at 2 × (n − 1) seconds: the 59th at 116 s and the 60th at 118 s.
TEST_F(DeviceTest, DeviceStayingProvisioningIsReadSixtyTimesThenLeftToThePoll) {
  ScriptRegistration("");
  api->Always("GET", "/devices/d-new", Ok(DeviceJson("d-new", "PROVISIONING", false)));
  // This is the periodic poll, a separate request from the reads of the wait. It too keeps
  // answering PROVISIONING, so the device stays unready to the end of the test.
  api->Always("POST", "/devices/d-new/session-binding",
              Ok(DeviceJson("d-new", "PROVISIONING", false)));
  auto done = Start(controller->toggleVpn());

  // The id is stored as soon as the registration is answered, while the node is still working, and
  // does not depend on how the wait ends.
  EXPECT_EQ(storage->items[kDeviceIdKey], "d-new");
  EXPECT_EQ(controller->deviceId(), "d-new");
  EXPECT_EQ(controller->deviceState(), "PROVISIONING");
  EXPECT_EQ(controller->pendingVpnAction(), VpnTransition::connecting);
  // One millisecond before the last read the action must still be running; the next step of 1 ms
  // brings the 60th read and ends it.
  clock.Advance(118s - 1ms);
  EXPECT_EQ(api->Count("GET", "/devices/d-new"), 59u);
  EXPECT_TRUE(controller->busy());
  clock.Advance(1ms);
  EXPECT_EQ(api->Count("GET", "/devices/d-new"), 60u);
  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->notice(), text::kStillProvisioning);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_EQ(host->Count("connect"), 0u);

  // Ten minutes at 5 s make 600 / 5 = 120 polls. Had the poll also run during the 118 s of
  // waiting, the total would be 143, so the count shows that it starts after the wait.
  clock.Advance(10min);
  EXPECT_EQ(api->Count("GET", "/devices/d-new"), 60u);
  EXPECT_EQ(api->Count("POST", "/devices/d-new/session-binding"), 120u);  // every 5 s
}

TEST_F(DeviceTest, EmptyRegistrationStateCountsAsPending) {
  ScriptRegistration("");
  // Holding back the first read leaves the state from the registration answer visible. Without the
  // hold, FAILED would already have replaced it when the test looks.
  auto read = api->Hold("GET", "/devices/d-new", Ok(DeviceJson("d-new", "FAILED", false)));
  Start(controller->toggleVpn());
  EXPECT_EQ(controller->deviceState(), "PENDING");
  EXPECT_EQ(controller->deviceName(), "Equipo de prueba");
  // Lets the held read answer FAILED, which ends the wait, so the connect action is not left
  // hanging when the fixture is torn down.
  read->Open();
  Settle();
}

// The read at 0 s says PROVISIONING and the one at 2 s says FAILED. The remaining 58 reads are
// dropped, no notice is shown, and the user may connect again.
TEST_F(DeviceTest, FailedDeviceEndsTheWaitAtOnceAndAllowsAnotherTry) {
  ScriptRegistration("PENDING");
  api->Next("GET", "/devices/d-new", Ok(DeviceJson("d-new", "PROVISIONING", false)));
  api->Next("GET", "/devices/d-new", Ok(DeviceJson("d-new", "FAILED", false)));
  auto done = Start(controller->toggleVpn());
  clock.Advance(2s);

  ASSERT_TRUE(*done);
  EXPECT_EQ(api->Count("GET", "/devices/d-new"), 2u);
  EXPECT_EQ(controller->deviceState(), "FAILED");
  EXPECT_EQ(controller->notice(), std::nullopt);
  EXPECT_TRUE(controller->canConnect());
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_EQ(host->Count("connect"), 0u);
  // The three calls are one POST and two GETs; ten more minutes must not add a fourth.
  clock.Advance(10min);
  EXPECT_EQ(api->calls().size(), 3u);  // and no poll for a failed device
}

TEST_F(DeviceTest, ProfileGoesToTheHostOncePerRunAndDevice) {
  ScriptRegistration("PENDING");
  api->Next("GET", "/devices/d-new", Ok(DeviceJson("d-new", "ACTIVE")));
  api->Always("POST", "/devices/d-new/session-binding", Ok(DeviceJson("d-new", "ACTIVE")));
  Start(controller->toggleVpn());

  // The order matters in two places: the id is stored before the first read, and the profile
  // reaches the host before it is told to connect.
  EXPECT_TRUE(InOrder(journal->entries(), {"store.write device-id=d-new", "GET /devices/d-new",
                                           "host.saveProfile", "host.connect"}));
  ASSERT_EQ(host->savedProfiles().size(), 1u);
  EXPECT_EQ(host->savedProfiles()[0], TunnelParameters::fromJson(TunnelJson()));
  host->emit(VpnConnectionState::connected);
  // While connected the poll runs every 20 s, so two minutes give 120 / 20 = 6 answers. The device
  // is ACTIVE in all of them, yet the profile is not saved again.
  clock.Advance(2min);
  EXPECT_EQ(api->Count("POST", "/devices/d-new/session-binding"), 6u);
  EXPECT_EQ(host->savedProfiles().size(), 1u);

  // The device is revoked elsewhere: forgotten here, and the next device's
  // profile is handed over again.
  api->Always("POST", "/devices/d-new/session-binding", Ok(DeviceJson("d-new", "REVOKED", false)));
  // Just long enough for the seventh poll, which brings the REVOKED answer and resets the state to
  // NONE.
  clock.Advance(20s);
  ASSERT_EQ(controller->deviceState(), "NONE");
  TunnelIs(VpnConnectionState::disconnected);
  // A different id is used on purpose: the rule is one handover for each device, so d-2 must raise
  // the count to two although d-new was already handed over in this run.
  api->Next("POST", "/devices", Ok(DeviceJson("d-2", "PENDING", false)));
  api->Next("GET", "/devices/d-2", Ok(DeviceJson("d-2", "ACTIVE")));
  api->Always("POST", "/devices/d-2/session-binding", Ok(DeviceJson("d-2", "ACTIVE")));
  Start(controller->toggleVpn());
  EXPECT_EQ(host->savedProfiles().size(), 2u);
}

// toggleVpn reports the failures of the registration itself.
struct RegistrationFailureCase {
  const char* name;
  // Runs after SetUp and before toggleVpn, so it can queue answers of the server, of the host or
  // of both.
  std::function<void(FakeApi&, FakeVpnPlatform&)> script;
  std::string notice;
};

void PrintTo(const RegistrationFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class RegistrationFailureTest : public DeviceTest,
                                public ::testing::WithParamInterface<RegistrationFailureCase> {};

// Whatever step fails, the action must be closed again; a pending action left behind would show as
// a connect that never finishes.
TEST_P(RegistrationFailureTest, ShowsTheFailureAndEndsTheAction) {
  GetParam().script(*api, *host);
  auto done = Start(controller->toggleVpn());

  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->notice(), GetParam().notice);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_EQ(host->Count("connect"), 0u);
}

// A 503 with a known code gets the text for that code. A successful answer without an id is of no
// use either and reads as the service being down. The last case scripts no server answer, because
// the key is asked from the host before anything is posted.
INSTANTIATE_TEST_SUITE_P(
    Failures, RegistrationFailureTest,
    ::testing::Values(
        RegistrationFailureCase{"NodeNotConfigured",
                                [](FakeApi& api, FakeVpnPlatform&) {
                                  api.Next("POST", "/devices", Fail(503, "NODE_NOT_CONFIGURED"));
                                },
                                "El nodo VPN no está disponible. Inténtalo más tarde."},
        RegistrationFailureCase{"RecordWithoutId",
                                [](FakeApi& api, FakeVpnPlatform&) {
                                  api.Next("POST", "/devices", Ok({{"state", "PENDING"}}));
                                },
                                text::kServiceDown},
        RegistrationFailureCase{
            "NoKeyFromTheHost",
            [](FakeApi&, FakeVpnPlatform& host) {
              // The answer carries an exception instead of a value, which makes the request for
              // the public key fail as it does when the host answers null.
              host.Next(
                  "publicKey",
                  HostAnswer{
                      {}, std::make_exception_ptr(NullAnswerException("publicKey")), nullptr});
            },
            text::kTunnelFailed}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Replacement ---------------------------------------------------------------

TEST_F(DeviceTest, ReplacementRegistersOnlyAfterTheNodeConfirmsTheRevocation) {
  // An accepted DELETE is not enough. The old device is read every 2 s until it is REVOKED: five
  // reads at 0, 2, 4, 6 and 8 s say REVOKING and the sixth, at 10 s, frees the way for the
  // registration.
  ReachLimit();
  api->Next("DELETE", "/devices/d-a", Empty());
  for (int i = 0; i < 5; ++i)
    api->Next("GET", "/devices/d-a", Ok(DeviceJson("d-a", "REVOKING", false)));
  api->Next("GET", "/devices/d-a", Ok(DeviceJson("d-a", "REVOKED", false)));
  ScriptRegistration("PENDING");
  api->Next("GET", "/devices/d-new", Ok(DeviceJson("d-new", "ACTIVE")));
  api->Always("POST", "/devices/d-new/session-binding", Ok(DeviceJson("d-new", "ACTIVE")));
  auto done = Start(controller->replaceDeviceAndConnect("d-a"));
  // A single connecting action spans the whole replacement, from the revocation to the tunnel
  // coming up.
  EXPECT_EQ(controller->pendingVpnAction(), VpnTransition::connecting);

  clock.Advance(10s - 1ms);
  // This is the heart of the test: a registration sent before the confirmation could meet the
  // device limit again.
  EXPECT_EQ(api->Count("POST", "/devices"), 0u);
  clock.Advance(1ms);
  EXPECT_EQ(api->Count("GET", "/devices/d-a"), 6u);
  EXPECT_TRUE(InOrder(journal->entries(),
                      {"host.requestPermission", "DELETE /devices/d-a", "GET /devices/d-a",
                       "POST /devices", "GET /devices/d-new", "host.connect"}));
  EXPECT_EQ(api->CallsTo("DELETE", "/devices/d-a")[0].bearer, "at-1");
  EXPECT_THAT(controller->replacementCandidates(), IsEmpty());
  // Asking the host to connect does not finish the action; the host's report that the tunnel is up
  // does.
  host->emit(VpnConnectionState::connected);
  Settle();
  EXPECT_TRUE(*done);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_EQ(controller->deviceId(), "d-new");
}

// Replacing this computer's own (failed) device: its identity goes before
// the new device is registered, so the new one gets a fresh key.
TEST_F(ControllerTest, ReplacingThisComputersOwnDeviceForgetsItFirst) {
  // Built on ControllerTest because DeviceTest signs in without a device, while this case needs
  // d-1 to be this computer's own.
  StartSignedIn("FAILED");
  TunnelIs(VpnConnectionState::disconnected);
  api->Next("POST", "/devices", Fail(409, "DEVICE_LIMIT_REACHED"));
  api->Next("GET", "/devices",
            Ok(Json::array({RecordJson("d-1", "FAILED", "2025-01-01T00:00:00Z", "Este")})));
  // A failed device is not reused: the toggle registers anew, meets the limit and finds its own
  // d-1 among the candidates.
  Start(controller->toggleVpn());
  ASSERT_EQ(controller->replacementCandidates().size(), 1u);
  ClearRecords();

  api->Next("DELETE", "/devices/d-1", Empty());
  api->Next("GET", "/devices/d-1", Ok(DeviceJson("d-1", "REVOKED", false)));
  api->Next("POST", "/devices", Ok(DeviceJson("d-new", "PENDING", false)));
  // FAILED ends the wait for the new device on its first read, so the test stops short of the
  // connect, which is of no interest here.
  api->Next("GET", "/devices/d-new", Ok(DeviceJson("d-new", "FAILED", false)));
  Start(controller->replaceDeviceAndConnect("d-1"));

  // The removal of the stored id must also come before the write; the other way round it would
  // erase d-new, and the new device would be lost to the next start.
  EXPECT_TRUE(InOrder(
      journal->entries(),
      {"DELETE /devices/d-1", "GET /devices/d-1", "host.clearIdentity", "store.remove device-id",
       "host.publicKey", "POST /devices", "store.write device-id=d-new"}));
  EXPECT_EQ(controller->deviceId(), "d-new");
}

struct ReplacementFailureCase {
  const char* name;
  std::function<void(FakeApi&, FakeVpnPlatform&)> script;
  std::string notice;
};

void PrintTo(const ReplacementFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class ReplacementFailureTest : public DeviceTest,
                               public ::testing::WithParamInterface<ReplacementFailureCase> {};

TEST_P(ReplacementFailureTest, NamesTheCandidateInTheNotice) {
  ReachLimit();
  GetParam().script(*api, *host);
  auto done = Start(controller->replaceDeviceAndConnect("d-a"));
  // Most cases end without the clock. Three minutes are there for those that need another read
  // after 2 s or that run until the wait for the confirmation gives up.
  clock.Advance(3min);

  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->notice(), GetParam().notice);
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
  EXPECT_FALSE(controller->busy());
  EXPECT_EQ(host->Count("connect"), 0u);
}

// Shared by the cases in which the fate of the old device is unknown: no answer to the DELETE, no
// answer to a later read, and a 500 on a read.
const char kUnconfirmedOffline[] =
    "No se pudo confirmar la retirada de «Portátil viejo». No se registró el dispositivo nuevo. "
    "Comprueba la conexión e inténtalo de nuevo más tarde.";

// Confirms the revocation on the first read, so the cases that use it fail in a later step, with
// the old device already gone.
void Revoked(FakeApi& api) {
  api.Next("DELETE", "/devices/d-a", Empty());
  api.Next("GET", "/devices/d-a", Ok(DeviceJson("d-a", "REVOKED", false)));
}

// The notice depends on how far the replacement got. A 404 to the DELETE is a clear refusal, so it
// gets the general text and not the unconfirmed one. After the confirmation, a refusal by the
// server is joined to a sentence saying that the old device is gone. PermissionRefused scripts no
// server answer, since the permission is asked before the DELETE.
INSTANTIATE_TEST_SUITE_P(
    Failures, ReplacementFailureTest,
    ::testing::Values(
        ReplacementFailureCase{
            "RevocationWithoutAnswer",
            [](FakeApi& api, FakeVpnPlatform&) { api.Next("DELETE", "/devices/d-a", Offline()); },
            kUnconfirmedOffline},
        ReplacementFailureCase{"ConfirmationWithoutAnswer",
                               [](FakeApi& api, FakeVpnPlatform&) {
                                 api.Next("DELETE", "/devices/d-a", Empty());
                                 api.Next("GET", "/devices/d-a",
                                          Ok(DeviceJson("d-a", "REVOKING", false)));
                                 api.Next("GET", "/devices/d-a", Offline());
                               },
                               kUnconfirmedOffline},
        ReplacementFailureCase{"ConfirmationServerError",
                               [](FakeApi& api, FakeVpnPlatform&) {
                                 api.Next("DELETE", "/devices/d-a", Empty());
                                 api.Next("GET", "/devices/d-a", Fail(500));
                               },
                               kUnconfirmedOffline},
        ReplacementFailureCase{
            "RevocationRefused",
            [](FakeApi& api, FakeVpnPlatform&) { api.Next("DELETE", "/devices/d-a", Fail(404)); },
            text::kRequestFailed},
        ReplacementFailureCase{"NeverConfirmed",
                               [](FakeApi& api, FakeVpnPlatform&) {
                                 api.Next("DELETE", "/devices/d-a", Empty());
                                 // With an answer that never changes, the wait has to end by its
                                 // own limit.
                                 api.Always("GET", "/devices/d-a",
                                            Ok(DeviceJson("d-a", "REVOKING", false)));
                               },
                               "El nodo aún no confirmó la retirada de «Portátil viejo». No se "
                               "registró el dispositivo nuevo. Inténtalo de nuevo cuando el nodo "
                               "esté disponible."},
        ReplacementFailureCase{"NewRegistrationFails",
                               [](FakeApi& api, FakeVpnPlatform&) {
                                 Revoked(api);
                                 api.Next("POST", "/devices", Fail(503, "NODE_UNAVAILABLE"));
                               },
                               "Se confirmó la retirada de «Portátil viejo», pero no se pudo "
                               "completar la nueva conexión. El nodo VPN no está disponible. "
                               "Inténtalo más tarde."},
        ReplacementFailureCase{"HostFailsWithMessage",
                               [](FakeApi& api, FakeVpnPlatform& host) {
                                 Revoked(api);
                                 // A message supplied by the host is shown word for word; the next
                                 // case leaves it empty and gets the fixed text instead.
                                 host.Next("publicKey",
                                           HostError("key_failed", "No se pudo crear la clave."));
                               },
                               "No se pudo crear la clave."},
        ReplacementFailureCase{"HostFailsWithoutMessage",
                               [](FakeApi& api, FakeVpnPlatform& host) {
                                 Revoked(api);
                                 host.Next("publicKey", HostError("key_failed", ""));
                               },
                               text::kPrepareFailed},
        ReplacementFailureCase{"SomethingElse",
                               [](FakeApi& api, FakeVpnPlatform&) {
                                 Revoked(api);
                                 // The id is present but is a number, not text. The outcome is the
                                 // generic notice, unlike the toggle's answer to a missing id.
                                 api.Next("POST", "/devices", Ok({{"id", 42}}));
                               },
                               text::kReplaceGeneric},
        ReplacementFailureCase{
            "PermissionRefused",
            [](FakeApi&, FakeVpnPlatform& host) { host.Next("requestPermission", HostOk(false)); },
            text::kReplaceNotAuthorized}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, ReplacementIgnoresUnknownAndRevokingCandidatesUntilDismissed) {
  ReachLimit();
  // An id outside the list, a candidate already being revoked and an empty id all end at once,
  // before even the permission is asked. The choice stays open until it is dismissed.
  for (const char* id : {"d-x", "d-r", ""}) {
    auto done = Start(controller->replaceDeviceAndConnect(id));
    EXPECT_TRUE(*done) << id;
  }
  EXPECT_THAT(journal->entries(), IsEmpty());
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);

  controller->dismissReplacementChoice();
  EXPECT_THAT(controller->replacementCandidates(), IsEmpty());
  EXPECT_GE(notifications, 1);
}

// The check comes before everything else: no permission, no DELETE. The old device is not given up
// for a connection that could not be made.
TEST_F(DeviceTest, ReplacementWhileAnotherVpnOwnsTheNetworkOnlyWarns) {
  ReachLimit();
  TunnelIs(VpnConnectionState::busy);
  Start(controller->replaceDeviceAndConnect("d-a"));
  EXPECT_EQ(controller->notice(), text::kOtherVpn);
  EXPECT_THAT(journal->entries(), IsEmpty());
  EXPECT_EQ(controller->pendingVpnAction(), std::nullopt);
}

// --- Revocation ----------------------------------------------------------------

TEST_F(ControllerTest, RevokedDeviceIsPolledUntilGoneThenForgotten) {
  StartSignedIn("ACTIVE");
  TunnelIs(VpnConnectionState::connected);
  api->Next("DELETE", "/devices/d-1", Empty());
  api->Always("POST", "/devices/d-1/session-binding", Ok(DeviceJson("d-1", "REVOKING", false)));
  auto done = Start(controller->revokeThisDevice());

  ASSERT_TRUE(*done);
  // The tunnel goes down before the DELETE is sent. The state then reads REVOKING from the
  // accepted DELETE alone, since no poll has run yet.
  EXPECT_THAT(journal->entries(), ::testing::ElementsAre("host.disconnect", "DELETE /devices/d-1"));
  EXPECT_EQ(controller->deviceState(), "REVOKING");
  EXPECT_FALSE(controller->canRevoke());
  clock.Advance(5s);
  EXPECT_EQ(api->Count("POST", "/devices/d-1/session-binding"), 1u);

  ClearRecords();
  // Replaces the standing answer, so the second poll, at 10 s, is the one that reports the device
  // as gone.
  api->Always("POST", "/devices/d-1/session-binding", Ok(DeviceJson("d-1", "REVOKED", false)));
  clock.Advance(5s);
  EXPECT_TRUE(InOrder(journal->entries(), {"POST /devices/d-1/session-binding", "host.disconnect",
                                           "host.clearIdentity", "store.remove device-id"}));
  EXPECT_EQ(controller->deviceId(), std::nullopt);
  EXPECT_EQ(controller->deviceName(), std::nullopt);
  EXPECT_EQ(controller->deviceState(), "NONE");
  EXPECT_FALSE(controller->canRevoke());
  ClearRecords();
  // At the earlier pace of 5 s a poll still running would leave 120 requests here; the empty
  // journal shows that it stopped with the device.
  clock.Advance(10min);
  EXPECT_THAT(journal->entries(), IsEmpty());
}

TEST_F(ControllerTest, RevokingTwiceDoesNothing) {
  StartSignedIn("REVOKING");
  EXPECT_FALSE(controller->canRevoke());
  // Called although canRevoke is false: the method itself must refuse, without relying on the
  // caller to ask first.
  auto done = Start(controller->revokeThisDevice());
  EXPECT_TRUE(*done);
  EXPECT_THAT(journal->entries(), IsEmpty());
}

struct RevokeFailureCase {
  const char* name;
  std::function<void(FakeApi&, FakeVpnPlatform&)> script;
  std::string notice;
};

void PrintTo(const RevokeFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class RevokeFailureTest : public ControllerTest,
                          public ::testing::WithParamInterface<RevokeFailureCase> {};

// After a failure the device stays ACTIVE and can be revoked again, so the user may simply retry.
TEST_P(RevokeFailureTest, KeepsTheDeviceAndSaysWhy) {
  StartSignedIn("ACTIVE");
  GetParam().script(*api, *host);
  Start(controller->revokeThisDevice());

  EXPECT_EQ(controller->notice(), GetParam().notice);
  EXPECT_EQ(controller->deviceState(), "ACTIVE");
  EXPECT_TRUE(controller->canRevoke());
  EXPECT_FALSE(controller->busy());
}

// HostCannotDisconnect scripts no DELETE, because the disconnect comes first and its failure stops
// the revocation. The host's own message is not shown here; the fixed text is.
INSTANTIATE_TEST_SUITE_P(
    Failures, RevokeFailureTest,
    ::testing::Values(RevokeFailureCase{"NoAnswer",
                                        [](FakeApi& api, FakeVpnPlatform&) {
                                          api.Next("DELETE", "/devices/d-1", Offline());
                                        },
                                        text::kNetwork},
                      RevokeFailureCase{"Forbidden",
                                        [](FakeApi& api, FakeVpnPlatform&) {
                                          api.Next("DELETE", "/devices/d-1", Fail(403));
                                        },
                                        "La operación no está permitida para esta cuenta."},
                      RevokeFailureCase{"HostCannotDisconnect",
                                        [](FakeApi&, FakeVpnPlatform& host) {
                                          host.Next("disconnect",
                                                    HostError("busy", "El túnel está ocupado."));
                                        },
                                        text::kRevokeFailed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnivex::client::ctltest
