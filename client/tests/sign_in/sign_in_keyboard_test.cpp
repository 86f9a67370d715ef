// The page from the keyboard and for assistive technologies: Tab in reading
// order, Enter moving on or submitting, the focus looks (field borders, the
// icon's colour, the links' glow, the main button's shadow) probed on
// renderings, and the accessible names and roles.
#include <atk/atk.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "sign_in_fixture.h"

namespace tarnivex::client {
namespace {

using ::testing::ElementsAre;

// Drives the sign-in page with synthetic key presses and checks where the focus goes, what gets
// submitted, how focus and errors are drawn, and what assistive technologies are told. TabCycle
// collects the widgets that Tab reaches, while AlphaBelow and AlphaSum turn a rendering into one
// number, so that a glow or shadow can be compared with its look at rest. The drawing tests check
// both the style a widget reports and the pixels it paints. Baselines have to be measured before
// the focus moves, and states set by hand are undone before the next one is probed.
class SignInKeyboardTest : public testing::SignInPageTest {
 protected:
  // The widgets Tab visits from nothing focused, until it comes round.
  std::vector<Gtk::Widget*> TabCycle() {
    // Starting with no focus makes the first Tab land on the first widget in the order, whatever
    // an earlier step had focused.
    window_->unset_focus();
    std::vector<Gtk::Widget*> visited;
    // The limit is twice the six stops expected in either mode. If the focus never returned to the
    // first widget, the list would end at 12 entries and fail the comparison instead of looping
    // for ever.
    for (int i = 0; i < 12; ++i) {
      Press(GDK_KEY_Tab);
      Gtk::Widget* focus = Focused();
      if (!visited.empty() && focus == visited.front())
        break;
      visited.push_back(focus);
    }
    return visited;
  }

  // The sum of the alpha channel over the rendering of `widget` with
  // `margin` of room around it (for what it casts beyond its bounds).
  long AlphaBelow(Gtk::Widget& widget, int margin, int fromY) {
    Settle();
    const int width = widget.get_allocated_width() + 2 * margin;
    const int height = widget.get_allocated_height() + 2 * margin;
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, width, height);
    auto cr = Cairo::Context::create(surface);
    // Moves the widget in from the surface's edges, so that what it paints outside its bounds
    // lands in the margin instead of being cut off.
    cr->translate(margin, margin);
    gtk_widget_draw(widget.gobj(), cr->cobj());
    surface->flush();
    long sum = 0;
    // Rows are counted from the widget's top. With a margin of 40 and `fromY` equal to the
    // widget's height, only the 40 rows under it are summed, which leaves its shadow without the
    // widget itself.
    for (int y = margin + fromY; y < height; ++y)
      for (int x = 0; x < width; ++x)
        sum += testing::pixelAt(surface, x, y) >> 24;
    return sum;
  }

