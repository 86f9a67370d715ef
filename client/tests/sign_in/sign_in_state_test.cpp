// The page following the controller's state in place (mode, busy,
// configuration, notice), the typed texts surviving mode switches, the
// password's visibility, and the password-recovery link with every answer
// the URL opener can give, including none before the page goes.
#include <atk/atk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "sign_in_fixture.h"

namespace tarnivex::client {
namespace {

using ::testing::ElementsAre;
using Icon = _SignInMainButton::Icon;

// Drives a sign-in page from the outside and checks what its widgets show. A test writes the
// fields of controller_ directly, calls Notify(), and reads the page back; clicks go the other way
// and are checked through controller_.calls or through the addresses recorded by opener_. The page
// never gets a real answer from a server or a browser here: the test plays both parts, so a state
// change has to be made by the test before the page can show it.
class SignInStateTest : public testing::SignInPageTest {};

// One page serves all the rows in turn, so a row also proves that the state of the one before is
// gone. After "creation, busy, notice", the "unconfigured" row expects the email group and the
// notice card hidden again and the arrow back in place of the progress ring.
TEST_F(SignInStateTest, ShowsTheControllersState) {
  struct Case {
    const char* what;
    bool creating;
    bool busy;
    bool configured;
    std::optional<std::string> notice;
    // What shows.
    const char* mainLabel;
    // Busy wins over the mode: the row "creation, busy, notice" expects the progress ring, not the
    // add-person icon.
    Icon icon;
    // In these rows this is true exactly when the page is configured and not busy.
    bool mainEnabled;
    const char* question;
    const char* switchLabel;
  };
  const Case cases[] = {
      {"sign-in", false, false, true, std::nullopt, "Iniciar sesión", Icon::arrow, true,
       "¿No tienes cuenta?", "Crear cuenta"},
      {"creation", true, false, true, std::nullopt, "Crear cuenta", Icon::addPerson, true,
       "¿Ya tienes cuenta?", "Iniciar sesión"},
      {"sign-in, busy", false, true, true, std::nullopt, "Iniciar sesión", Icon::progress, false,
       "¿No tienes cuenta?", "Crear cuenta"},
      {"creation, busy, notice", true, true, true, "Cuenta creada. Inicia sesión para continuar.",
       "Crear cuenta", Icon::progress, false, "¿Ya tienes cuenta?", "Iniciar sesión"},
      {"unconfigured", false, false, false, std::nullopt, "Iniciar sesión", Icon::arrow, false,
       "¿No tienes cuenta?", "Crear cuenta"},
      {"unconfigured creation with notice", true, false, false, "<b>no markup</b>", "Crear cuenta",
       Icon::addPerson, false, "¿Ya tienes cuenta?", "Iniciar sesión"},
  };
  SignInScreen& page = Show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All four fields are set before the single Notify(), so the checks see this row as a whole
    // and not a mix with the previous one.
    controller_.registrationModeState = c.creating;
    controller_.busyState = c.busy;
    // The two addresses differ in their scheme alone, so it is ftp that has to produce the
    // configuration error.
    controller_.environmentState =
        c.configured ? AppEnvironment::fromValues("pilot", "https://api.example.test")
                     : AppEnvironment::fromValues("pilot", "ftp://api.example.test");
    controller_.noticeState = c.notice;
    controller_.Notify();
    testing::RunPending();

    _SignInMainButton& main = page.mainButton();
    EXPECT_EQ(main.labelText(), c.mainLabel);
    // The text the button reports and the text of its label widget are compared separately; a text
    // that was stored but never reached the widget fails here.
    EXPECT_EQ(main.label().get_text(), c.mainLabel);
    EXPECT_EQ(main.icon(), c.icon);
    // With one expected icon, these three checks together prove that exactly one of the icons
    // shows.
    EXPECT_EQ(main.progressRing().get_visible(), c.icon == Icon::progress);
    EXPECT_EQ(main.addPersonIcon().get_visible(), c.icon == Icon::addPerson);
    EXPECT_EQ(main.arrowIcon().get_visible(), c.icon == Icon::arrow);
    EXPECT_EQ(main.get_sensitive(), c.mainEnabled);
    EXPECT_EQ(page.modeQuestion().get_text(), c.question);
    EXPECT_EQ(page.modeSwitchButton().text(), c.switchLabel);
    // The switch follows busy alone: in the "unconfigured" row the main button is disabled while
    // this one stays enabled.
    EXPECT_EQ(page.modeSwitchButton().get_sensitive(), !c.busy);
    // The recovery link never depends on busy.
    EXPECT_TRUE(page.recoveryLink().get_sensitive());

    EXPECT_EQ(page.emailGroup().get_visible(), c.creating);
    // is_visible() also takes the parents into account, unlike get_visible(), so the link counts
    // as hidden when a container around it is.
    EXPECT_EQ(page.recoveryLink().is_visible(), !c.creating);
    EXPECT_EQ(page.usernameField().entry().get_input_purpose(), Gtk::INPUT_PURPOSE_FREE_FORM);
    EXPECT_EQ(page.emailField().entry().get_input_purpose(), Gtk::INPUT_PURPOSE_EMAIL);
    EXPECT_EQ(page.passwordField().entry().get_input_purpose(), Gtk::INPUT_PURPOSE_PASSWORD);
    // The hints are bit flags, so the mask checks this one and lets a field carry others.
    for (PixelField* field : {&page.usernameField(), &page.emailField(), &page.passwordField()})
      EXPECT_TRUE(field->entry().get_input_hints() & Gtk::INPUT_HINT_NO_SPELLCHECK);

    EXPECT_EQ(page.configurationCard().get_visible(), !c.configured);
    if (!c.configured) {
      // The error is dereferenced, which is valid only in rows whose address was rejected; hence
      // the condition around it.
      EXPECT_EQ(page.configurationCard().label().get_text(),
                *controller_.environmentState.configurationError());
    }
    EXPECT_EQ(page.noticeCard().get_visible(), c.notice.has_value());
    if (c.notice) {
      // get_text() returns a label's text without its markup. Had "<b>no markup</b>" been parsed,
      // it would read "no markup" and fail here.
      EXPECT_EQ(page.noticeCard().label().get_text(), *c.notice);
    }
  }
}

// On a short window the form may be scrolled away from the notice above
// it: a new notice comes back into sight and is read out as an alert.
TEST_F(SignInStateTest, NewNoticeIsBroughtIntoSightAndExposedAsAnAlert) {
  SignInScreen& page = Show(ThemeMode::dark, 360, 420);
  const auto adjustment = page.scroller().get_vadjustment();
  // An adjustment clamps its value to the upper bound less the page size, so asking for the upper
  // bound scrolls to the very end.
  adjustment->set_value(adjustment->get_upper());
  Settle();
  // If the form fitted the window, the notice would be in sight without any scrolling and the test
  // would prove nothing.
  ASSERT_GT(adjustment->get_value(), 0);

  controller_.noticeState = "Nombre de usuario o contraseña incorrectos.";
  controller_.Notify();
  auto inSight = [&] {
    int x = 0;
    int top = 0;
    if (!page.noticeCard().get_visible() ||
        !page.noticeCard().translate_coordinates(*page.scroller().get_child(), 0, 0, x, top))
      return false;
    // The position is compared without subtracting the scroll value, so it counts from the top of
    // the visible part. The whole card has to fit: with a page size of 420, a card 60 high at 370
    // ends at 430 and is not in sight.
    return top >= 0 &&
           top + page.noticeCard().get_allocated_height() <= adjustment->get_page_size();
  };
  // The card has to be shown, laid out and scrolled to before its position counts, so the
  // condition is awaited rather than checked once.
  EXPECT_TRUE(testing::RunUntil(inSight));
  AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(page.noticeCard().gobj()));
  EXPECT_EQ(atk_object_get_role(accessible), ATK_ROLE_ALERT);
  EXPECT_STREQ(atk_object_get_name(accessible), "Nombre de usuario o contraseña incorrectos.");
}

