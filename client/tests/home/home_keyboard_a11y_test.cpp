// The home page from the keyboard and for assistive technology: the Tab
// order through the header, the main button and the cards' buttons; focus
// kept inside an open dialog; the focus looks drawn for the keyboard only;
// and the names and roles of every button and image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "home_test_support.h"

namespace tarnivex::client {
namespace {

using ::testing::ElementsAre;

// Drives the home page with key presses and focus changes, then checks where the focus lands, how
// it is painted and what the accessibility tree reports. SetUp fills the controller before a test
// calls Show, so the page is built with its header, tunnel, access, chooser and device cards all
// offering buttons, and the tests expect the same labels from it. TabThrough turns a walk of the
// focus into a list of names to compare with literal labels. CheckNames walks the widget tree, so
// it also reaches buttons and images that the table of named cases leaves out.
class HomeKeyboardTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    // Every button the page can show at once.
    controller_.hasVpnAccessState = false;
    controller_.entitlementCheckExpiredState = true;
    controller_.deviceIdState = "d-0";
    controller_.deviceStateState = "ACTIVE";
    controller_.canRevokeState = true;
    // GTK gives no focus to an insensitive button, so the main button needs this to be a Tab stop.
    // With a device id set, its label is "Conectar" and not "Conectar y registrar".
    controller_.canStartVpnActionState = true;
    // The device being revoked shows an hourglass and adds no "Elegir" to the Tab order: three
    // candidates give two such stops. Tests that need a choose button therefore take row 1, not
    // row 0.
    controller_.candidates = {testing::MakeDevice("d-1", "Móvil", "REVOKING"),
                              testing::MakeDevice("d-2", "Tableta", "ACTIVE"),
                              testing::MakeDevice("d-3", "Portátil", "ACTIVE")};
  }

  // The accessible name of the focused widget after each Tab.
  std::vector<std::string> TabThrough(int presses, GdkModifierType state = GdkModifierType(0)) {
    std::vector<std::string> names;
    for (int i = 0; i < presses; ++i) {
      // GTK receives Shift+Tab as the keysym ISO_Left_Tab, not as Tab with a modifier. Any
      // non-zero state picks it, so pass only GDK_SHIFT_MASK here.
      PressKey(state ? GDK_KEY_ISO_Left_Tab : GDK_KEY_Tab, state);
      Gtk::Widget* focus = Focused();
      // The placeholder keeps one entry per press, so a lost focus shows up at its own position in
      // the list.
      names.push_back(focus ? AccessibleName(*focus) : "(none)");
    }
    return names;
  }
};

TEST_F(HomeKeyboardTest, TabGoesThroughHeaderMainButtonAndCards) {
  Show(ThemeMode::dark, 600);
  // Starts from no focus at all, so that the first Tab lands on the first stop of the page.
  window_->unset_focus();
  EXPECT_THAT(TabThrough(9), ElementsAre("Ajustes", "Actualizar estado", "Cerrar sesión",
                                         "Conectar", "Comprobar acceso", "Elegir", "Elegir",
                                         "Cancelar", "Revocar este dispositivo"));
  // The list scrolled the last of them into view.
  EXPECT_GT(page_->scroller().get_vadjustment()->get_value(), 0);
  // Enter presses the focused button (GTK shows it pressed for a moment
  // first).
  PressKey(GDK_KEY_Return);
  // The ninth Tab left the focus on the revoke button, whose click opens a dialog. The press is
  // delivered after a delay, hence the polling.
  EXPECT_TRUE(testing::RunUntil([&] { return host_->dialog() != nullptr; }));
}

TEST_F(HomeKeyboardTest, FocusStaysInsideAnOpenDialog) {
  Show(ThemeMode::dark, 1200);
  Click(page_->deviceCard().revokeButton());
  _ConfirmDialog* dialog = host_->dialog();
  ASSERT_NE(dialog, nullptr);
  // The dialog opens on the button that declines, so an Enter pressed at once does not confirm.
  EXPECT_EQ(Focused(), &dialog->noButton());
  // With two buttons the focus must wrap: from "Cancelar", three Tabs give "Revocar", "Cancelar",
  // "Revocar". The next walk starts from that last one and wraps backwards.
  EXPECT_THAT(TabThrough(3), ElementsAre("Revocar", "Cancelar", "Revocar"));
  EXPECT_THAT(TabThrough(2, GDK_SHIFT_MASK), ElementsAre("Cancelar", "Revocar"));
  PressKey(GDK_KEY_Right);
  EXPECT_EQ(Focused(), &dialog->noButton());
  PressKey(GDK_KEY_Escape);
  EXPECT_EQ(host_->dialog(), nullptr);
  // Opening the dialog and leaving it with Escape must start no operation on the controller.
  EXPECT_TRUE(controller_.calls.empty());
}