  // With no margin, only what is painted within the widget's own bounds counts.
  long AlphaSum(Gtk::Widget& widget) { return AlphaBelow(widget, 0, 0); }
};

// Both modes have six stops, but not the same ones: creation gains the e-mail entry and loses the
// recovery link.
TEST_F(SignInKeyboardTest, TabFollowsReadingOrderInBothModes) {
  SignInScreen& page = Show();
  EXPECT_THAT(TabCycle(), ElementsAre(&page.usernameField().entry(), &page.passwordField().entry(),
                                      &page.visibilityButton(), &page.recoveryLink(),
                                      &page.mainButton(), &page.modeSwitchButton()));
  SetMode(true);
  EXPECT_THAT(TabCycle(), ElementsAre(&page.usernameField().entry(), &page.emailField().entry(),
                                      &page.passwordField().entry(), &page.visibilityButton(),
                                      &page.mainButton(), &page.modeSwitchButton()));
}

TEST_F(SignInKeyboardTest, EnterMovesOnAndTheDoneKeySubmits) {
  SignInScreen& page = Show();
  for (bool creating : {false, true}) {
    SCOPED_TRACE(creating ? "creation" : "sign-in");
    SetMode(creating);
    controller_.calls.clear();
    page.usernameField().entry().set_text("ana");
    page.emailField().entry().set_text("ana@example.com");
    // Filled in again on each pass, because the submission that ends the first one empties it. Its
    // 21 characters also meet creation's minimum of 12.
    page.passwordField().entry().set_text("correct horse battery");
    page.usernameField().entry().grab_focus();
    Press(GDK_KEY_Return);
    if (creating) {
      EXPECT_EQ(Focused(), &page.emailField().entry());
      // The keypad's Enter is a different key value and has to move on just as Return does.
      Press(GDK_KEY_KP_Enter);
    }
    EXPECT_EQ(Focused(), &page.passwordField().entry());
    // Moving on submits nothing.
    EXPECT_TRUE(controller_.calls.empty());
    Press(GDK_KEY_Return);
    // The e-mail is expected in sign-in mode too, where its field is not shown: it is sent
    // whatever the mode.
    EXPECT_THAT(controller_.calls,
                ElementsAre("authenticate ana|correct horse battery|ana@example.com"));
    EXPECT_EQ(Text(page.passwordField()), "");
  }
}

TEST_F(SignInKeyboardTest, FieldBorderShowsFocusAndErrors) {
  SignInScreen& page = Show();
  const BrandPalette& palette = BrandPalette::dark();
  PixelField& field = page.usernameField();
  struct Case {
    const char* what;
    bool focused;
    bool error;
    Rgba colour;
    bool wide;
  };
  for (const Case& c : {Case{"at rest", false, false, palette.outline, false},
                        Case{"focused", true, false, palette.accent, true},
                        Case{"error", false, true, kFieldErrorColour, false},
                        Case{"focused error", true, true, kFieldErrorColour, true}}) {
    SCOPED_TRACE(c.what);
    if (c.focused)
      field.entry().grab_focus();
    else
      page.mainButton().grab_focus();
    // Sets the error directly, without the validators, so that each combination with focus can be
    // drawn whatever the text is.
    field.setError(c.error ? std::optional<std::string>("x") : std::nullopt);
    EXPECT_EQ(field.focused(), c.focused);
    EXPECT_EQ(field.border(), FieldBorderFor(palette, c.focused, c.error));
    EXPECT_EQ(field.border().borderSide().width, c.wide ? 2.0 : 1.5);

    auto surface = Render(field.decoration());
    const int middle = surface->get_width() / 2;
    const int bottom = surface->get_height() - 1;
    EXPECT_EQ(testing::pixelAt(surface, middle, 0), c.colour.toArgb());
    EXPECT_EQ(testing::pixelAt(surface, middle, bottom), c.colour.toArgb());
    EXPECT_EQ(testing::pixelAt(surface, 0, surface->get_height() / 2), c.colour.toArgb());
    // Inside the border: the field's fill. The cut corner stays empty.
    EXPECT_EQ(testing::pixelAt(surface, 8, 3), palette.surfaceMuted.toArgb());
    EXPECT_EQ(testing::pixelAt(surface, 0, 0), 0u);
    // A 2-wide border inks a second row along every edge; 1.5 leaves it to
    // half its width, so the wide one has clearly more ink.
    const int ink = testing::countPixels(surface, c.colour.toArgb());
    // For a decoration of 300 by 48 the perimeter is 696: a wide border needs more than 1183
    // pixels of the exact colour, a narrow one fewer than 1044. Multiplying before dividing
    // matters, as 17 / 10 alone would be 1 in integers.
    const int perimeter = 2 * (surface->get_width() + surface->get_height());
    if (c.wide) {
      EXPECT_GT(ink, perimeter * 17 / 10);
    } else {
      EXPECT_LT(ink, perimeter * 15 / 10);
    }
  }
}

// The three widgets are measured at rest, then after focus without its visible mark, with keyboard
// focus, under hover and finally disabled. Each step relies on the state the previous one left.
TEST_F(SignInKeyboardTest, FocusLooksShowForKeyboardFocusAndHoverOnly) {
  SignInScreen& page = Show();
  const BrandPalette& palette = BrandPalette::dark();
  PasswordVisibilityButton& eye = page.visibilityButton();
  LinkButton& link = page.recoveryLink();
  _SignInMainButton& main = page.mainButton();
  // Renders the button anew on each call, so it shows the state at that moment.
  auto iconInk = [&](const Rgba& colour) {
    return testing::countPixels(Render(eye), colour.toArgb());
  };

  // At rest.
  EXPECT_GT(iconInk(palette.textMuted), 5);
  EXPECT_EQ(iconInk(palette.accent), 0);
  EXPECT_EQ(link.glow(), LinkGlowFor(false));
  EXPECT_EQ(main.shadow(), _SignInMainButton::ShadowFor(palette, true, false));
  // Baselines for the comparisons below, taken before Tab brings the focus to the link and the
  // main button.
  const long linkAtRest = AlphaSum(link);
  const long shadowAtRest = AlphaBelow(main, 40, main.get_allocated_height());
  EXPECT_GT(shadowAtRest, 0);

  // Focused by a click (no focus shown): no change.
  window_->set_focus_visible(false);
  eye.grab_focus();
  EXPECT_EQ(iconInk(palette.accent), 0);

  // Keyboard focus, reached with Tab.
  page.passwordField().entry().grab_focus();
  // A real key press rather than grab_focus: the Tab itself has to make the focus visible again
  // after it was switched off above.
  Press(GDK_KEY_Tab);
  ASSERT_EQ(Focused(), &eye);
  ASSERT_TRUE(window_->get_focus_visible());
  EXPECT_GT(iconInk(palette.accent), 5);
  EXPECT_EQ(iconInk(palette.textMuted), 0);
  Press(GDK_KEY_Tab);
  ASSERT_EQ(Focused(), &link);
  EXPECT_EQ(link.glow(), LinkGlowFor(true));
  // Compared by ratio, 1.3 times here and 1.5 times for the shadow below, so that no exact amount
  // of ink has to be known.
  EXPECT_GT(AlphaSum(link), linkAtRest * 13 / 10);
  Press(GDK_KEY_Tab);
  ASSERT_EQ(Focused(), &main);
  EXPECT_EQ(main.shadow(), _SignInMainButton::ShadowFor(palette, true, true));
  EXPECT_EQ(main.shadow().elevation, 14);
  EXPECT_GT(AlphaBelow(main, 40, main.get_allocated_height()), shadowAtRest * 3 / 2);

  // Hover alone.
  window_->unset_focus();
  // With the focus gone, the accent can come only from the hover flag. The second argument, false,
  // adds the flag without clearing the others.
  eye.set_state_flags(Gtk::STATE_FLAG_PRELIGHT, false);
  link.set_state_flags(Gtk::STATE_FLAG_PRELIGHT, false);
  EXPECT_GT(iconInk(palette.accent), 5);
  EXPECT_EQ(link.glow(), LinkGlowFor(true));
  eye.unset_state_flags(Gtk::STATE_FLAG_PRELIGHT);
  link.unset_state_flags(Gtk::STATE_FLAG_PRELIGHT);

  // Disabled: no shadow at all.
  controller_.busyState = true;
  // Being busy disables the main button, but the page learns of it only through this notification.
  controller_.Notify();
  testing::RunPending();
  EXPECT_EQ(main.shadow().elevation, 0);
  // Exactly zero: not one pixel below the button may keep any opacity.
  EXPECT_EQ(AlphaBelow(main, 40, main.get_allocated_height()), 0);
}

TEST_F(SignInKeyboardTest, AccessibleNamesAndRoles) {
  SignInScreen& page = Show();
  struct Case {
    Gtk::Widget* widget;
    const char* name;
    AtkRole role;
  };
  // The accessible object belongs to its widget, so it is not released here. The name is compared
  // as text, and also labels a failure.
  auto check = [](const Case& c) {
    SCOPED_TRACE(c.name);
    AtkObject* accessible = gtk_widget_get_accessible(c.widget->gobj());
    EXPECT_STREQ(atk_object_get_name(accessible), c.name);
    EXPECT_EQ(atk_object_get_role(accessible), c.role);
  };
  for (const Case& c : {
           Case{&page.hero(), kLoginSceneLabel, ATK_ROLE_IMAGE},
           Case{&page.usernameField().entry(), "Nombre de usuario", ATK_ROLE_TEXT},
           Case{&page.passwordField().entry(), "Contraseña", ATK_ROLE_PASSWORD_TEXT},
           Case{&page.visibilityButton(), "Mostrar contraseña", ATK_ROLE_PUSH_BUTTON},
           Case{&page.recoveryLink(), "¿Olvidaste tu contraseña?", ATK_ROLE_PUSH_BUTTON},
           Case{&page.mainButton(), "Iniciar sesión", ATK_ROLE_PUSH_BUTTON},
           Case{&page.modeSwitchButton(), "Crear cuenta", ATK_ROLE_PUSH_BUTTON},
       })
    check(c);

  // The same widgets are read again after the change, as their names have to follow the state: the
  // main and switch buttons trade names, and the visibility button names what the next press will
  // do.
  SetMode(true);
  Click(page.visibilityButton());
  for (const Case& c : {
           Case{&page.emailField().entry(), "Correo electrónico (opcional)", ATK_ROLE_TEXT},
           Case{&page.visibilityButton(), "Ocultar contraseña", ATK_ROLE_PUSH_BUTTON},
           Case{&page.mainButton(), "Crear cuenta", ATK_ROLE_PUSH_BUTTON},
           Case{&page.modeSwitchButton(), "Iniciar sesión", ATK_ROLE_PUSH_BUTTON},
       })
    check(c);
}

}  // namespace
}  // namespace tarnivex::client
