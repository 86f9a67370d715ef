/*
 * Drives a Provider in-process: requests go straight into Handle and responses come back as
 * values, with no socket between them. The provider works against a node that records what it is
 * asked and a clock the test sets, both owned by the fixture. Start has to run before any request
 * helper, since they all use the provider it creates. SignIn, RegisterAccount, RegisterDevice and
 * StateOf build on CallJson, which expects success, while Call and Control hand back any status
 * for the test to judge.
 */
#include "provider_fixture.h"

#include <glib.h>

#include <array>

namespace tarnivex::devstack::testing {

// The call is recorded before it is answered, so refused attempts appear in calls too and tests
// can count retries.
NodeResult RecordingNode::AddPeer(const std::string& publicKey, const std::string& address) {
  calls.push_back(Call{"add", publicKey, address});
  return refuseAdds ? NodeResult{false, "refused by the test"} : NodeResult{};
}

// A removal has no address and records an empty one, which lets tests compare whole call lists
// exactly.
NodeResult RecordingNode::RemovePeer(const std::string& publicKey) {
  calls.push_back(Call{"remove", publicKey, ""});
  return refuseRemoves ? NodeResult{false, "refused by the test"} : NodeResult{};
}

// Both functions read the members at the moment they are called, so a change to now or wall
// reaches a provider already running. They capture this, so the FakeClock must outlive whatever
// holds the Clock.
Clock FakeClock::clock() {
  return Clock{[this] { return now; }, [this] { return wall; }};
}

// Gives a repeatable, well-formed key: TestKey(7) is 31 bytes of 7 and a final 0x40, in Base64.
// Numbers from 0 to 255 give different keys; beyond that the cast wraps, so 263 equals 7.
std::string TestKey(int n) {
  std::array<unsigned char, 32> bytes{};
  bytes.fill(static_cast<unsigned char>(n));
  bytes[31] = 0x40;
  char* encoded = g_base64_encode(bytes.data(), bytes.size());
  // GLib allocates the encoded text, so it is copied into the string and then released with
  // g_free.
  std::string key = encoded;
  g_free(encoded);
  return key;
}

// Delays of an hour mean that nothing moves by itself during a test, so only requests change the
// state.
ProviderSettings ProviderTest::StillSettings() {
  ProviderSettings settings;
  settings.accessDelay = std::chrono::hours(1);
  settings.provisioningDelay = std::chrono::hours(1);
  settings.revokeDelay = std::chrono::hours(1);
  settings.accessTokenLifetime = std::chrono::hours(1);
  return settings;
}

// Shortens the three delays only. The token lifetime stays at an hour, so tokens do not expire
// while devices move through their states.
ProviderSettings ProviderTest::QuickSettings() {
  ProviderSettings settings = StillSettings();
  settings.accessDelay = std::chrono::milliseconds(30);
  settings.provisioningDelay = std::chrono::milliseconds(40);
  settings.revokeDelay = std::chrono::milliseconds(30);
  return settings;
}

void ProviderTest::Start(ProviderSettings settings) {
  // The old provider is destroyed before the new one is built. Assignment alone would construct
  // the new one first, and for a moment two would share the same node and clock.
  provider_.reset();
  provider_ = std::make_unique<Provider>(std::move(settings), node_, clock_.clock());
}

// Sends a request with the client's usual headers. The content type goes only with a body and the
// authorization only with a token, so leaving out the token makes an anonymous request.
Response ProviderTest::Call(const std::string& method, const std::string& path,
                            const std::string& body, const std::string& accessToken) {
  Request request;
  request.method = method;
  request.path = path;
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("X-Tarnivex-Client", "linux");
  if (!body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  }
  if (!accessToken.empty()) {
    request.headers.emplace_back("Authorization", "Bearer " + accessToken);
  }
  request.body = body;
  return provider_->Handle(request);
}

Json ProviderTest::CallJson(const std::string& method, const std::string& path,
                            const std::string& body, const std::string& accessToken) {
  const Response response = Call(method, path, body, accessToken);
  // These checks record a failure but do not stop the helper, so an unexpected error body is still
  // parsed and returned.
  EXPECT_GE(response.status, 200) << Describe(response);
  EXPECT_LT(response.status, 300) << method << " " << path << ": " << Describe(response);
  // An answer without a body, such as a 204, gives a null Json, on which the callers' value()
  // would throw.
  return response.body.empty() ? Json() : Json::parse(response.body);
}

// Sends neither client headers nor a token, and returns the response unchecked because tests also
// expect refusals.
Response ProviderTest::Control(const std::string& path, const Json& body) {
  Request request;
  request.method = "POST";
  request.path = path;
  request.body = body.dump();
  return provider_->Handle(request);
}

// Works for any account that has the shared demo password, including those made by
// RegisterAccount. A missing token becomes an empty string.
TokenPair ProviderTest::SignIn(const std::string& username) {
  const Json answer = CallJson("POST", "/v1/auth/login",
                               Json{{"username", username}, {"password", kDemoPassword}}.dump());
  return TokenPair{answer.value("accessToken", ""), answer.value("refreshToken", "")};
}

void ProviderTest::RegisterAccount(const std::string& username) {
  CallJson("POST", "/v1/auth/register",
           Json{{"username", username}, {"password", kDemoPassword}}.dump());
}

// Returns the new device's id, or an empty string if the answer has none, which tests can check
// with empty().
std::string ProviderTest::RegisterDevice(const std::string& accessToken,
                                         const std::string& publicKey) {
  const Json answer =
      CallJson("POST", "/v1/devices", Json{{"name", "Portátil"}, {"publicKey", publicKey}}.dump(),
               accessToken);
  return answer.value("id", "");
}

std::string ProviderTest::StateOf(const std::string& accessToken, const std::string& deviceId) {
  return CallJson("GET", "/v1/devices/" + deviceId, "", accessToken).value("state", "");
}

std::string Describe(const Response& response) {
  return std::to_string(response.status) + " " + response.body;
}

}  // namespace tarnivex::devstack::testing