TEST_F(HomeKeyboardTest, FocusLooksShowForTheKeyboardOnly) {
  Show(ThemeMode::dark, 1200);
  const std::uint32_t outline = BrandPalette::dark().outline.toArgb();
  struct Case {
    const char* name;
    Gtk::Widget* widget;
  };
  const Case cases[] = {
      {"header icon button", &page_->header().settingsButton()},
      {"filled", &page_->tunnelCard().mainButton()},
      {"outlined", &page_->accessCard().checkAgainButton()},
      {"text", page_->replacementCard().rows().at(1)->chooseButton()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.widget->grab_focus();
    ASSERT_EQ(Focused(), c.widget);
    // Focus from a click shows nothing.
    window_->set_focus_visible(false);
    // A button may hold pixels of the outline colour without any focus look, so only the increase
    // over this count matters.
    const int unfocused = testing::countPixels(Render(*c.widget), outline);
    window_->set_focus_visible(true);
    auto focused = Render(*c.widget);
    const int width = focused->get_width();
    // Expects at least the top and bottom edges, each counted 12 pixels short of the full width: a
    // button 100 wide must gain 2 * 88 = 176 pixels.
    EXPECT_GE(testing::countPixels(focused, outline) - unfocused, 2 * (width - 12)) << width;
  }
  // The icon button's outline is its own square's edge.
  page_->header().settingsButton().grab_focus();
  // The last pass of the loop left focus-visible on, so this render includes the outline.
  auto square = Render(page_->header().settingsButton());
  EXPECT_EQ(testing::pixelAt(square, 0, 0), outline);
  EXPECT_EQ(testing::pixelAt(square, home_ui::IconButton::kSize - 1, 20), outline);
}

// Every button is named, never by a glyph; every image is named.
void CheckNames(Gtk::Widget& widget, int& buttons, int& images) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  const char* name = atk_object_get_name(accessible);
  const AtkRole role = atk_object_get_role(accessible);
  // Only the widget's own visible flag counts. A hidden widget is not checked itself, but its
  // children are still walked below, and a visible button inside a hidden container is checked and
  // counted.
  if (widget.get_visible() && (role == ATK_ROLE_PUSH_BUTTON || role == ATK_ROLE_IMAGE)) {
    SCOPED_TRACE(G_OBJECT_TYPE_NAME(widget.gobj()));
    // ASSERT returns from this call only: the children of a nameless widget are skipped, while its
    // siblings are still visited. It also requires a void function, which is why the counts come
    // back through references.
    ASSERT_NE(name, nullptr);
    EXPECT_STRNE(name, "");
    for (const char* p = name; *p; p = g_utf8_next_char(p)) {
      // U+E000 to U+F8FF is Unicode's private use area, where icon fonts keep their glyphs; a
      // screen reader has nothing to say for such a character.
      const gunichar c = g_utf8_get_char(p);
      EXPECT_FALSE(c >= 0xE000 && c <= 0xF8FF) << name;
    }
    (role == ATK_ROLE_PUSH_BUTTON ? buttons : images) += 1;
  }
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    // The C callback takes a lambda without captures, so both counters travel through its data
    // pointer. The pair can live on the stack because gtk_container_forall finishes before it
    // returns.
    std::pair<int*, int*> counts{&buttons, &images};
    // Unlike gtk_container_foreach, forall also visits the internal children of composite widgets.
    gtk_container_forall(
        container->gobj(),
        [](GtkWidget* child, gpointer data) {
          auto* counts = static_cast<std::pair<int*, int*>*>(data);
          CheckNames(*Glib::wrap(child), *counts->first, *counts->second);
        },
        &counts);
  }
}

