// Every failure the customer is told about leaves one line with its cause in
// the log: the API's status and code, the host's code and text, the reason
// in words. Nothing else of a request, an answer or the session.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

using ::testing::ElementsAre;

// Serves as the host's message, as the expected notice and as part of the expected line: the
// customer sees the host's text unchanged.
constexpr char kIdentityFailed[] = "No se pudo preparar la identidad VPN de Linux.";

// One failure from setup to log: `arrange` scripts it on the fixture, `act` runs the controller
// into it, and `notice` and `line` are compared in full, so a stray word in either fails the case.
struct FailureLogCase {
  const char* name;
  // Brings the controller to where the action fails.
  std::function<void(ControllerTest&)> arrange;
  std::function<Task<void>(AppController&)> act;
  std::string notice;
  std::string line;
};

void PrintTo(const FailureLogCase& c, std::ostream* out) {
  *out << c.name;
}

// For the cases that sign in themselves. A failed ASSERT leaves only this helper, not the test
// that called it: the rest of the case's `arrange` still runs.
void SignedOut(ControllerTest& t) {
  t.Build();
  ASSERT_TRUE(*t.Start(t.controller->initialize()));
  t.ClearRecords();
}

// A plain function, not a coroutine: it hands on the controller's own task, so the reference to
// the controller is not kept in a frame of its own.
Task<void> Connect(AppController& controller) {
  return controller.toggleVpn();
}

// The password is distinctive on purpose of the comparison: the expected lines are matched whole,
// so its appearance in one would fail the case.
Task<void> SignIn(AppController& controller) {
  return controller.authenticate("ana", "contraseña-secreta", "");
}

class FailureLogTest : public ControllerTest,
                       public ::testing::WithParamInterface<FailureLogCase> {};

// ElementsAre with one matcher demands exactly one line: a silent failure, a second line from an
// outer handler or a different wording all fail.
TEST_P(FailureLogTest, ShownFailureLogsOneLineWithItsCause) {
  const FailureLogCase& c = GetParam();
  c.arrange(*this);
  ASSERT_TRUE(*Start(c.act(*controller)));
  // A missing notice turns into "(none)", so it shows up as a readable mismatch instead of an
  // exception from an empty optional.
  EXPECT_EQ(controller->notice().value_or("(none)"), c.notice);
  EXPECT_THAT(logLines, ElementsAre(c.line));
}

