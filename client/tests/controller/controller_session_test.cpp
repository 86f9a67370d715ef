// Calls made with the access token: a 401 is followed by one refresh and
// one repeat, a refresh that got no answer keeps the session, and calls
// that fail together share a single refresh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Key;
using ::testing::Not;

// Scripts a 401 on GET /access and checks what the controller does next: whether it refreshes,
// repeats the call, keeps the session and leaves a token in storage. One table varies the refresh
// answer for a single call, the other for two calls whose answers are held back and released in a
// chosen order. Answers are queued on the fake API before the operation that consumes them starts,
// and the recorded calls are inspected once it has settled. BearersOf turns those calls into their
// tokens in call order, which tells first attempts from repeats.
std::vector<std::optional<std::string>> BearersOf(const std::vector<ApiCall>& calls) {
  std::vector<std::optional<std::string>> bearers;
  for (const auto& call : calls)
    bearers.push_back(call.bearer);
  return bearers;
}

struct AfterUnauthorizedCase {
  const char* name;
  // False erases the token that StartSignedIn left in storage, so the 401 meets a session with
  // nothing to refresh it.
  bool storedToken;
  std::optional<ApiAnswer> refresh;  // none: no refresh expected
  bool signedIn;
  // Empty means the key is gone from storage, not that it holds an empty string.
  std::optional<std::string> tokenAfter;
  // 2 when a granted refresh led to a repeat, 1 when the first 401 was final.
  std::size_t accessCalls;
  std::optional<std::string> notice;
};

void PrintTo(const AfterUnauthorizedCase& c, std::ostream* out) {
  *out << c.name;
}

class AfterUnauthorizedTest : public ControllerTest,
                              public ::testing::WithParamInterface<AfterUnauthorizedCase> {};

TEST_P(AfterUnauthorizedTest, RefreshDecidesTheSession) {
  const auto& c = GetParam();
  StartSignedIn("");
  if (!c.storedToken)
    storage->items.erase(kRefreshTokenKey);
  // One failure is queued, so it meets the first attempt; the repeat in the Granted row must not
  // run into another 401.
  api->Next("GET", "/access", Fail(401));
  if (c.refresh) {
    api->Next("POST", "/auth/refresh", *c.refresh);
    api->Next("GET", "/auth/me", Ok(AccountJson()));
  }
  auto done = Start(controller->refreshAccountState());

  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->isSignedIn(), c.signedIn);
  EXPECT_EQ(controller->notice(), c.notice);
  // Uses find because operator[] would insert an empty entry and blur the line between a deleted
  // token and an empty one.
  const auto token = storage->items.find(kRefreshTokenKey);
  EXPECT_EQ(token == storage->items.end() ? std::nullopt : std::optional(token->second),
            c.tokenAfter);
  EXPECT_EQ(api->Count("GET", "/access"), c.accessCalls);
  const auto refreshes = api->CallsTo("POST", "/auth/refresh");
  // Asserted rather than expected, since refreshes[0] is read below.
  ASSERT_EQ(refreshes.size(), c.refresh ? 1u : 0u);
  if (c.refresh) {
    EXPECT_EQ(refreshes[0].body, Json({{"refreshToken", "rt-1"}}));
    // The refresh proves itself with the token in its body; the access token that was just
    // rejected is not sent along.
    EXPECT_EQ(refreshes[0].bearer, std::nullopt);
  }
}