TEST_F(HomeKeyboardTest, NamesAndRolesOverThePageAndTheDialogs) {
  Show(ThemeMode::dark, 1200);
  struct Case {
    Gtk::Widget* widget;
    const char* name;
    AtkRole role;
  };
  _TunnelCard& tunnel = page_->tunnelCard();
  // The expected names depend on SetUp's state: no access gives "Sin acceso VPN activo", and the
  // hourglass exists for row 0 because that device is being revoked.
  const Case cases[] = {
      {&page_->header().settingsButton(), "Ajustes", ATK_ROLE_PUSH_BUTTON},
      {&page_->header().refreshButton(), "Actualizar estado", ATK_ROLE_PUSH_BUTTON},
      {&page_->header().logoutButton(), "Cerrar sesión", ATK_ROLE_PUSH_BUTTON},
      {&tunnel.mainButton(), "Conectar", ATK_ROLE_PUSH_BUTTON},
      {&tunnel.shield(), "Túnel inactivo", ATK_ROLE_IMAGE},
      {&tunnel.routeStrip().device().icon(), "Tu equipo", ATK_ROLE_IMAGE},
      {&tunnel.routeStrip().service().icon(), "Servidor de Tarnivex", ATK_ROLE_IMAGE},
      {&page_->accessCard().tile().icon(), "Sin acceso VPN activo", ATK_ROLE_IMAGE},
      {&page_->accessCard().checkAgainButton(), "Comprobar acceso", ATK_ROLE_PUSH_BUTTON},
      {page_->replacementCard().rows().at(0)->hourglass(), "Retirada en curso", ATK_ROLE_IMAGE},
      {page_->replacementCard().rows().at(1)->chooseButton(), "Elegir", ATK_ROLE_PUSH_BUTTON},
      {&page_->replacementCard().cancelButton(), "Cancelar", ATK_ROLE_PUSH_BUTTON},
      {&page_->deviceCard().status().icon(), "Dispositivo activo", ATK_ROLE_IMAGE},
      {&page_->deviceCard().revokeButton(), "Revocar este dispositivo", ATK_ROLE_PUSH_BUTTON},
      {&page_->privacyNote().icon(), "Privacidad", ATK_ROLE_IMAGE},
      {&page_->pullToRefresh().indicator(), "Actualizando", ATK_ROLE_PROGRESS_BAR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.widget, nullptr);
    EXPECT_STREQ(AccessibleName(*c.widget), c.name);
    EXPECT_EQ(AccessibleRole(*c.widget), c.role);
  }
  int buttons = 0;
  int images = 0;
  CheckNames(*page_, buttons, images);
  // Nine buttons are the nine Tab stops of the first test, including the second "Elegir" that the
  // table omits. The table lists seven images, so at least two more must be found and named by the
  // walk.
  EXPECT_GE(buttons, 9);
  EXPECT_GE(images, 9);

  // Both dialogs: a dialog named by its title, its buttons by their labels.
  struct DialogCase {
    Gtk::Button* opener;
    const char* title;
    const char* yes;
  };
  for (const DialogCase& d :
       {DialogCase{page_->replacementCard().rows().at(1)->chooseButton(), "Retirar dispositivo",
                   "Retirar y conectar"},
        DialogCase{&page_->deviceCard().revokeButton(), "Revocar dispositivo", "Revocar"}}) {
    SCOPED_TRACE(d.title);
    Click(*d.opener);
    _ConfirmDialog* dialog = host_->dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(AccessibleRole(*dialog), ATK_ROLE_DIALOG);
    EXPECT_STREQ(AccessibleName(*dialog), d.title);
    EXPECT_STREQ(AccessibleName(dialog->noButton()), "Cancelar");
    EXPECT_STREQ(AccessibleName(dialog->yesButton()), d.yes);
    int dialogButtons = 0;
    int dialogImages = 0;
    CheckNames(*dialog, dialogButtons, dialogImages);
    // Exact here, unlike on the page: a dialog has its two answers and no further button.
    EXPECT_EQ(dialogButtons, 2);
    // Declining closes this dialog without confirming, so the next pass can open its own.
    Click(dialog->noButton());
  }
}

}  // namespace
}  // namespace tarnivex::client