// 308 characters with a line break inside: long enough to be cut and able to split a log line in
// two if written as it is.
const std::string kLongCode = "BAD\nCODE" + std::string(300, 'c');

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureLogTest,
    ::testing::Values(
        FailureLogCase{"ApiRefusesTheRegistration",
                       [](ControllerTest& t) {
                         // Signed in without a device record, so connecting has to register the
                         // device first and reaches POST /devices.
                         t.StartSignedIn("");
                         t.api->Next("POST", "/devices", Fail(503, "NODE_UNAVAILABLE"));
                       },
                       Connect, "El nodo VPN no está disponible. Inténtalo más tarde.",
                       "Connecting failed: API status 503 (NODE_UNAVAILABLE)"},
        FailureLogCase{"HostCannotPrepareTheIdentity",
                       [](ControllerTest& t) {
                         t.StartSignedIn("");
                         t.host->Next("publicKey",
                                      HostError("VPN_OPERATION_FAILED", kIdentityFailed));
                       },
                       Connect, kIdentityFailed,
                       std::string("Connecting failed: host error VPN_OPERATION_FAILED (") +
                           kIdentityFailed + ")"},
        FailureLogCase{"HostFailsWithoutAText",
                       [](ControllerTest& t) {
                         t.StartSignedIn("ACTIVE");
                         // Without a text from the host, the notice falls back to the controller's
                         // own and the line ends after the code, with no empty parentheses.
                         t.host->Next("connect", HostError("VPN_START_FAILED", ""));
                       },
                       Connect, text::kTunnelFailed,
                       "Connecting failed: host error VPN_START_FAILED"},
        FailureLogCase{"SystemRefusesThePermission",
                       [](ControllerTest& t) {
                         t.StartSignedIn("ACTIVE");
                         // A refusal is a normal answer of false, not an exception, so there is no
                         // code to log and the reason stands in words.
                         t.host->Next("requestPermission", HostOk(false));
                       },
                       Connect, text::kVpnNotAuthorized,
                       "Connecting failed: the system did not authorize the VPN"},
        FailureLogCase{"AnotherVpnHoldsTheTunnel",
                       [](ControllerTest& t) {
                         t.StartSignedIn("ACTIVE");
                         // No call is scripted to fail here: the tunnel's state alone stops the
                         // attempt.
                         t.TunnelIs(VpnConnectionState::busy);
                       },
                       Connect, text::kOtherVpn, "Connecting failed: another VPN holds the tunnel"},
        FailureLogCase{"DeviceLimit",
                       [](ControllerTest& t) {
                         t.StartSignedIn("");
                         // The code, not the 409 alone, leads to the choice of a device to
                         // replace, which needs the list scripted next. The line therefore names
                         // the registration, although the action was connecting.
                         t.api->Next("POST", "/devices", Fail(409, "DEVICE_LIMIT_REACHED"));
                         t.api->Next("GET", "/devices",
                                     Ok(Json::array({RecordJson("d-9", "ACTIVE",
                                                                "2024-05-01T09:00:00Z", "Otro")})));
                       },
                       Connect, text::kLimitChoose,
                       "Registering this device failed: API status 409 (DEVICE_LIMIT_REACHED)"},
        // The provider's code is its own text: one line, and cut short.
        FailureLogCase{
            "HostileErrorCode",
            [](ControllerTest& t) {
              // The expected line keeps 160 characters of the code: the 8 of "BAD?CODE", its line
              // break replaced by a question mark, and 152 of the 300 c's. The ellipsis follows
              // them.
              t.StartSignedIn("");
              t.api->Next("POST", "/devices", Fail(400, kLongCode));
            },
            Connect, text::kRequestFailed,
            "Connecting failed: API status 400 (BAD?CODE" + std::string(152, 'c') + "\u2026)"},
        // Neither the password nor any token is part of the line.
        FailureLogCase{"WrongPassword",
                       [](ControllerTest& t) {
                         SignedOut(t);
                         t.api->Next("POST", "/auth/login", Fail(401));
                       },
                       SignIn, text::kBadCredentials, "Signing in failed: API status 401"},
        FailureLogCase{"InvalidAccountAnswer",
                       [](ControllerTest& t) {
                         SignedOut(t);
                         // The login succeeds, so the controller already has both tokens when the
                         // account request fails; the exact line proves that neither is logged.
                         t.api->Next("POST", "/auth/login", Ok(SessionJson("at-9", "rt-9")));
                         t.api->Next("GET", "/auth/me", Fail(502, "INVALID_RESPONSE"));
                       },
                       SignIn, text::kServiceDown,
                       "Signing in failed: API status 502 (INVALID_RESPONSE)"},
        FailureLogCase{"MistypedAccountRecord",
                       [](ControllerTest& t) {
                         SignedOut(t);
                         t.api->Next("POST", "/auth/login", Ok(SessionJson("at-9", "rt-9")));
                         // A successful answer with a wrongly typed field: the failure comes from
                         // reading the record. The line names the field and the type found, but
                         // not the value 7.
                         t.api->Next("GET", "/auth/me", Ok(Json{{"id", 7}}));
                       },
                       SignIn, text::kSignInGeneric,
                       "Signing in failed: Account.id is a JSON number, not a string"},
        FailureLogCase{"RefreshWithoutNetwork",
                       [](ControllerTest& t) {
                         t.StartSignedIn("ACTIVE");
                         // Queued after the start, so that the refresh gets it. A lost connection
                         // has status 0 and its own code in place of an HTTP status.
                         t.api->Next("GET", "/access", Offline());
                       },
                       [](AppController& c) { return c.refreshAccountState(); }, text::kNetwork,
                       "Refreshing the account failed: API status 0 (NETWORK_ERROR)"},
        FailureLogCase{"RevokeRefused",
                       [](ControllerTest& t) {
                         t.StartSignedIn("ACTIVE");
                         // The same status as in the device limit case but without a code, so the
                         // general conflict text is shown and the line ends at the status.
                         t.api->Next("DELETE", "/devices/d-1", Fail(409));
                       },
                       [](AppController& c) { return c.revokeThisDevice(); },
                       "No se pudo completar por un conflicto de cuenta o dispositivo.",
                       "Revoking this device failed: API status 409"}));

class QuietSuccessTest : public ControllerTest {};

// The counterpart to the cases above: lines written on success would not show there. Both actions
// run before the check, so a line from either one fails it.
TEST_F(QuietSuccessTest, SuccessLogsNothing) {
  StartSignedIn("ACTIVE");
  ASSERT_TRUE(*Start(controller->toggleVpn()));
  ASSERT_TRUE(*Start(controller->refreshAccountState()));
  EXPECT_EQ(controller->notice(), std::nullopt);
  EXPECT_THAT(logLines, ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnivex::client::ctltest
