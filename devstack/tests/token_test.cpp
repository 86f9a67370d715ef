// Access tokens that expire, refresh tokens that work once, and logout.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "provider_fixture.h"

namespace tarnivex::devstack::testing {
namespace {

using std::chrono::milliseconds;

// Follows sessions through sign-in, refresh, expiry and logout and checks which tokens still work
// after each step. SetUp starts the provider with an access token lifetime of one second, and the
// tests move the clock by hand, so expiry is exact and nothing sleeps. Me shows through its status
// whether an access token is accepted, and Refresh trades a refresh token for a new pair.
class Tokens : public ProviderTest {
 protected:
  void SetUp() override {
    ProviderSettings settings = StillSettings();
    settings.accessTokenLifetime = milliseconds(1000);
    Start(settings);
  }

  int Me(const std::string& token) { return Call("GET", "/v1/auth/me", "", token).status; }

  // Sends no access token, so it also works once that has expired.
  Response Refresh(const std::string& refreshToken) {
    return Call("POST", "/v1/auth/refresh", Json{{"refreshToken", refreshToken}}.dump());
  }
};

TEST_F(Tokens, AccessTokenEndsWithItsLifetimeAndRefreshGivesANewOne) {
  const TokenPair session = SignIn("demo");
  clock_.now += milliseconds(999);
  EXPECT_EQ(Me(session.accessToken), 200);
  // The token is now exactly 1000 ms old: the lifetime's last instant no longer counts.
  clock_.now += milliseconds(1);
  EXPECT_EQ(Me(session.accessToken), 401);

  const Json renewed = Json::parse(Refresh(session.refreshToken).body);
  EXPECT_EQ(Me(renewed.at("accessToken")), 200);
  EXPECT_EQ(renewed.at("account").at("username"), "demo");

  // A new lifetime applies to tokens issued from then on.
  ASSERT_EQ(Control("/control/settings", Json{{"accessTokenLifetimeMs", 50}}).status, 200);
  const std::string shortLived = SignIn("demo").accessToken;
  clock_.now += milliseconds(50);
  EXPECT_EQ(Me(shortLived), 401);
  // Issued before the change, this token keeps its 1000 ms and is only 50 ms old.
  EXPECT_EQ(Me(renewed.at("accessToken")), 200);
}

TEST_F(Tokens, RefreshTokenWorksOnceAndItsSuccessorOnceMore) {
  const TokenPair session = SignIn("demo");
  const Response first = Refresh(session.refreshToken);
  ASSERT_EQ(first.status, 200);
  const std::string next = Json::parse(first.body).at("refreshToken");
  EXPECT_NE(next, session.refreshToken);

  // Two refreshes racing with the same token: only one can win.
  const Response reused = Refresh(session.refreshToken);
  EXPECT_EQ(reused.status, 401);
  EXPECT_NE(reused.body.find("INVALID_REFRESH_TOKEN"), std::string::npos);

  // The refused reuse above has not ended the session: the successor still works, once.
  EXPECT_EQ(Refresh(next).status, 200);
  EXPECT_EQ(Refresh(next).status, 401);
}

TEST_F(Tokens, LogoutEndsThatSessionOnly) {
  const TokenPair ended = SignIn("demo");
  const TokenPair other = SignIn("demo");
  // The refresh token alone names the session, and its access token ends with it.
  EXPECT_EQ(
      Call("POST", "/v1/auth/logout", Json{{"refreshToken", ended.refreshToken}}.dump()).status,
      204);
  EXPECT_EQ(Refresh(ended.refreshToken).status, 401);
  EXPECT_EQ(Me(ended.accessToken), 401);
  EXPECT_EQ(Me(other.accessToken), 200);
  EXPECT_EQ(Refresh(other.refreshToken).status, 200);
}

TEST_F(Tokens, ControlExpiresEveryAccessTokenAndRefreshStillWorks) {
  const TokenPair session = SignIn("demo");
  ASSERT_EQ(Control("/control/expire-access-tokens", Json::object()).status, 200);
  // The clock has not moved, so only the control call can have ended this token.
  EXPECT_EQ(Me(session.accessToken), 401);
  const Response renewed = Refresh(session.refreshToken);
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(Me(Json::parse(renewed.body).at("accessToken")), 200);
}

TEST_F(Tokens, BearerHeaderMustNameTheSchemeAndAToken) {
  const TokenPair session = SignIn("demo");
  // Covers another case of the scheme, two spaces, no scheme, another scheme and no token.
  for (const std::string& header :
       std::vector<std::string>{"bearer " + session.accessToken, "Bearer  " + session.accessToken,
                                session.accessToken, "Basic " + session.accessToken, "Bearer "}) {
    SCOPED_TRACE(header);
    Request request;
    request.method = "GET";
    request.path = "/v1/auth/me";
    request.headers = {{"X-Tarnivex-Client", "linux"}, {"Authorization", header}};
    const Response response = provider_->Handle(request);
    // The scheme's case does not matter; anything else does.
    EXPECT_EQ(response.status, header.starts_with("bearer ") ? 200 : 401);
    if (response.status == 401) {
      // Compares the whole list, so a 401 carries this header and no other.
      EXPECT_EQ(response.headers, (HeaderList{{"WWW-Authenticate", "Bearer"}}));
    }
  }
}

}  // namespace
}  // namespace tarnivex::devstack::testing