TEST_F(SignInStateTest, ModeSwitchAsksTheControllerAndKeepsTheTypedTexts) {
  SignInScreen& page = Show();
  page.usernameField().entry().set_text("ana");
  page.passwordField().entry().set_text("secret");
  Click(page.modeSwitchButton());
  // The click is expected only to ask. The mode itself changes when the test, in the controller's
  // place, calls SetMode.
  EXPECT_THAT(controller_.calls, ElementsAre("toggleRegistrationMode"));
  SetMode(true);
  Gtk::Entry* email = &page.emailField().entry();
  email->set_text("ana@example.com");
  SetMode(false);
  EXPECT_FALSE(page.emailGroup().get_visible());
  SetMode(true);
  // The same fields, not new ones.
  EXPECT_EQ(&page.emailField().entry(), email);
  EXPECT_EQ(Text(page.usernameField()), "ana");
  EXPECT_EQ(Text(page.emailField()), "ana@example.com");
  EXPECT_EQ(Text(page.passwordField()), "secret");
}

TEST_F(SignInStateTest, VisibilityControlShowsAndHidesThePasswordEvenWhileBusy) {
  // Set before the page is built, so the page starts out busy and no Notify() is needed.
  controller_.busyState = true;
  SignInScreen& page = Show();
  PasswordVisibilityButton& control = page.visibilityButton();
  page.passwordField().entry().set_text("secret");
  EXPECT_FALSE(page.passwordField().entry().get_visibility());
  EXPECT_EQ(control.icon(), 57743u);
  // The tooltip names what a click would do next, not the present state: it offers to show while
  // the password is hidden.
  EXPECT_EQ(control.get_tooltip_text(), "Mostrar contraseña");
  EXPECT_TRUE(control.get_sensitive());

  Click(control);
  EXPECT_TRUE(page.passwordVisible());
  EXPECT_TRUE(page.passwordField().entry().get_visibility());
  EXPECT_EQ(control.icon(), 57742u);
  EXPECT_EQ(control.get_tooltip_text(), "Ocultar contraseña");
  EXPECT_EQ(Text(page.passwordField()), "secret");

  Click(control);
  EXPECT_FALSE(page.passwordField().entry().get_visibility());
  EXPECT_EQ(control.get_tooltip_text(), "Mostrar contraseña");
}