// In Granted, at-1 gets a 401, rt-1 buys at-2 and rt-2, and the repeat makes two access calls.
// Refused and ServerError are both answers, so both end the session and delete the token,
// differing only in the notice.
INSTANTIATE_TEST_SUITE_P(
    Refresh, AfterUnauthorizedTest,
    ::testing::Values(AfterUnauthorizedCase{"Granted", true, Ok(SessionJson("at-2", "rt-2")), true,
                                            "rt-2", 2, std::nullopt},
                      AfterUnauthorizedCase{"Refused", true, Fail(401), false, std::nullopt, 1,
                                            text::kBadCredentials},
                      AfterUnauthorizedCase{"ServerError", true, Fail(500), false, std::nullopt, 1,
                                            text::kServiceDown},
                      // No answer is no verdict: the customer keeps the session and the
                      // token, and is told about the network.
                      AfterUnauthorizedCase{"NoAnswer", true, Offline(), true, "rt-1", 1,
                                            text::kNetwork},
                      AfterUnauthorizedCase{
                          "TimedOut", true, Fail(0, ApiException::kNetworkTimeout), true, "rt-1", 1,
                          "La conexión con Tarnivex tardó demasiado. Comprueba internet e "
                          "inténtalo de nuevo."},
                      AfterUnauthorizedCase{"NoStoredToken", false, std::nullopt, false,
                                            std::nullopt, 1, text::kBadCredentials}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, RepeatUsesTheNewTokenAndIsNotRetriedAgain) {
  StartSignedIn("");
  api->Next("GET", "/access", Fail(401));
  // Meets the repeat. If the controller refreshed on each 401, this one would start a second
  // refresh and a third attempt.
  api->Next("GET", "/access", Fail(401));
  api->Next("POST", "/auth/refresh", Ok(SessionJson("at-2", "rt-2")));
  api->Next("GET", "/auth/me", Ok(AccountJson()));
  Start(controller->refreshAccountState());

  EXPECT_THAT(BearersOf(api->CallsTo("GET", "/access")), ElementsAre("at-1", "at-2"));
  EXPECT_EQ(api->Count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(controller->notice(), text::kBadCredentials);
  // The refresh itself succeeded, so a 401 on the repeat sets a notice but does not sign the
  // customer out.
  EXPECT_TRUE(controller->isSignedIn());
}

// Two calls in flight with the same expired token: one refresh serves both.
struct SharedRefreshCase {
  const char* name;
  ApiAnswer refresh;
  bool signedIn;
  std::size_t accessCalls;
};

void PrintTo(const SharedRefreshCase& c, std::ostream* out) {
  *out << c.name;
}

class SharedRefreshTest : public ControllerTest,
                          public ::testing::WithParamInterface<SharedRefreshCase> {};

TEST_P(SharedRefreshTest, TwoUnauthorizedCallsShareOneRefresh) {
  StartSignedIn("");
  // Both calls are held so that they leave with at-1 before either 401 is delivered. Otherwise the
  // second could start with the new token and there would be nothing to share.
  auto first = api->Hold("GET", "/access", Fail(401));
  auto second = api->Hold("GET", "/access", Fail(401));
  auto refresh = api->Hold("POST", "/auth/refresh", GetParam().refresh);
  api->Next("GET", "/auth/me", Ok(AccountJson()));
  auto one = Start(controller->refreshAccountState());
  auto two = Start(controller->refreshAccountState());
  ASSERT_TRUE(first->waiting() && second->waiting());

  first->Open();
  Settle();
  ASSERT_TRUE(refresh->waiting());
  // The second 401 arrives while the refresh is still unanswered, so its call has to join that
  // refresh instead of starting another.
  second->Open();
  Settle();
  refresh->Open();
  Settle();

  EXPECT_TRUE(*one && *two);
  EXPECT_EQ(api->Count("POST", "/auth/refresh"), 1u);
  EXPECT_EQ(api->Count("GET", "/access"), GetParam().accessCalls);
  EXPECT_EQ(controller->isSignedIn(), GetParam().signedIn);
  if (GetParam().signedIn) {
    const auto access = BearersOf(api->CallsTo("GET", "/access"));
    // Both first attempts carry the old token and both repeats the new one, which also shows that
    // no repeat ran before the refresh was answered.
    EXPECT_THAT(access, ElementsAre("at-1", "at-1", "at-2", "at-2"));
    EXPECT_EQ(storage->items[kRefreshTokenKey], "rt-2");
  } else {
    EXPECT_THAT(storage->items, Not(Contains(Key(kRefreshTokenKey))));
  }
}

// Granted counts two first attempts plus two repeats, 4 in all. Refused leaves no token to repeat
// with, so it stays at 2.
INSTANTIATE_TEST_SUITE_P(
    Concurrent, SharedRefreshTest,
    ::testing::Values(SharedRefreshCase{"Granted", Ok(SessionJson("at-2", "rt-2")), true, 4},
                      SharedRefreshCase{"Refused", Fail(401), false, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnivex::client::ctltest
