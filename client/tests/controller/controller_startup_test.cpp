// Start-up: what a stored refresh token turns into, and what happens when
// the build's environment is unusable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

// Runs initialize on a newly built controller and checks what the stored token, the scripted
// answers and the environment lead to. With a usable environment the path is: listen to the host,
// read the token, refresh it, read the account and check access; the table stops that path at
// different stages. Storage and API answers are prepared before initialize starts, because it
// consumes them in one run. Failures along the way do not stop initialize from completing, so the
// outcome is read from the session, the stored token and the notice. With an unusable environment
// none of these steps happen, even though a token is stored.
TEST_F(ControllerTest, UnconfiguredEnvironmentInitializesWithoutAnyCall) {
  storage->items[kRefreshTokenKey] = "rt-0";
  Build(AppEnvironment::fromValues("staging", "https://api.tarnivex.invalid"));
  auto done = Start(controller->initialize());

  EXPECT_TRUE(*done);
  EXPECT_TRUE(controller->initialized());
  EXPECT_GE(notifications, 1);
  EXPECT_THAT(journal->entries(), ::testing::IsEmpty());
  EXPECT_EQ(host->subscriptions(), 0);
  EXPECT_FALSE(controller->isSignedIn());
}

struct StartupCase {
  const char* name;
  // No value leaves the key out of storage, while an empty string stores an empty entry; the two
  // are separate cases.
  std::optional<std::string> storedToken;
  std::function<void(FakeApi&)> script;
  bool signedIn;
  // Compared with the entry itself, so the empty-token row expects its empty entry to be left
  // where it was and not deleted.
  std::optional<std::string> tokenAfter;
  std::optional<std::string> notice;
};

void PrintTo(const StartupCase& c, std::ostream* out) {
  *out << c.name;
}

// Queues a granted refresh, which replaces rt-0 with rt-1, and the account read after it. The
// default roles describe a plain customer; callers pass others to have the account refused and
// queue whatever follows.
void RefreshAndMe(FakeApi& api, Json roles = Json::array({"CUSTOMER"})) {
  api.Next("POST", "/auth/refresh", Ok(SessionJson("at-1", "rt-1")));
  api.Next("GET", "/auth/me", Ok(AccountJson("acc-1", std::move(roles))));
}

class StartupTest : public ControllerTest, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupTest, StoredTokenOutcome) {
  const StartupCase& c = GetParam();
  if (c.storedToken)
    storage->items[kRefreshTokenKey] = *c.storedToken;
  // Matches the account id that RefreshAndMe returns, so no change of customer, with its clearing
  // of the device, interferes with these rows.
  storage->items[kBoundAccountKey] = "acc-1";
  c.script(*api);
  Build();
  auto done = Start(controller->initialize());

  ASSERT_TRUE(*done);
  EXPECT_TRUE(controller->initialized());
  EXPECT_EQ(controller->isSignedIn(), c.signedIn);
  EXPECT_EQ(controller->notice(), c.notice);
  const auto token = storage->items.find(kRefreshTokenKey);
  EXPECT_EQ(token == storage->items.end() ? std::nullopt : std::optional(token->second),
            c.tokenAfter);
  // The stream is listened to before anything is read.
  ASSERT_GE(journal->entries().size(), 2u);
  EXPECT_EQ(journal->entries()[0], "host.listen");
  EXPECT_EQ(journal->entries()[1], "store.read refresh-token");
  // One subscription in each row, including those where the session could not be restored.
  EXPECT_EQ(host->subscriptions(), 1);
}