TEST_F(SignInStateTest, RecoveryOpensThePortalAndReportsFailures) {
  using Answer = testing::RecordingUrlOpener::Answer;
  struct Case {
    const char* what;
    // The portal's address is derived from this one: scheme, host and port stay and the path is
    // replaced, with no doubled slash when the address ends in one.
    const char* apiUrl;
    Answer answer;
    std::optional<std::string> opened;  // none: nothing opened
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"opened", "https://api.example.test", Answer::opened,
       "https://api.example.test/auth/forgot-password", std::nullopt},
      {"port kept, path replaced", "https://api.example.test:8443/", Answer::opened,
       "https://api.example.test:8443/auth/forgot-password", std::nullopt},
      {"not opened", "https://api.example.test", Answer::notOpened,
       "https://api.example.test/auth/forgot-password", "No se pudo abrir el portal."},
      {"error", "https://api.example.test", Answer::error,
       "https://api.example.test/auth/forgot-password", "No se pudo abrir el portal."},
      // A failure first, then no API: the old message stays, nothing opens.
      {"no API address", "not a url", Answer::opened, std::nullopt, "No se pudo abrir el portal."},
  };
  SignInScreen& page = Show();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    controller_.environmentState = AppEnvironment::fromValues("pilot", c.apiUrl);
    controller_.Notify();
    opener_.answer = c.answer;
    // The opener records across rows, so without this the exact match below would also see earlier
    // clicks.
    opener_.opened.clear();
    Click(page.recoveryLink());
    if (c.opened) {
      EXPECT_THAT(opener_.opened, ElementsAre(*c.opened));
    } else {
      EXPECT_TRUE(opener_.opened.empty());
    }
    EXPECT_EQ(page.recoveryMessage(), c.message);
    EXPECT_EQ(page.recoveryMessageLabel().get_visible(), c.message.has_value());
    if (c.message) {
      EXPECT_EQ(page.recoveryMessageLabel().get_text(), *c.message);
    }
  }
  // A later success clears the message.
  controller_.environmentState = AppEnvironment::fromValues("pilot", "https://api.example.test");
  opener_.answer = Answer::opened;
  // The environment was changed without a Notify(), so the click has to work from the controller's
  // present address; with the last row's "not a url" the old message would have stayed.
  Click(page.recoveryLink());
  EXPECT_EQ(page.recoveryMessage(), std::nullopt);
  EXPECT_FALSE(page.recoveryMessageLabel().get_visible());
}

// The opener answers after the page went: the answer must touch nothing
// (ASan watches).
TEST_F(SignInStateTest, RecoveryAnsweredAfterThePageWentTouchesNothing) {
  using Answer = testing::RecordingUrlOpener::Answer;
  // These are the two answers that make the page write a message, and so the ones that would reach
  // for its widgets.
  for (Answer answer : {Answer::notOpened, Answer::error}) {
    SignInScreen& page = Show();
    opener_.answer = answer;
    opener_.hold = testing::Gate::Closed();
    Click(page.recoveryLink());
    ASSERT_EQ(opener_.opened.size(), 1u);
    // The answer must really be outstanding when the page goes, or the rest of the round would
    // test nothing.
    ASSERT_TRUE(opener_.hold->waiting());
    DestroyPage();
    // Destroying the page has to end the wait by itself; opening the gate afterwards then finds
    // nobody to resume.
    EXPECT_FALSE(opener_.hold->waiting());
    opener_.hold->Open();
    testing::RunPending();
    // The second round installs a gate of its own, and its size check expects a single recorded
    // address again.
    opener_.hold.reset();
    opener_.opened.clear();
  }
}

}  // namespace
}  // namespace tarnivex::client
