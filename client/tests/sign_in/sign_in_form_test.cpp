// The form's validators and submission: what is refused (and then never
// sent), an error that goes once its field is corrected, what is sent
// exactly as typed, the password emptied after every
// submission that passed, and a submission whose page goes away while the
// controller is still working.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "app/root_screen.h"
#include "sign_in_fixture.h"

namespace tarnivex::client {
namespace {

using ::testing::ElementsAre;

// Checks the sign-in form by putting text into its fields, submitting, and reading three things
// back: the errors shown, the calls the controller recorded and what is left in the password
// field. The fixture's Show puts a page over the scripted controller, SetMode switches between
// sign-in and creation, and a main button click or the password entry's activation submits. Tests
// that care about timing hold "authenticate" behind a gate before submitting, look at the page
// while the call runs, then open the gate and run the pending work. The last test builds the root
// page itself, since there the root has to destroy the page.
constexpr const char* kUsernameMessage = "Usa entre 3 y 32 letras, números o guion bajo.";
constexpr const char* kEmailMessage = "Escribe un correo válido o deja el campo vacío.";
constexpr const char* kNewPasswordMessage = "Usa una contraseña de 12 a 128 caracteres.";
constexpr const char* kPasswordMessage = "Escribe tu contraseña.";

// A character beyond the basic plane: two UTF-16 units.
const std::string kGrin = "\U0001F600";

// The character comes first here and the count second, the reverse of the string constructor.
// Swapped arguments would still compile: Repeat(33, 'a') would give 97 copies of character 33.
std::string Repeat(char c, std::size_t count) {
  return std::string(count, c);
}

// One submission and its outcome. The three messages also decide whether anything is sent: with
// all of them null the form has to pass, and a single non-null one means it has to be refused.
struct FormCase {
  const char* what;
  bool creating;
  std::string username;
  std::string email;
  std::string password;
  const char* usernameMessage;  // null: none
  const char* emailMessage;
  const char* passwordMessage;
};

class SignInFormTest : public testing::SignInPageTest {};

// All rows run on one page, so an error left by one row has to be gone by the time a later row
// expects none in that field.
TEST_F(SignInFormTest, ValidatorsRefuseOrSendAsTyped) {
  // At 13 units it clears the 12 minimum, so the e-mail rows can fail only on the e-mail.
  const std::string good = "correct horse";  // 13, spaces count
  // The sign-in rows use "pw", or a single space, because that mode refuses only an empty
  // password; the 12 to 128 limits apply in creation. Each limit is tried on both sides: 11 and
  // 12, 128 and 129.
  const FormCase cases[] = {
      {"two letters", false, "ab", "", "pw", kUsernameMessage, nullptr, nullptr},
      {"hyphen", false, "ana-b", "", "pw", kUsernameMessage, nullptr, nullptr},
      {"inner space", false, "ana b", "", "pw", kUsernameMessage, nullptr, nullptr},
      {"33 characters", false, Repeat('a', 33), "", "pw", kUsernameMessage, nullptr, nullptr},
      {"non-ASCII letter", false, "añá", "", "pw", kUsernameMessage, nullptr, nullptr},
      {"padded with spaces", false, "  ana_1  ", "", "pw", nullptr, nullptr, nullptr},
      {"padded with Unicode spaces", false, "\u2003ana_1\u00A0", "", " ", nullptr, nullptr,
       nullptr},
      {"empty sign-in password", false, "ana", "", "", nullptr, nullptr, kPasswordMessage},
      {"every field wrong", true, "a", "a@b", "short", kUsernameMessage, kEmailMessage,
       kNewPasswordMessage},
      {"empty e-mail", true, "ana", "", good, nullptr, nullptr, nullptr},
      {"blank e-mail", true, "ana", " \u3000 ", good, nullptr, nullptr, nullptr},
      {"no dot after the at sign", true, "ana", "ana@example", good, nullptr, kEmailMessage,
       nullptr},
      {"dot right after the at sign", true, "ana", "ana@.com", good, nullptr, kEmailMessage,
       nullptr},
      {"two at signs", true, "ana", "a@b@c.d", good, nullptr, kEmailMessage, nullptr},
      {"inner space in e-mail", true, "ana", "a na@b.co", good, nullptr, kEmailMessage, nullptr},
      {"valid e-mail, padded", true, "ana", " ana@example.com ", good, nullptr, nullptr, nullptr},
      {"empty new password", true, "ana", "", "", nullptr, nullptr, kNewPasswordMessage},
      {"11 units", true, "ana", "", Repeat('a', 11), nullptr, nullptr, kNewPasswordMessage},
      {"12 units", true, "ana", "", Repeat('a', 12), nullptr, nullptr, nullptr},
      // 11 characters, 12 units.
      {"12 units with a wide character", true, "ana", "", Repeat('a', 10) + kGrin, nullptr, nullptr,
       nullptr},
      {"128 units", true, "ana", "", Repeat('a', 128), nullptr, nullptr, nullptr},
      // 128 characters, 129 units.
      {"129 units with a wide character", true, "ana", "", Repeat('a', 127) + kGrin, nullptr,
       nullptr, kNewPasswordMessage},
      {"129 units", true, "ana", "", Repeat('a', 129), nullptr, nullptr, kNewPasswordMessage},
  };
  SignInScreen& page = Show();
  for (const FormCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The mode is set before the texts, as it decides which rules the submission meets. The calls
    // are cleared after it, so that only this row's submission can be in the list.
    SetMode(c.creating);
    controller_.calls.clear();
    page.usernameField().entry().set_text(c.username);
    page.emailField().entry().set_text(c.email);
    page.passwordField().entry().set_text(c.password);
    Click(page.mainButton());

    // The stored error and the label are checked separately: a field could hold the right message
    // and still not show it, or keep showing an old one.
    auto expectMessage = [](PixelField& field, const char* message) {
      if (message) {
        EXPECT_EQ(field.error(), message);
        EXPECT_TRUE(field.errorLabel().get_visible());
        EXPECT_EQ(field.errorLabel().get_text(), message);
      } else {
        EXPECT_EQ(field.error(), std::nullopt);
        EXPECT_FALSE(field.errorLabel().get_visible());
      }
    };
    expectMessage(page.usernameField(), c.usernameMessage);
    expectMessage(page.emailField(), c.emailMessage);
    expectMessage(page.passwordField(), c.passwordMessage);
    const bool passes = !c.usernameMessage && !c.emailMessage && !c.passwordMessage;
    if (passes) {
      // The call must be the only one and carry the texts untrimmed, although padding is ignored
      // when validating: "  ana_1  " with "pw" is recorded as "authenticate   ana_1  |pw|".
      EXPECT_THAT(controller_.calls,
                  ElementsAre("authenticate " + c.username + "|" + c.password + "|" + c.email));
      EXPECT_EQ(Text(page.passwordField()), "");
    } else {
      EXPECT_TRUE(controller_.calls.empty());
      // A refused submission leaves the password in place, to be corrected rather than typed
      // again.
      EXPECT_EQ(Text(page.passwordField()), c.password);
    }
  }
}

// The text has no at sign, so creation mode would refuse it. It survives the switch back to
// sign-in, where it must neither block the submission nor be dropped from the call.
TEST_F(SignInFormTest, HiddenEmailIsNotValidatedButSentAsTyped) {
  SignInScreen& page = Show();
  SetMode(true);
  page.emailField().entry().set_text("not an address");
  SetMode(false);
  page.usernameField().entry().set_text("ana");
  page.passwordField().entry().set_text("pw");
  Click(page.mainButton());
  EXPECT_EQ(page.emailField().error(), std::nullopt);
  EXPECT_THAT(controller_.calls, ElementsAre("authenticate ana|pw|not an address"));
}

TEST_F(SignInFormTest, FieldErrorsFollowTheTextOnceShownAndGoWhenItIsRight) {
  SignInScreen& page = Show();
  SetMode(true);
  page.usernameField().entry().set_text("a");
  page.emailField().entry().set_text("a@b");
  page.passwordField().entry().set_text("short");
  Click(page.mainButton());
  // Errors follow the text only after a refused submission, so the rest of the test means nothing
  // unless this one has appeared.
  ASSERT_EQ(page.usernameField().error(), kUsernameMessage);

  page.usernameField().entry().set_text("ana_1");
  page.emailField().entry().set_text("ana@example.com");
  // Eleven characters, one short of the minimum: the text changed but is still wrong, so the
  // message has to stay. The next text has 15 and clears it.
  page.passwordField().entry().set_text("still short");
  // No pending work is run between the edits and these checks, so the errors have to be updated
  // during set_text itself.
  EXPECT_EQ(page.usernameField().error(), std::nullopt);
  EXPECT_FALSE(page.usernameField().errorLabel().get_visible());
  EXPECT_EQ(page.emailField().error(), std::nullopt);
  EXPECT_EQ(page.passwordField().error(), kNewPasswordMessage);
  page.passwordField().entry().set_text("long enough now");
  EXPECT_EQ(page.passwordField().error(), std::nullopt);
  EXPECT_TRUE(controller_.calls.empty()) << "editing never submits";

  // A field without an error stays quiet while it is edited.
  page.usernameField().entry().set_text("a");
  // "a" was refused at the start of the test, but this field's error has since been cleared and
  // nothing was submitted again, so it counts as a field without an error.
  EXPECT_EQ(page.usernameField().error(), std::nullopt);
}

TEST_F(SignInFormTest, PasswordIsEmptiedOnlyOnceTheControllerIsDone) {
  SignInScreen& page = Show();
  // The gate has to be in place before the click; otherwise authenticate could finish inside
  // Click, and the state in between could not be seen.
  auto gate = controller_.Hold("authenticate");
  page.usernameField().entry().set_text("ana");
  page.passwordField().entry().set_text("secret");
  Click(page.mainButton());
  ASSERT_EQ(controller_.running(), 1);
  EXPECT_EQ(Text(page.passwordField()), "secret");
  gate->Open();
  ASSERT_TRUE(testing::RunUntil([&] { return controller_.running() == 0; }));
  // The controller being done does not mean the page has already reacted. This runs what is still
  // queued before the field is read.
  testing::RunPending();
  EXPECT_EQ(Text(page.passwordField()), "");
}

// The done key obeys the main button's rule on configuration, not on busy.
TEST_F(SignInFormTest, DoneKeyNeedsAConfiguredEnvironmentButNotAnIdleController) {
  // In the four rows `sends` equals `configured` whatever `busy` is, which is the rule under test.
  struct Case {
    const char* what;
    bool configured;
    bool busy;
    bool sends;
  };
  for (const Case& c : {Case{"unconfigured", false, false, false},
                        Case{"unconfigured and busy", false, true, false},
                        Case{"busy", true, true, true}, Case{"idle", true, false, true}}) {
    SCOPED_TRACE(c.what);
    // The state is set before Show and not announced, so the new page has to pick it up as it is
    // built. "not a url" is what makes the environment count as unconfigured.
    controller_.environmentState =
        c.configured ? AppEnvironment::fromValues("pilot", "https://api.example.test")
                     : AppEnvironment::fromValues("pilot", "not a url");
    controller_.busyState = c.busy;
    SignInScreen& page = Show();
    controller_.calls.clear();
    page.usernameField().entry().set_text("ana");
    page.passwordField().entry().set_text("pw");
    page.passwordField().entry().activate();
    testing::RunPending();
    if (c.sends) {
      EXPECT_THAT(controller_.calls, ElementsAre("authenticate ana|pw|"));
      EXPECT_EQ(Text(page.passwordField()), "");
    } else {
      EXPECT_TRUE(controller_.calls.empty());
      EXPECT_EQ(Text(page.passwordField()), "pw");
    }
    // Show overwrites `listener_`, so the old listener has to be removed first, while its id is
    // still known.
    DestroyPage();
  }
}

// A successful sign-in: the root replaces the page (and destroys it) while
// authenticate has not returned yet; when it does, nothing of the page may
// be touched (ASan watches).
TEST_F(SignInFormTest, PageReplacedWhileAuthenticateRunsIsNeverTouched) {
  // Show is not used, because the root creates and owns its page. `page_` stays null, so
  // DestroyPage in TearDown returns at once.
  theme_ = std::make_unique<LiveTheme>(ThemeMode::dark);
  window_ = std::make_unique<Gtk::Window>();
  theme_->Attach(*window_);
  controller_.initializedState = true;
  auto root = std::make_unique<_RootScreen>(controller_, opener_, [] {});
  window_->add(*root);
  window_->show_all();
  ASSERT_TRUE(testing::RunUntil([&] { return root->get_mapped(); }));
  auto* page = dynamic_cast<SignInScreen*>(&root->page());
  ASSERT_NE(page, nullptr);

  auto gate = controller_.Hold("authenticate");
  page->usernameField().entry().set_text("ana");
  page->passwordField().entry().set_text("secret");
  page->passwordField().entry().activate();
  ASSERT_EQ(controller_.running(), 1);

  controller_.SignIn();
  controller_.Notify();
  // From here on `page` may point to a destroyed object and must not be used again; only the root
  // and the controller are.
  ASSERT_EQ(root->shownPage(), RootPage::home);
  testing::RunPending();  // the retired page is destroyed at idle

  // Lets the held authenticate return to a caller whose page is gone, the moment this test exists
  // for.
  gate->Open();
  testing::RunPending();
  EXPECT_EQ(controller_.Count("authenticate ana|secret|"), 1);
  // The root leaves the window while both still exist, and is gone before TearDown releases the
  // theme and the window.
  window_->remove();
  root.reset();
}

}  // namespace
}  // namespace tarnivex::client