// No answer to the refresh keeps rt-0 and sets a notice. A refusal or a malformed answer deletes
// it without a notice, unlike a refused refresh during a session, which tells the customer.
INSTANTIATE_TEST_SUITE_P(
    Startup, StartupTest,
    ::testing::Values(
        StartupCase{"NoStoredToken", std::nullopt, [](FakeApi&) {}, false, std::nullopt,
                    std::nullopt},
        StartupCase{"EmptyStoredTokenCountsAsNone", "", [](FakeApi&) {}, false, "", std::nullopt},
        StartupCase{"RefreshWithoutAnswerKeepsToken", "rt-0",
                    [](FakeApi& api) { api.Next("POST", "/auth/refresh", Offline()); }, false,
                    "rt-0", text::kNetwork},
        StartupCase{"RefreshTimeOutKeepsToken", "rt-0",
                    [](FakeApi& api) {
                      api.Next("POST", "/auth/refresh", Fail(0, ApiException::kNetworkTimeout));
                    },
                    false, "rt-0",
                    "La conexión con Tarnivex tardó demasiado. Comprueba internet e inténtalo de "
                    "nuevo."},
        StartupCase{"RefreshRefusedDeletesTokenSilently", "rt-0",
                    [](FakeApi& api) { api.Next("POST", "/auth/refresh", Fail(401)); }, false,
                    std::nullopt, std::nullopt},
        StartupCase{"RefreshAnswerNotAnObject", "rt-0",
                    [](FakeApi& api) {
                      // Both tokens are there, but in an array. Without an object the answer is
                      // unusable and ends like a refusal.
                      api.Next("POST", "/auth/refresh", Ok(Json::array({"at-1", "rt-1"})));
                    },
                    false, std::nullopt, std::nullopt},
        StartupCase{"AccessRefusedSignsOut", "rt-0",
                    [](FakeApi& api) {
                      RefreshAndMe(api);
                      // By now rt-1 has replaced rt-0 in the store, so signing out has to delete
                      // the rotated token too.
                      api.Next("GET", "/access", Fail(403, "NO_ENTITLEMENT"));
                    },
                    false, std::nullopt, std::nullopt},
        StartupCase{"AccessWithoutAnswerStaysSignedIn", "rt-0",
                    [](FakeApi& api) {
                      RefreshAndMe(api);
                      // The refresh has already rotated the token, so the store must hold rt-1
                      // even though the access check got no answer.
                      api.Next("GET", "/access", Offline());
                    },
                    true, "rt-1", text::kNetwork},
        StartupCase{"StaffAccountIsSignedOut", "rt-0",
                    [](FakeApi& api) {
                      // CUSTOMER is present, but a second role is enough to have the account
                      // refused.
                      RefreshAndMe(api, Json::array({"CUSTOMER", "SUPPORT"}));
                      api.Next("POST", "/auth/logout", Empty());
                    },
                    false, std::nullopt, std::nullopt},
        StartupCase{"CustomerSignedIn", "rt-0",
                    [](FakeApi& api) {
                      RefreshAndMe(api);
                      api.Next("GET", "/access", Ok(AccessGranted()));
                    },
                    true, "rt-1", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, UnreadableStoreAtStartupClearsTheSession) {
  storage->items[kRefreshTokenKey] = "rt-0";
  // A read that fails is not the same as having no token: the controller cannot tell what is
  // stored, so it clears the session.
  storage->FailNext("read", kRefreshTokenKey);
  Build();
  auto done = Start(controller->initialize());

  ASSERT_TRUE(*done);
  EXPECT_TRUE(controller->initialized());
  EXPECT_FALSE(controller->isSignedIn());
  EXPECT_EQ(controller->notice(), std::nullopt);
  // The tunnel is taken down and the token removed although its value could not be read.
  EXPECT_TRUE(InOrder(journal->entries(), {"store.read refresh-token", "host.disconnect",
                                           "store.remove refresh-token"}));
  EXPECT_THAT(api->calls(), ::testing::IsEmpty());
}

TEST_F(ControllerTest, RefreshAtStartupRotatesTokenAndRereadsAccount) {
  storage->items[kRefreshTokenKey] = "rt-0";
  storage->items[kBoundAccountKey] = "acc-1";
  RefreshAndMe(*api);
  api->Next("GET", "/access", Ok(AccessGranted()));
  Build();
  Start(controller->initialize());

  // The exact count lets the calls be checked by position below, and shows that nothing else was
  // asked.
  ASSERT_EQ(api->calls().size(), 3u);
  const ApiCall& refresh = api->calls()[0];
  EXPECT_EQ(refresh.path, "/auth/refresh");
  // The old token is spent in the body, and both later calls carry the at-1 it was exchanged for.
  EXPECT_EQ(refresh.body, Json({{"refreshToken", "rt-0"}}));
  EXPECT_EQ(refresh.bearer, std::nullopt);
  EXPECT_EQ(api->calls()[1].path, "/auth/me");
  EXPECT_EQ(api->calls()[1].bearer, "at-1");
  EXPECT_EQ(api->calls()[2].path, "/access");
  EXPECT_EQ(api->calls()[2].bearer, "at-1");
  EXPECT_TRUE(controller->hasVpnAccess());
  // No device id was stored, so a signed-in customer with access still starts without a device.
  EXPECT_EQ(controller->deviceState(), "NONE");
  EXPECT_EQ(controller->account()->id(), "acc-1");
}

TEST_F(ControllerTest, StaffAccountAtStartupIsLoggedOutWithItsOwnToken) {
  storage->items[kRefreshTokenKey] = "rt-0";
  RefreshAndMe(*api, Json::array());
  // The server error on logout must not hold up start-up or keep the session alive.
  api->Next("POST", "/auth/logout", Fail(500));
  Build();
  Start(controller->initialize());

  const auto logout = api->CallsTo("POST", "/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  // The token to end is rt-1, which the refresh has just issued, not the rt-0 that was stored at
  // the start.
  EXPECT_EQ(logout[0].body, Json({{"refreshToken", "rt-1"}}));
  EXPECT_EQ(logout[0].bearer, std::nullopt);
  // Nothing was seeded under this key, so its absence shows that the refused account was not
  // bound.
  EXPECT_THAT(storage->items,
              ::testing::Not(::testing::Contains(::testing::Key(kBoundAccountKey))));
  EXPECT_FALSE(controller->isSignedIn());
  EXPECT_TRUE(controller->initialized());
  EXPECT_THAT(api->CallsTo("GET", "/access"), ::testing::IsEmpty());
}

}  // namespace
}  // namespace tarnivex::client::ctltest
