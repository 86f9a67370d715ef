// The wait for VPN access after a registration: a 2-second poll bounded by
// a 60-second deadline that also bounds a slow request, stepping aside while
// an exclusive operation runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

class EntitlementTest : public ControllerTest {
 protected:
  // A customer who has just registered and signed in, without access yet.
  void SetUp() override {
    Build();
    Start(controller->initialize());
    // Has to come before authenticate: in this mode the same call posts to /auth/register first
    // and then signs in with the new account.
    controller->toggleRegistrationMode();
    api->Next("POST", "/auth/register", Ok({{"account", {{"id", "acc-1"}, {"username", "ana"}}}}));
    api->Next("POST", "/auth/login", Ok(SessionJson("at-1", "rt-1")));
    api->Next("GET", "/auth/me", Ok(AccountJson()));
    // The standing answer for a poll without a script of its own: an empty body means no access
    // yet, so the wait goes on.
    api->Always("GET", "/access", Empty());
    Start(controller->authenticate("ana", "pw", ""));
    ASSERT_TRUE(controller->isSignedIn());
    ASSERT_TRUE(controller->awaitingEntitlement());
    ASSERT_FALSE(controller->entitlementCheckExpired());
    // Drops what the setup recorded, so AccessCalls starts at zero for the wait itself.
    ClearRecords();
  }

  std::size_t AccessCalls() const { return api->Count("GET", "/access"); }
};

TEST_F(EntitlementTest, ExpiresAtSixtySecondsAndRetryStartsANewWait) {
  clock.Advance(59s);
  EXPECT_EQ(AccessCalls(), 29u);  // at 2, 4, ... 58 s
  EXPECT_TRUE(controller->awaitingEntitlement());
  // A thirtieth poll would fall due at 60 s, together with the deadline. The deadline wins: the
  // count stays at 29.
  clock.Advance(1s);
  EXPECT_FALSE(controller->awaitingEntitlement());
  EXPECT_TRUE(controller->entitlementCheckExpired());
  EXPECT_EQ(AccessCalls(), 29u);
  EXPECT_GE(notifications, 1);
  // With the poll still alive, five minutes would add 150 requests.
  clock.Advance(5min);
  EXPECT_EQ(AccessCalls(), 29u);

  // The retry asks at once, which is the thirtieth call, and its 60 seconds count from here, not
  // from the registration.
  Start(controller->retryRegistrationEntitlement());
  EXPECT_TRUE(controller->awaitingEntitlement());
  EXPECT_FALSE(controller->entitlementCheckExpired());
  EXPECT_EQ(AccessCalls(), 30u);
  clock.Advance(59s);
  EXPECT_TRUE(controller->awaitingEntitlement());
  clock.Advance(1s);
  EXPECT_TRUE(controller->entitlementCheckExpired());

  // Queued only after the second wait has expired, so the retry's own request takes it and not one
  // of the polls.
  api->Next("GET", "/access", Ok(AccessGranted()));
  Start(controller->retryRegistrationEntitlement());
  EXPECT_FALSE(controller->awaitingEntitlement());
  EXPECT_FALSE(controller->entitlementCheckExpired());
  EXPECT_TRUE(controller->hasVpnAccess());
}

TEST_F(EntitlementTest, AccessFoundEndsTheWaitAndThePoll) {
  api->Next("GET", "/access", Ok(AccessGranted()));
  clock.Advance(2s);
  EXPECT_TRUE(controller->hasVpnAccess());
  EXPECT_FALSE(controller->awaitingEntitlement());
  EXPECT_FALSE(controller->entitlementCheckExpired());
  EXPECT_EQ(controller->notice(), std::nullopt);
  clock.Advance(5min);
  EXPECT_EQ(AccessCalls(), 1u);
}

