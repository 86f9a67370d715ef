// The control surface: injected errors and stalls, its own strictness, and
// the state it shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_fixture.h"

namespace tarnivex::devstack::testing {
namespace {

// Starts a fresh provider before each test body, so a fault or setting injected by one test cannot
// carry over into the next.
class ControlSurface : public ProviderTest {
 protected:
  void SetUp() override { Start(); }
};

// Faults are kept per method and path and carry a count. With times at 2, two GETs of /v1/devices
// answer 500 and the third is served normally, while the fault without times on the refresh route
// is used up by a single request.
TEST_F(ControlSurface, InjectedErrorMeetsTheNextRequestsOfItsRouteOnly) {
  const std::string token = SignIn("demo").accessToken;
  ASSERT_EQ(Control("/control/fault", Json{{"route", "GET /v1/devices"},
                                           {"status", 500},
                                           {"code", "NODE_UNAVAILABLE"},
                                           {"times", 2}})
                .status,
            200);
  ASSERT_EQ(
      Control("/control/fault", Json{{"route", "POST /v1/auth/refresh"}, {"status", 401}}).status,
      200);

  // Another route is asked while the fault is armed: it answers normally and uses up neither of
  // the two errors.
  EXPECT_EQ(Call("GET", "/v1/access", "", token).status, 200);
  for (int i = 0; i < 2; ++i) {
    const Response injected = Call("GET", "/v1/devices", "", token);
    EXPECT_EQ(injected.status, 500);
    EXPECT_EQ(Json::parse(injected.body).at("code"), "NODE_UNAVAILABLE");
  }
  // The third request is past the count of 2, so the real answer is back without anything having
  // been cleared.
  EXPECT_EQ(Call("GET", "/v1/devices", "", token).status, 200);

  // Without a code the answer has no body at all, and it comes before any
  // check: even a request that would be refused meets it.
  const Response bare = Call("POST", "/v1/auth/refresh", "");
  EXPECT_EQ(bare.status, 401);
  EXPECT_EQ(bare.body, "");
  // The single fault is spent, so the same empty request now reaches the ordinary checks and is
  // refused with 400 instead of 401.
  EXPECT_EQ(Call("POST", "/v1/auth/refresh", "").status, 400);
}

// A stall is reported in the response's holdFor instead of being waited out inside Handle. The
// test can therefore check a 20-second stall without lasting 20 seconds, and whoever delivers the
// response has to do the holding.
TEST_F(ControlSurface, InjectedStallHoldsAnAnswerMadeAtOnce) {
  const std::string token = SignIn("demo").accessToken;
  ASSERT_EQ(
      Control("/control/fault", Json{{"route", "POST /v1/devices"}, {"stallMs", 20000}}).status,
      200);
  const Response held = Call("POST", "/v1/devices",
                             Json{{"name", "Portátil"}, {"publicKey", TestKey(7)}}.dump(), token);
  EXPECT_EQ(held.status, 201);
  EXPECT_EQ(held.holdFor, std::chrono::milliseconds(20000));
  // The registration happened, as on a provider whose answer got lost.
  EXPECT_EQ(CallJson("GET", "/v1/devices", "", token).size(), 1u);
  // The fault names the method as well as the path, so a GET of the same path is not held.
  EXPECT_EQ(Call("GET", "/v1/devices", "", token).holdFor.count(), 0);
}

TEST_F(ControlSurface, RefusesWhatItDoesNotUnderstand) {
  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  // Each row is a complete request with the status it must get. The rows cover unknown fields,
  // unknown accounts, numbers that are negative, fractional or of the wrong type, a device named
  // in two ways at once, a route with a concrete id in it, and faults that mix a stall with an
  // error's status or code.
  const std::vector<Case> cases = {
      {"/control/grant-access", R"({"username":"demo","extra":1})", 400},
      {"/control/grant-access", R"({"username":"nadie"})", 404},
      {"/control/settings", R"({"revokeDelayMs":-1})", 400},
      {"/control/settings", R"({"revokeDelayMs":1.5})", 400},
      {"/control/settings", R"({"accessTokenLifetimeMs":0})", 400},
      {"/control/device-limit", R"({"username":"demo","limit":"3"})", 400},
      {"/control/node", R"({"state":"sideways"})", 400},
      {"/control/fail-device", R"({"deviceId":"x","username":"demo"})", 400},
      {"/control/fault", R"({"route":"GET /v1/devices/123","status":500})", 400},
      {"/control/fault", R"({"route":"GET /v1/devices","status":500,"stallMs":10})", 400},
      {"/control/fault", R"({"route":"GET /v1/devices","stallMs":10,"code":"X"})", 400},
      {"/control/fault", R"({"route":"GET /v1/devices","status":700})", 400},
      {"/control/nothing", "{}", 404},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.path + " " + c.body);
    Request request;
    request.method = "POST";
    request.path = c.path;
    request.body = c.body;
    EXPECT_EQ(provider_->Handle(request).status, c.status);
  }
  // The state is refused with 403 to a caller that is not on loopback, even though the request
  // only reads.
  Request remote;
  remote.method = "GET";
  remote.path = "/control/state";
  remote.fromLoopback = false;
  EXPECT_EQ(provider_->Handle(remote).status, 403);
  // Refused changes changed nothing.
  EXPECT_EQ(provider_->FindAccount("demo")->deviceLimit, 3);
}

// Reads the state after a sign-in, a registration, a changed setting and an armed fault, so that
// each section has something to show and real tokens exist that could leak.
TEST_F(ControlSurface, StateShowsAccountsDevicesAndFaultsButNoSecret) {
  const TokenPair session = SignIn("demo");
  RegisterDevice(session.accessToken, TestKey(7));
  ASSERT_EQ(Control("/control/settings", Json{{"provisioningDelayMs", 10}}).status, 200);
  ASSERT_EQ(Control("/control/fault", Json{{"route", "GET /v1/access"}, {"stallMs", 5}}).status,
            200);
  Request request;
  request.method = "GET";
  request.path = "/control/state";
  const Response state = provider_->Handle(request);
  ASSERT_EQ(state.status, 200);
  const Json json = Json::parse(state.body);
  EXPECT_EQ(json.at("node"), "up");
  EXPECT_EQ(json.at("settings").at("provisioningDelayMs"), 10);
  EXPECT_EQ(json.at("accounts").size(), 5u);
  // Two devices are there from the start, so the one registered here is the third, at index 2, and
  // holds the third address, .4. It still reads PENDING because nothing has run the main loop
  // since.
  EXPECT_EQ(json.at("devices").size(), 3u);
  EXPECT_EQ(json.at("devices")[2].at("state"), "PENDING");
  EXPECT_EQ(json.at("devices")[2].at("address"), "10.66.0.4/32");
  EXPECT_EQ(json.at("faults")[0].at("route"), "GET /v1/access");
  // Searches the raw body instead of single fields, so a secret would be found wherever it stood
  // in the JSON.
  for (const std::string& secret :
       {std::string(kDemoPassword), session.accessToken, session.refreshToken}) {
    EXPECT_EQ(state.body.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnivex::devstack::testing
