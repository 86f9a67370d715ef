// Every row of the client's route table: what each route answers, to whom,
// and every error and strictness rule it applies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_fixture.h"

namespace tarnivex::devstack::testing {
namespace {

using namespace std::string_literals;

// Sends requests to a provider in this process and compares the answers with what the client
// expects. The table test starts a fresh provider for each row, signs the caller in, fills the
// placeholders in path and body, then checks status, error code, member names and a piece of text.
// The strictness test sends malformed requests to one provider and ends by checking that the
// device is still active. The remaining tests look at the tunnel, the dates and the password page.
// Each test calls Start before it uses provider_.
enum class Bearer { kCaller, kNone, kGarbage };

// Rows fill these fields by position, so their order matters. A row that sets bearer or node must
// spell out the empty members and contains before it. With code and members both empty, a row
// other than a 204 still needs a JSON answer.
struct RouteCase {
  const char* name;
  const char* caller;  // signed in first; "" for nobody, "nuevo_cliente" is registered first
  std::string method;
  std::string path;  // {own}: a device of the caller; {foreign}: one of another account
  std::string body;  // {refresh}: the caller's refresh token
  // With 204 the body must be empty, and code, members and contains are not looked at.
  int status;
  std::string code = "";     // the error body's code; "" for none
  std::string members = "";  // the answer's members in order; "[...]" for a list's elements
  std::string contains = "";
  // The caller is signed in whatever this says, so {own} can be filled in even for a request
  // without a token.
  Bearer bearer = Bearer::kCaller;
  NodeMode node = NodeMode::kUp;
};

// Replaces each occurrence: "/v1/devices/{own}" with "d1" for "{own}" gives "/v1/devices/d1". The
// search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, as an empty one is found at every position.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// Joins the names in the order Json iterates them, so {"code":1,"message":2} gives "code,message".
// The table depends on Json keeping the order of the text: "id,username,roles" is not
// alphabetical.
std::string MemberList(const Json& object) {
  std::string names;
  for (const auto& [name, value] : object.items()) {
    names += (names.empty() ? "" : ",") + name;
  }
  return names;
}

std::string Register(const std::string& username, const std::string& password,
                     const std::string& email = "") {
  Json body{{"username", username}, {"password", password}};
  // An empty e-mail leaves the member out, while "   " is sent as it is, so the table can ask for
  // both. Rows that need null or a number write their JSON by hand.
  if (!email.empty()) {
    body["email"] = email;
  }
  return body.dump();
}

// The table refuses "once-letras" with 11, so this sits on the lower limit, and rows about user
// names or e-mails cannot fail over the password.
const std::string kGood = "doce-letras!";  // 12 characters
// Key 5 differs from key 9, which the table test registers for a caller without devices; the same
// key could be refused as already in use. TestKey runs here before main, so it must not depend on
// globals of another source file that are built at start-up.
const std::string kDevice = R"({"name":"Portátil","publicKey":")" + TestKey(5) + R"("})";

// Rows do not see each other's effects, since the test starts again for each one: "nuevo_1" is
// registered in several rows and answers 201 each time. The duplicate rows therefore rely on
// accounts that exist right after Start.
std::vector<RouteCase> Cases() {
  const std::string demo = "demo";
  // Limits are tested from both sides: a user name of 32 passes and 33 fails, a password of 128
  // passes and 129 fails. A wrong password and an unknown user give the same code, so the answer
  // does not tell them apart. A new account gets 204 for its access but 403 when it registers a
  // device.
  return {
      // POST /auth/register
      {"register", "", "POST", "/v1/auth/register", Register("nuevo_1", kGood, "n@example.com"),
       201, "", "account", R"("roles":["CUSTOMER"])"},
      {"register without e-mail", "", "POST", "/v1/auth/register", Register("nuevo_1", kGood), 201},
      {"register with a blank e-mail", "", "POST", "/v1/auth/register",
       Register("nuevo_1", kGood, "   "), 201},
      {"register trims the user name", "", "POST", "/v1/auth/register",
       Register("  nuevo_2 ", kGood), 201, "", "account", R"("username":"nuevo_2")"},
      {"user name of 2", "", "POST", "/v1/auth/register", Register("ab", kGood), 400,
       "INVALID_USERNAME"},
      {"user name of 33", "", "POST", "/v1/auth/register", Register(std::string(33, 'a'), kGood),
       400, "INVALID_USERNAME"},
      {"user name of 32", "", "POST", "/v1/auth/register", Register(std::string(32, 'a'), kGood),
       201},
      {"user name with a hyphen", "", "POST", "/v1/auth/register", Register("mal-nombre", kGood),
       400, "INVALID_USERNAME"},
      {"e-mail without a dot", "", "POST", "/v1/auth/register", Register("nuevo_3", kGood, "a@b"),
       400, "INVALID_EMAIL"},
      {"e-mail with a space", "", "POST", "/v1/auth/register",
       Register("nuevo_3", kGood, "a b@c.de"), 400, "INVALID_EMAIL"},
      {"password of 11", "", "POST", "/v1/auth/register", Register("nuevo_4", "once-letras"), 400,
       "INVALID_PASSWORD"},
      {"password of 128", "", "POST", "/v1/auth/register",
       Register("nuevo_4", std::string(128, 'x')), 201},
      {"password of 129", "", "POST", "/v1/auth/register",
       Register("nuevo_4", std::string(129, 'x')), 400, "INVALID_PASSWORD"},
      // Counted in UTF-16 units: six emoji are twelve, eleven ñ are eleven.
      {"password of six emoji", "", "POST", "/v1/auth/register", Register("nuevo_4", "😀😀😀😀😀😀"),
       201},
      {"password of eleven ñ", "", "POST", "/v1/auth/register", Register("nuevo_4", "ñññññññññññ"),
       400, "INVALID_PASSWORD"},
      {"taken user name, other case", "", "POST", "/v1/auth/register", Register("DEMO", kGood), 409,
       "DUPLICATE_USERNAME"},
      {"taken e-mail, other case", "", "POST", "/v1/auth/register",
       Register("nuevo_5", kGood, "DEMO@tarnivex.test"), 409, "DUPLICATE_EMAIL"},
      {"register without password", "", "POST", "/v1/auth/register", R"({"username":"nuevo_6"})",
       400, "INVALID_REQUEST"},
      {"user name that is a number", "", "POST", "/v1/auth/register",
       R"({"username":7,"password":"doce-letras!"})", 400, "INVALID_REQUEST"},
      {"e-mail null", "", "POST", "/v1/auth/register",
       R"({"username":"nuevo_7","password":"doce-letras!","email":null})", 400, "INVALID_REQUEST"},

      // POST /auth/login
      {"login", "", "POST", "/v1/auth/login", R"({"username":" demo ","password":"tarnivex-demo"})",
       200, "", "accessToken,refreshToken,account"},
      {"login with a wrong password", "", "POST", "/v1/auth/login",
       R"({"username":"demo","password":"tarnivex-dem0"})", 401, "INVALID_CREDENTIALS"},
      {"login of nobody", "", "POST", "/v1/auth/login",
       R"({"username":"nadie","password":"tarnivex-demo"})", 401, "INVALID_CREDENTIALS"},
      {"staff login is a challenge", "", "POST", "/v1/auth/login",
       R"({"username":"demo_staff","password":"tarnivex-demo"})", 200, "", "kind,challengeToken"},
      {"mixed roles sign in", "", "POST", "/v1/auth/login",
       R"({"username":"demo_mixto","password":"tarnivex-demo"})", 200, "",
       "accessToken,refreshToken,account", R"("roles":["CUSTOMER","SUPPORT"])"},

      // POST /auth/refresh
      {"refresh", "demo", "POST", "/v1/auth/refresh", R"({"refreshToken":"{refresh}"})", 200, "",
       "accessToken,refreshToken,account"},
      {"refresh with an unknown token", "", "POST", "/v1/auth/refresh",
       R"({"refreshToken":"rt_nope"})", 401, "INVALID_REFRESH_TOKEN"},

      // GET /auth/me
      {"me", "demo_mixto", "GET", "/v1/auth/me", "", 200, "", "id,username,roles"},
      {"me without a token", "demo", "GET", "/v1/auth/me", "", 401, "UNAUTHORIZED", "", "",
       Bearer::kNone},
      {"me with a made-up token", "demo", "GET", "/v1/auth/me", "", 401, "UNAUTHORIZED", "", "",
       Bearer::kGarbage},

      // POST /auth/logout
      {"logout", "demo", "POST", "/v1/auth/logout", R"({"refreshToken":"{refresh}"})", 204},
      {"logout of an unknown token", "", "POST", "/v1/auth/logout", R"({"refreshToken":"rt_x"})",
       204},

      // GET /access
      {"access granted", "demo", "GET", "/v1/access", "", 200, "",
       "accountId,deviceLimit,grantedAt"},
      {"access refused", "demo_espera", "GET", "/v1/access", "", 403, "NO_ENTITLEMENT"},
      {"access not yet", "nuevo_cliente", "GET", "/v1/access", "", 204},
      {"access without a token", "demo", "GET", "/v1/access", "", 401, "UNAUTHORIZED", "", "",
       Bearer::kNone},

      // POST /devices
      {"register a device", "demo", "POST", "/v1/devices", kDevice, 201, "",
       "id,name,state,createdAt", R"("state":"PENDING")"},
      {"device without access", "demo_espera", "POST", "/v1/devices", kDevice, 403,
       "NO_ENTITLEMENT"},
      {"device of a new account", "nuevo_cliente", "POST", "/v1/devices", kDevice, 403,
       "NO_ENTITLEMENT"},
      {"device over the limit", "demo_lleno", "POST", "/v1/devices", kDevice, 409,
       "DEVICE_LIMIT_REACHED"},
      {"device with a short key", "demo", "POST", "/v1/devices",
       R"({"name":"Portátil","publicKey":"AAAA"})", 400, "INVALID_REQUEST"},
      {"device with a blank name", "demo", "POST", "/v1/devices",
       R"({"name":"  ","publicKey":")" + TestKey(5) + R"("})", 400, "INVALID_REQUEST"},
      {"device with another account's key", "demo", "POST", "/v1/devices",
       R"({"name":"Portátil","publicKey":"ERERERERERERERERERERERERERERERERERERERERERE="})", 409,
       "PUBLIC_KEY_IN_USE"},
      {"device while the node is down", "demo", "POST", "/v1/devices", kDevice, 503,
       "NODE_UNAVAILABLE", "", "", Bearer::kCaller, NodeMode::kDown},
      {"device without a node", "demo", "POST", "/v1/devices", kDevice, 503, "NODE_NOT_CONFIGURED",
       "", "", Bearer::kCaller, NodeMode::kNotConfigured},
      {"device without a token", "demo", "POST", "/v1/devices", kDevice, 401, "UNAUTHORIZED", "",
       "", Bearer::kNone},

      // GET /devices
      {"list devices", "demo_lleno", "GET", "/v1/devices", "", 200, "", "[id,name,state,createdAt]",
       R"("state":"ACTIVE")"},
      {"list without a token", "demo", "GET", "/v1/devices", "", 401, "UNAUTHORIZED", "", "",
       Bearer::kNone},

      // GET /devices/{id}
      {"active device", "demo_lleno", "GET", "/v1/devices/{own}", "", 200, "",
       "id,name,state,tunnel"},
      {"pending device has no tunnel", "demo", "GET", "/v1/devices/{own}", "", 200, "",
       "id,name,state"},
      {"another account's device", "demo", "GET", "/v1/devices/{foreign}", "", 404,
       "DEVICE_NOT_FOUND"},
      {"unknown device", "demo", "GET", "/v1/devices/nope", "", 404, "DEVICE_NOT_FOUND"},
      {"device without a token", "demo_lleno", "GET", "/v1/devices/{own}", "", 401, "UNAUTHORIZED",
       "", "", Bearer::kNone},

      // POST /devices/{id}/session-binding
      {"bind", "demo_lleno", "POST", "/v1/devices/{own}/session-binding", "{}", 200, "",
       "id,name,state,tunnel"},
      {"bind with a member", "demo_lleno", "POST", "/v1/devices/{own}/session-binding",
       R"({"deviceId":"x"})", 400, "INVALID_REQUEST"},
      {"bind another account's device", "demo", "POST", "/v1/devices/{foreign}/session-binding",
       "{}", 404, "DEVICE_NOT_FOUND"},
      {"bind without a token", "demo_lleno", "POST", "/v1/devices/{own}/session-binding", "{}", 401,
       "UNAUTHORIZED", "", "", Bearer::kNone},

      // DELETE /devices/{id}
      {"revoke", "demo", "DELETE", "/v1/devices/{own}", "", 204},
      {"revoke another account's device", "demo", "DELETE", "/v1/devices/{foreign}", "", 404,
       "DEVICE_NOT_FOUND"},
      {"revoke without a token", "demo", "DELETE", "/v1/devices/{own}", "", 401, "UNAUTHORIZED", "",
       "", Bearer::kNone},

      // Around the table
      {"unknown route", "", "GET", "/v1/nothing", "", 404, "NOT_FOUND"},
      {"route with a trailing slash", "demo", "GET", "/v1/devices/", "", 404, "NOT_FOUND"},
      {"method the route lacks", "demo", "PUT", "/v1/auth/me", "", 405, "METHOD_NOT_ALLOWED"},
  };
}

class RouteTable : public ProviderTest {};

TEST_F(RouteTable, EveryRowAnswersAsTheClientExpects) {
  for (const RouteCase& row : Cases()) {
    SCOPED_TRACE(row.name);
    // Needed for each row, because rows register the same names, revoke devices and change the
    // node's state.
    Start();
    // Another account's device, and the caller's own.
    const std::string foreign =
        provider_->devices().OfAccount(provider_->FindAccount("demo_lleno")->id)[0]->id;
    // Without a caller these stay empty, and so do the placeholders filled from them.
    TokenPair caller;
    std::string own;
    if (std::string(row.caller) == "nuevo_cliente") {
      RegisterAccount("nuevo_cliente");
    }
    if (*row.caller != '\0') {
      caller = SignIn(row.caller);
      const Account* account = provider_->FindAccount(row.caller);
      // Registering is refused without access, so such accounts are left without a device. "demo"
      // gets one here, and the long delays of StillSettings keep it pending, which the row about
      // the missing tunnel needs. "demo_lleno" already has devices and is at its limit.
      if (account->hasAccess && provider_->devices().OfAccount(account->id).empty()) {
        RegisterDevice(caller.accessToken, TestKey(9));
      }
      const auto devices = provider_->devices().OfAccount(account->id);
      // An empty id would turn "/v1/devices/{own}" into "/v1/devices/", which is the 404 of the
      // trailing slash row. A row with {own} therefore needs a caller with access.
      own = devices.empty() ? "" : devices[0]->id;
    }
    // Comes after the device is registered, since a node that is down or not configured makes
    // registering answer 503 and {own} would have no device.
    ASSERT_EQ(Control("/control/node", Json{{"state", NodeModeName(row.node)}}).status, 200);

    // {foreign} is a device of "demo_lleno", so a row that uses it needs a different caller.
    const std::string path = Replace(Replace(row.path, "{own}", own), "{foreign}", foreign);
    const std::string body = Replace(row.body, "{refresh}", caller.refreshToken);
    // A row without a caller passes an empty token here, the same as kNone.
    const std::string token = row.bearer == Bearer::kCaller ? caller.accessToken
                              : row.bearer == Bearer::kNone ? ""
                                                            : "at_made_up";
    const Response response = Call(row.method, path, body, token);

    // A wrong status ends the whole test, so later rows do not run; the checks below with EXPECT
    // let it go on.
    ASSERT_EQ(response.status, row.status) << Describe(response);
    // Has to come before the parse, which throws on an empty body.
    if (response.status == 204) {
      EXPECT_EQ(response.body, "");
      continue;
    }
    EXPECT_EQ(response.contentType, "application/json");
    const Json answer = Json::parse(response.body);
    // An error has these two members and no others, in this order. The wording of the message is
    // not compared.
    if (!row.code.empty()) {
      EXPECT_EQ(MemberList(answer), "code,message");
      EXPECT_EQ(answer.value("code", ""), row.code);
      continue;
    }
    // The test for empty comes first because front() needs at least one character. For a list, the
    // names of each element are put in brackets and compared, as in "[id,name,state,createdAt]".
    if (!row.members.empty() && row.members.front() == '[') {
      ASSERT_TRUE(answer.is_array());
      // An empty list would otherwise pass, as the loop would check nothing.
      ASSERT_FALSE(answer.empty());
      for (const Json& element : answer) {
        EXPECT_EQ("[" + MemberList(element) + "]", row.members);
      }
    } else if (!row.members.empty()) {
      EXPECT_EQ(MemberList(answer), row.members);
    }
    // Searches the raw text, so a row must write its piece without spaces after colons and commas.
    // An empty piece is found at 0 and passes.
    EXPECT_NE(response.body.find(row.contains), std::string::npos) << response.body;
  }
}

// What every route refuses alike: a request from another client, a body
// where none belongs, a body of another shape than the route's.
TEST_F(RouteTable, EveryRouteIsStrictAboutWhatItTakes) {
  Start();
  const TokenPair caller = SignIn("demo_lleno");
  const std::string own =
      provider_->devices().OfAccount(provider_->FindAccount("demo_lleno")->id)[0]->id;
  struct Route {
    std::string method;
    std::string path;
    std::string body;  // a body the route accepts, for the POST routes
  };
  // Each request should have one thing wrong, so the POST bodies have the right shape. They need
  // not succeed: "rt_x" is no known token and "demo_lleno" is at its device limit. Expecting 400
  // for both, not 401 or 409, also fixes that the shape is checked first.
  const std::vector<Route> routes = {
      {"POST", "/v1/auth/register", Register("nuevo_8", kGood)},
      {"POST", "/v1/auth/login", R"({"username":"demo","password":"tarnivex-demo"})"},
      {"POST", "/v1/auth/refresh", R"({"refreshToken":"rt_x"})"},
      {"GET", "/v1/auth/me", ""},
      {"POST", "/v1/auth/logout", R"({"refreshToken":"rt_x"})"},
      {"GET", "/v1/access", ""},
      {"POST", "/v1/devices", kDevice},
      {"GET", "/v1/devices", ""},
      {"GET", "/v1/devices/" + own, ""},
      {"POST", "/v1/devices/" + own + "/session-binding", "{}"},
      {"DELETE", "/v1/devices/" + own, ""},
  };
  // Builds the request by hand so that headers can be missing: an empty client or content type
  // leaves that header out.
  const auto send = [&](const Route& route, const std::string& body, const std::string& client,
                        const std::string& contentType) {
    Request request;
    request.method = route.method;
    request.path = route.path;
    if (!client.empty()) {
      request.headers.emplace_back("X-Tarnivex-Client", client);
    }
    if (!contentType.empty()) {
      request.headers.emplace_back("Content-Type", contentType);
    }
    // A valid token goes along each time, because a 401 would hide the 400 under test.
    request.headers.emplace_back("Authorization", "Bearer " + caller.accessToken);
    request.body = body;
    return provider_->Handle(request);
  };
  const std::string json = "application/json; charset=utf-8";
  for (const Route& route : routes) {
    SCOPED_TRACE(route.method + " " + route.path);
    const bool post = route.method == "POST";
    std::vector<std::pair<std::string, Response>> refused = {
        {"no client header", send(route, route.body, "", post ? json : "")},
        {"another client", send(route, route.body, "windows", post ? json : "")},
    };
    if (post) {
      // Starts from the accepted body, so the added member is the only difference.
      Json extra = Json::parse(route.body);
      extra["extra"] = true;
      refused.emplace_back("a member beyond the list", send(route, extra.dump(), "linux", json));
      refused.emplace_back("a list", send(route, "[]", "linux", json));
      // Also sent to session-binding, whose body is "{}": no body does not count as an empty
      // object.
      refused.emplace_back("no body", send(route, "", "linux", json));
      refused.emplace_back("not JSON", send(route, "{", "linux", json));
      refused.emplace_back("text/plain", send(route, route.body, "linux", "text/plain"));
      refused.emplace_back(
          "latin-1", send(route, route.body, "linux", "application/json; charset=iso-8859-1"));
      // Joins the body to itself as text, since a Json object holds a name once.
      // {"refreshToken":"rt_x"} loses its last brace, then gets a comma and its own text without
      // the first brace. "{}" would become "{,}", which is not JSON, so it has a text of its own.
      const std::string twice = route.body == "{}" ? R"({"a":1,"a":1})"
                                                   : route.body.substr(0, route.body.size() - 1) +
                                                         "," + route.body.substr(1);
      refused.emplace_back("a member twice", send(route, twice, "linux", json));
    } else {
      refused.emplace_back("a body", send(route, "{}", "linux", json));
    }
    for (const auto& [what, response] : refused) {
      EXPECT_EQ(response.status, 400) << what << ": " << Describe(response);
      EXPECT_NE(response.body.find(R"("code":"INVALID_REQUEST")"), std::string::npos)
          << what << ": " << Describe(response);
    }
  }
  // None of that changed anything: the device is as it was.
  EXPECT_EQ(StateOf(caller.accessToken, own), "ACTIVE");
}

TEST_F(RouteTable, ActiveDeviceCarriesATunnelTheHostAccepts) {
  ProviderSettings settings = StillSettings();
  // Set before Start, which takes the settings; the answer must carry the same text.
  settings.tunnel.endpoint = "10.66.1.1:51820";
  Start(settings);
  const TokenPair caller = SignIn("demo_lleno");
  const std::string own =
      provider_->devices().OfAccount(provider_->FindAccount("demo_lleno")->id)[0]->id;
  const Json status = CallJson("GET", "/v1/devices/" + own, "", caller.accessToken);
  // A /32 without host bits beyond it, integer parameters, IPv4 only.
  const Json expected = Json::parse(R"({
    "address": "10.66.0.2/32",
    "endpoint": "10.66.1.1:51820",
    "serverPublicKey": "dGFybml2ZXggZGV2c3RhY2sgbm9kZSBrZXkgMDAwMCE=",
    "awgParameters": {"Jc": 0, "Jmin": 0, "Jmax": 0, "S1": 0, "S2": 0,
                      "H1": 1, "H2": 2, "H3": 3, "H4": 4},
    "dnsServers": ["10.66.0.1"],
    "allowedIps": ["0.0.0.0/0"]
  })");
  // Compares the whole object, so a missing or additional member fails too.
  EXPECT_EQ(status.at("tunnel"), expected);
  // The comparison above treats 0 and 0.0 as equal, so the integer type is checked separately.
  for (const auto& [name, value] : status.at("tunnel").at("awgParameters").items()) {
    EXPECT_TRUE(value.is_number_integer()) << name;
  }
}

TEST_F(RouteTable, DatesAreIsoUtcAndListsComeOldestFirst) {
  Start();
  const TokenPair caller = SignIn("demo_lleno");
  const Json list = CallJson("GET", "/v1/devices", "", caller.accessToken);
  // Stops here on another size, because reading a missing element of a const list is undefined.
  ASSERT_EQ(list.size(), 2u);
  // The fake wall clock stands at 2024-05-01T09:30:00Z; the seeds are 30
  // and 3 days old.
  EXPECT_EQ(list[0].at("createdAt"), "2024-04-01T09:30:00.000Z");
  // April has 30 days, so 30 days before 1 May is 1 April and 3 days before is 28 April.
  EXPECT_EQ(list[1].at("createdAt"), "2024-04-28T09:30:00.000Z");
}

TEST_F(RouteTable, ForgotPasswordIsAPageOutsideTheApi) {
  Start();
  // Carries neither client header nor token; the routes under /v1 answer 400 without that header.
  Request request;
  request.method = "GET";
  request.path = "/auth/forgot-password";
  const Response page = provider_->Handle(request);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Recuperar contraseña"), std::string::npos);
  EXPECT_EQ(page.body.find(kDemoPassword), std::string::npos);
  request.method = "POST";
  EXPECT_EQ(provider_->Handle(request).status, 405);
}

}  // namespace
}  // namespace tarnivex::devstack::testing