TEST_F(EntitlementTest, SlowRequestIsAbandonedAtTheDeadline) {
  // The polls up to 56 s, 28 of them, are answered by now; the held answer goes to the next one.
  clock.Advance(57s);
  auto slow = api->Hold("GET", "/access", Ok(AccessGranted()));
  clock.Advance(1s);  // the poll at 58 s waits for its answer
  ASSERT_TRUE(slow->waiting());
  // 59.999 s in all: one millisecond before the deadline the wait must still be open.
  clock.Advance(2s - 1ms);
  EXPECT_TRUE(controller->awaitingEntitlement());
  clock.Advance(1ms);
  EXPECT_FALSE(controller->awaitingEntitlement());
  EXPECT_TRUE(controller->entitlementCheckExpired());

  // The grant arrives after the wait was given up and must not count. The 29 calls are the 28
  // answered polls and the held one.
  slow->Open();
  clock.Advance(1min);
  EXPECT_FALSE(controller->hasVpnAccess());
  EXPECT_TRUE(controller->entitlementCheckExpired());
  EXPECT_EQ(AccessCalls(), 29u);
}

TEST_F(EntitlementTest, ReschedulesWithoutRequestsWhileBusy) {
  // Still before the first poll at 2 s, so no request precedes the busy spell.
  clock.Advance(1s);
  // Signing in again keeps the controller busy while the answer is held;
  // it fails with a status, which for the account just registered is no
  // news for the customer.
  auto login = api->Hold("POST", "/auth/login", Fail(500));
  auto done = Start(controller->authenticate("ana", "pw", ""));
  ASSERT_TRUE(controller->busy());
  clock.Advance(10s);
  EXPECT_EQ(AccessCalls(), 0u);
  EXPECT_TRUE(controller->awaitingEntitlement());

  login->Open();
  Settle();
  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->notice(), std::nullopt);
  // One poll interval after the spell there is exactly one request: the polls skipped meanwhile
  // are not made up for.
  clock.Advance(2s);
  EXPECT_EQ(AccessCalls(), 1u);
  EXPECT_TRUE(controller->awaitingEntitlement());
}

TEST_F(EntitlementTest, AnotherAccountSigningInEndsTheWait) {
  api->Next("POST", "/auth/login", Ok(SessionJson("at-2", "rt-2")));
  api->Next("GET", "/auth/me", Ok(AccountJson("acc-2")));
  Start(controller->authenticate("bea", "pw", ""));

  EXPECT_EQ(controller->account()->id(), "acc-2");
  EXPECT_FALSE(controller->awaitingEntitlement());
  EXPECT_FALSE(controller->entitlementCheckExpired());
  // The sign-in may ask for access itself, so the later count is compared with this one, not with
  // zero.
  const auto before = AccessCalls();
  clock.Advance(2min);
  EXPECT_EQ(AccessCalls(), before);
}

struct RetryFailureCase {
  const char* name;
  ApiAnswer access;
  std::string notice;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// struct's bytes.
void PrintTo(const RetryFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class RetryFailureTest : public EntitlementTest,
                         public ::testing::WithParamInterface<RetryFailureCase> {};

// A failed retry gives a notice but still opens a new wait: two calls, the retry's own and the
// poll 2 s later, which gets the empty standing answer.
TEST_P(RetryFailureTest, ShowsWhyAndKeepsPolling) {
  clock.Advance(60s);
  ASSERT_TRUE(controller->entitlementCheckExpired());
  ClearRecords();
  api->Next("GET", "/access", GetParam().access);
  Start(controller->retryRegistrationEntitlement());

  EXPECT_EQ(controller->notice(), GetParam().notice);
  EXPECT_TRUE(controller->awaitingEntitlement());
  clock.Advance(2s);
  EXPECT_EQ(AccessCalls(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RetryFailureTest,
    ::testing::Values(RetryFailureCase{"ServiceDown", Fail(503), text::kServiceDown},
                      // An answer the API client cannot decode is no ApiException.
                      RetryFailureCase{
                          "Undecodable",
                          ApiAnswer{std::nullopt,
                                    std::make_exception_ptr(ResponseFormatError("not UTF-8")),
                                    nullptr},
                          text::kAccessRetryFailed}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnivex::client::ctltest
