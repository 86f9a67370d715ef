// Sign-in, registration and sign-out: what is sent, what is stored, and
// what the customer is told when it goes wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "controller_fixture.h"

namespace tarnivex::client::ctltest {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;

// Drives authenticate and logout against a fake API, secure store and host, then checks request
// bodies, stored keys, notices and, through the journal those fakes share, the order of steps
// across them. SignInTest starts from an initialised controller with nobody signed in; the tests
// built directly on ControllerTest begin with a signed-in customer or seed the store themselves. A
// successful sign-in goes through login, token write, account read, binding write and access
// check, and the parameterised suites break that chain at different points. The last tests follow
// the device identity through sign-out and the next sign-in.
class SignInTest : public ControllerTest {
 protected:
  // Initialised, nobody signed in, nothing stored.
  void SetUp() override {
    Build();
    Start(controller->initialize());
    // Start-up leaves records of its own, such as the token read. Without this, checks for an
    // untouched store or an exact notification count would see them.
    ClearRecords();
  }

  // Queues the answers of a complete customer sign-in. The account id is the one that ends up in
  // the binding, so it decides whether the computer counts as the same customer's.
  void ScriptCustomerLogin(const std::string& accountId = "acc-1") {
    api->Next("POST", "/auth/login", Ok(SessionJson("at-1", "rt-1")));
    api->Next("GET", "/auth/me", Ok(AccountJson(accountId)));
    api->Next("GET", "/access", Ok(AccessGranted()));
  }
};

TEST_F(SignInTest, CustomerSignInStoresTokenBeforeCheckingAccount) {
  ScriptCustomerLogin();
  auto done = Start(controller->authenticate("  ana \t", " secreto ", ""));

  ASSERT_TRUE(*done);
  const auto login = api->CallsTo("POST", "/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // The user name is trimmed, "  ana \t" to "ana", but the password goes out exactly as typed,
  // because spaces can be part of it.
  EXPECT_EQ(login[0].body, Json({{"username", "ana"}, {"password", " secreto "}}));
  EXPECT_EQ(login[0].bearer, std::nullopt);
  EXPECT_EQ(api->CallsTo("GET", "/auth/me")[0].bearer, "at-1");
  // The refresh token is saved before the account is read, while the binding has to wait for the
  // account id that this read returns.
  EXPECT_TRUE(InOrder(journal->entries(), {"store.write refresh-token=rt-1", "GET /auth/me",
                                           "store.write bound-account=acc-1", "GET /access"}));
  EXPECT_TRUE(controller->isSignedIn());
  EXPECT_EQ(controller->notice(), std::nullopt);
  EXPECT_FALSE(controller->busy());
  EXPECT_EQ(storage->items[kRefreshTokenKey], "rt-1");
}

// The access token arrives before the account: until both are there the
// shell keeps showing the sign-in page.
TEST_F(SignInTest, TokenWithoutAccountIsNotSignedIn) {
  api->Next("POST", "/auth/login", Ok(SessionJson("at-1", "rt-1")));
  // Held back to freeze the sign-in between the two answers, so that the state in between can be
  // observed.
  auto me = api->Hold("GET", "/auth/me", Ok(AccountJson("acc-1")));
  api->Next("GET", "/access", Ok(AccessGranted()));
  auto done = Start(controller->authenticate("ana", "pw", ""));
  ASSERT_EQ(api->CallsTo("GET", "/auth/me").size(), 1u);
  EXPECT_EQ(api->CallsTo("GET", "/auth/me")[0].bearer, "at-1");
  EXPECT_FALSE(controller->isSignedIn());

  me->Open();
  Settle();
  ASSERT_TRUE(*done);
  EXPECT_TRUE(controller->isSignedIn());
}

// Answers that name a staff sign-in, whatever the values of those members.
class StaffAnswerTest : public SignInTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(StaffAnswerTest, IsRefusedBeforeAnythingIsStored) {
  Json answer = SessionJson("at-1", "rt-1");
  // Adds the staff member to an otherwise valid session answer, so that member alone causes the
  // refusal. The null rows show that its presence is enough.
  answer.update(Json::parse(GetParam()));
  api->Next("POST", "/auth/login", Ok(answer));
  Start(controller->authenticate("ana", "pw", ""));

  EXPECT_EQ(controller->notice(), text::kCustomerOnly);
  EXPECT_FALSE(controller->isSignedIn());
  EXPECT_THAT(storage->calls(), IsEmpty());
  // The login is the only request: the tokens in a refused answer are not used for an account
  // read, nor for a logout.
  EXPECT_EQ(api->calls().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Staff, StaffAnswerTest,
                         ::testing::Values(R"({"kind":"STAFF"})", R"({"kind":null})",
                                           R"({"challengeToken":"ch-1"})",
                                           R"({"challengeToken":null})"),
                         [](const auto& info) {
                           // The names come from the position in the list: 0 KindText, 1 KindNull,
                           // 2 ChallengeTokenText, 3 ChallengeTokenNull. Rows added or reordered
                           // must keep these text and null pairs, or the names will mislead. The
                           // JSON itself cannot serve as a name, since GoogleTest allows only
                           // letters, digits and underscores.
                           return std::string(info.index < 2 ? "Kind" : "ChallengeToken") +
                                  (info.index % 2 == 0 ? "Text" : "Null");
                         });

// Accounts that are not exactly a customer: the session is stored, then
// thrown away and logged out with its own refresh token.
struct RolesCase {
  const char* name;
  const char* roles;  // JSON; null: no `roles` member at all
};

void PrintTo(const RolesCase& c, std::ostream* out) {
  *out << c.name;
}

class NonCustomerTest : public SignInTest, public ::testing::WithParamInterface<RolesCase> {};

TEST_P(NonCustomerTest, SessionIsStoredThenDeletedAndLoggedOut) {
  Json account = AccountJson();
  account.erase("roles");
  const Json roles = Json::parse(GetParam().roles);
  // The member was erased above, so a null row leaves the account without roles, while "[]" puts
  // an empty list there.
  if (!roles.is_null())
    account["roles"] = roles;
  api->Next("POST", "/auth/login", Ok(SessionJson("at-1", "rt-1")));
  api->Next("GET", "/auth/me", Ok(account));
  // The logout gets no answer on purpose: the notice must still be the customer-only one and not
  // the network one.
  api->Next("POST", "/auth/logout", Offline());
  Start(controller->authenticate("ana", "pw", ""));

  // The token leaves the store before the logout is sent, so a logout that fails cannot leave it
  // behind. The request therefore needs its own copy of rt-1.
  EXPECT_TRUE(InOrder(journal->entries(), {"store.write refresh-token=rt-1", "GET /auth/me",
                                           "store.remove refresh-token", "POST /auth/logout"}));
  const auto logout = api->CallsTo("POST", "/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].body, Json({{"refreshToken", "rt-1"}}));
  EXPECT_EQ(logout[0].bearer, std::nullopt);
  EXPECT_EQ(controller->notice(), text::kCustomerOnly);
  EXPECT_FALSE(controller->isSignedIn());
  EXPECT_THAT(storage->items, Not(Contains(Key(kRefreshTokenKey))));
  // The store started empty, so this shows that a refused account was not bound to the computer.
  EXPECT_THAT(storage->items, Not(Contains(Key(kBoundAccountKey))));
}

// The list must be exactly CUSTOMER: a second role, an empty list, an absent member and a
// different letter case are all refused.
INSTANTIATE_TEST_SUITE_P(Roles, NonCustomerTest,
                         ::testing::Values(RolesCase{"CustomerAndAdmin", R"(["CUSTOMER","ADMIN"])"},
                                           RolesCase{"NoRoles", "[]"},
                                           RolesCase{"RolesMissing", "null"},
                                           RolesCase{"LowerCaseCustomer", R"(["customer"])"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RegistrationCase {
  const char* name;
  const char* email;
  Json body;
};

void PrintTo(const RegistrationCase& c, std::ostream* out) {
  *out << c.name;
}

class RegistrationFormTest : public SignInTest,
                             public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(RegistrationFormTest, RegistersThenSignsInWithTheSameCredentials) {
  controller->toggleRegistrationMode();
  ASSERT_TRUE(controller->registrationMode());
  // Exactly 1, because SetUp cleared the notifications that start-up had caused.
  EXPECT_EQ(notifications, 1);
  // The registration answer carries an account but no tokens, so a normal login has to follow to
  // obtain a session.
  api->Next("POST", "/auth/register", Ok({{"account", {{"id", "acc-1"}}}}));
  ScriptCustomerLogin();
  Start(controller->authenticate(" ana ", "pw ", GetParam().email));

  const auto register_ = api->CallsTo("POST", "/auth/register");
  ASSERT_EQ(register_.size(), 1u);
  EXPECT_EQ(register_[0].body, GetParam().body);
  EXPECT_EQ(register_[0].bearer, std::nullopt);
  const auto login = api->CallsTo("POST", "/auth/login");
  ASSERT_EQ(login.size(), 1u);
  // The login repeats the cleaned-up name and the untouched password: " ana " becomes "ana", while
  // "pw " keeps its space.
  EXPECT_EQ(login[0].body, Json({{"username", "ana"}, {"password", "pw "}}));
  EXPECT_FALSE(controller->registrationMode());
  EXPECT_TRUE(controller->isSignedIn());
  EXPECT_EQ(controller->notice(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Email, RegistrationFormTest,
    ::testing::Values(
        RegistrationCase{"Blank", " \t ", Json{{"username", "ana"}, {"password", "pw "}}},
        RegistrationCase{"Empty", "", Json{{"username", "ana"}, {"password", "pw "}}},
        RegistrationCase{
            "Trimmed", " ana@example.com ",
            Json{{"username", "ana"}, {"password", "pw "}, {"email", "ana@example.com"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, RegistrationAnnouncesTheAccountThenShowsTheSignInFailure) {
  controller->toggleRegistrationMode();
  api->Next("POST", "/auth/register", Ok({{"account", {{"id", "acc-1"}}}}));
  // Holding the login makes the moment between the two requests visible, when the account exists
  // but nobody is signed in yet.
  auto login = api->Hold("POST", "/auth/login", Offline());
  Start(controller->authenticate("ana", "pw", ""));
  EXPECT_EQ(controller->notice(), text::kAccountCreated);
  EXPECT_FALSE(controller->registrationMode());
  login->Open();
  Settle();

  EXPECT_EQ(controller->notice(), text::kNetwork);
  // The form stays in sign-in mode after the failure, since the account already exists and
  // submitting again should log in, not register the same name twice.
  EXPECT_FALSE(controller->registrationMode());
  EXPECT_FALSE(controller->isSignedIn());
}

struct FailureCase {
  const char* name;
  // Runs after SetUp, so a storage failure queued here hits the sign-in and not the start-up.
  std::function<void(FakeApi&, FakeSecureStorage&)> script;
  std::string notice;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

class SignInFailureTest : public SignInTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SignInFailureTest, ShowsTheNoticeOfItsKind) {
  GetParam().script(*api, *storage);
  auto done = Start(controller->authenticate("ana", "pw", ""));

  ASSERT_TRUE(*done);
  EXPECT_EQ(controller->notice(), GetParam().notice);
  EXPECT_FALSE(controller->isSignedIn());
  // A failed attempt has to release the busy flag, because a submission made while it is set does
  // nothing.
  EXPECT_FALSE(controller->busy());
}

// The notice depends on where the chain breaks. A refused login, no network and a locked store
// each have their own text; answers of an unusable shape count as the service being down.
INSTANTIATE_TEST_SUITE_P(
    Failures, SignInFailureTest,
    ::testing::Values(
        FailureCase{
            "WrongPassword",
            [](FakeApi& api, FakeSecureStorage&) { api.Next("POST", "/auth/login", Fail(401)); },
            text::kBadCredentials},
        FailureCase{
            "NoNetwork",
            [](FakeApi& api, FakeSecureStorage&) { api.Next("POST", "/auth/login", Offline()); },
            text::kNetwork},
        FailureCase{
            "AnswerIsNotAnObject",
            [](FakeApi& api, FakeSecureStorage&) { api.Next("POST", "/auth/login", Ok("at-1")); },
            text::kServiceDown},
        FailureCase{
            "EmptyAnswer",
            [](FakeApi& api, FakeSecureStorage&) { api.Next("POST", "/auth/login", Empty()); },
            text::kServiceDown},
        FailureCase{"EmptyRefreshToken",
                    [](FakeApi& api, FakeSecureStorage&) {
                      // A usable access token does not make up for an empty refresh token: the
                      // whole answer is treated as malformed.
                      api.Next("POST", "/auth/login", Ok(SessionJson("at-1", "")));
                    },
                    text::kServiceDown},
        FailureCase{"AccountNotAnObject",
                    [](FakeApi& api, FakeSecureStorage&) {
                      api.Next("POST", "/auth/login", Ok(SessionJson("at-1", "rt-1")));
                      api.Next("GET", "/auth/me", Ok(Json::array()));
                    },
                    text::kServiceDown},
        FailureCase{"AccountOfWrongType",
                    [](FakeApi& api, FakeSecureStorage&) {
                      api.Next("POST", "/auth/login", Ok(SessionJson("at-1", "rt-1")));
                      // An object, so it passes the check that the row above fails, but its id is
                      // a number instead of a string. That ends in the generic notice, not the
                      // service one.
                      api.Next("GET", "/auth/me", Ok({{"id", 7}, {"roles", {"CUSTOMER"}}}));
                    },
                    text::kSignInGeneric},
        FailureCase{"SecureStoreLocked",
                    [](FakeApi& api, FakeSecureStorage& storage) {
                      api.Next("POST", "/auth/login", Ok(SessionJson("at-1", "rt-1")));
                      // Breaks the chain between login and account read, which is why no account
                      // answer is queued.
                      storage.FailNext("write", kRefreshTokenKey);
                    },
                    text::kSecureStore}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, RegistrationFailureUsesTheApiMessage) {
  controller->toggleRegistrationMode();
  api->Next("POST", "/auth/register", Fail(409, "DUPLICATE_USERNAME"));
  Start(controller->authenticate("ana", "pw", "ana@example.com"));

  EXPECT_EQ(controller->notice(), "Ese nombre de usuario o correo ya está en uso.");
  // The form stays in registration mode so that the customer can change the name or email and
  // submit again.
  EXPECT_TRUE(controller->registrationMode());
  EXPECT_EQ(api->Count("POST", "/auth/login"), 0u);
}

TEST_F(SignInTest, SecondSubmissionWhileBusyDoesNothing) {
  // The held login keeps the first submission in progress while the second one is made.
  auto gate = api->Hold("POST", "/auth/login", Fail(401));
  auto first = Start(controller->authenticate("ana", "pw", ""));
  ASSERT_TRUE(controller->busy());
  auto second = Start(controller->authenticate("ana", "otra", ""));

  // The second operation finishes at once, without an error and without sending its own password.
  EXPECT_TRUE(*second);
  EXPECT_EQ(api->Count("POST", "/auth/login"), 1u);
  gate->Open();
  Settle();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(controller->busy());
}

// Another customer on a computer whose device identity belongs to someone
// else: the old identity goes before the new account is bound.
TEST_F(ControllerTest, AnotherCustomerClearsThisComputersDeviceFirst) {
  StartSignedIn("ACTIVE");
  api->Next("POST", "/auth/logout", Empty());
  Start(controller->logout());
  ASSERT_EQ(controller->deviceId(), "d-1");  // kept for the same customer's return
  // Drops the records of the first session and its logout, so the journal holds only the second
  // sign-in.
  ClearRecords();

  api->Next("POST", "/auth/login", Ok(SessionJson("at-2", "rt-2")));
  // acc-2 does not match the acc-1 that the first session bound, and this mismatch is what
  // triggers the clearing.
  api->Next("GET", "/auth/me", Ok(AccountJson("acc-2")));
  Start(controller->authenticate("bea", "pw", ""));

  // The tunnel goes down before its identity is cleared, and acc-2 is written last. A failure on
  // the way leaves the old binding in place, so the mismatch is noticed again at the next sign-in.
  EXPECT_TRUE(
      InOrder(journal->entries(),
              {"GET /auth/me", "store.read bound-account", "host.disconnect", "host.clearIdentity",
               "store.remove device-id", "store.write bound-account=acc-2", "GET /access"}));
  EXPECT_EQ(controller->deviceId(), std::nullopt);
  EXPECT_EQ(controller->deviceName(), std::nullopt);
  EXPECT_EQ(controller->deviceState(), "NONE");
  // Device d-1 belongs to the previous customer and must not be tied to the new customer's
  // session.
  EXPECT_EQ(api->Count("POST", "/devices/d-1/session-binding"), 0u);
  EXPECT_TRUE(controller->isSignedIn());
}

TEST_F(ControllerTest, SameCustomerKeepsThisComputersDevice) {
  StartSignedIn("ACTIVE");
  api->Next("POST", "/auth/logout", Empty());
  Start(controller->logout());
  ClearRecords();

  api->Next("POST", "/auth/login", Ok(SessionJson("at-2", "rt-2")));
  // The same id as the stored binding, so the device identity is left alone.
  api->Next("GET", "/auth/me", Ok(AccountJson("acc-1")));
  Start(controller->authenticate("ana", "pw", ""));

  EXPECT_EQ(host->Count("clearIdentity"), 0u);
  EXPECT_EQ(storage->items[kDeviceIdKey], "d-1");
  // The kept device needs one session-binding request, because the new login created a new
  // session.
  EXPECT_EQ(api->Count("POST", "/devices/d-1/session-binding"), 1u);
  EXPECT_EQ(controller->deviceState(), "ACTIVE");
}

TEST_F(ControllerTest, FailingToClearTheOldIdentityFailsTheSignIn) {
  // Seeds another customer's binding and device but no refresh token, so start-up ends signed out
  // and the sign-in below is the first to meet the mismatch.
  storage->items[kBoundAccountKey] = "acc-old";
  storage->items[kDeviceIdKey] = "d-9";
  Build();
  Start(controller->initialize());
  api->Next("POST", "/auth/login", Ok(SessionJson("at-1", "rt-1")));
  api->Next("GET", "/auth/me", Ok(AccountJson("acc-1")));
  host->Next("clearIdentity", HostError("clear_failed", "No se pudo borrar la identidad."));
  Start(controller->authenticate("ana", "pw", ""));

  EXPECT_EQ(controller->notice(), text::kSecureStore);
  EXPECT_FALSE(controller->isSignedIn());
  // Both old entries survive, so a retry finds the mismatch again. Writing acc-1 here would pair
  // the new customer with an identity that was not cleared.
  EXPECT_EQ(storage->items[kBoundAccountKey], "acc-old");
  EXPECT_EQ(storage->items[kDeviceIdKey], "d-9");
}

TEST_F(ControllerTest, LogoutEndsSessionButKeepsDeviceAndBinding) {
  StartSignedIn("ACTIVE");
  // Signing out does not depend on the server: without an answer the session still ends, and no
  // notice is shown.
  api->Next("POST", "/auth/logout", Offline());
  auto done = Start(controller->logout());

  ASSERT_TRUE(*done);
  // The token is read first because the logout request needs it, and the tunnel is taken down
  // before that request. Unlike the refused account above, the token is removed after the request.
  EXPECT_TRUE(InOrder(journal->entries(), {"store.read refresh-token", "host.disconnect",
                                           "POST /auth/logout", "store.remove refresh-token"}));
  const auto logout = api->CallsTo("POST", "/auth/logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].body, Json({{"refreshToken", "rt-1"}}));
  EXPECT_EQ(logout[0].bearer, std::nullopt);
  EXPECT_FALSE(controller->isSignedIn());
  EXPECT_FALSE(controller->hasVpnAccess());
  EXPECT_EQ(controller->notice(), std::nullopt);
  EXPECT_EQ(storage->items[kDeviceIdKey], "d-1");
  EXPECT_EQ(storage->items[kBoundAccountKey], "acc-1");
  EXPECT_THAT(storage->items, Not(Contains(Key(kRefreshTokenKey))));
  // Signed out, nothing polls any more.
  ClearRecords();
  clock.Advance(10min);
  EXPECT_THAT(journal->entries(), IsEmpty());
}

// The one operation that can fail: signing out when the secure store cannot
// be read.
TEST_F(ControllerTest, LogoutFailsToTheCallerWhenTheStoreCannotBeRead) {
  StartSignedIn("ACTIVE");
  storage->FailNext("read", kRefreshTokenKey);
  auto done = Start(controller->logout());

  // True means that the operation has ended, not that it succeeded; the exception it ended with is
  // collected in failures.
  ASSERT_TRUE(*done);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THROW(std::rethrow_exception(failures[0]), PlatformException);
  failures.clear();
  // The exception leaves logout, yet the busy flag has to be released, or later actions would be
  // blocked.
  EXPECT_FALSE(controller->busy());
}

}  // namespace
}  // namespace tarnivex::client::ctltest
