// The home page over the controller's states: what the tunnel card says and
// offers, which cards and notices show, the greeting, the header's
// actions, the layout's margins, and that updates change the page in place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "home_test_support.h"

namespace tarnivex::client {
namespace {

using ::testing::ElementsAre;

using State = VpnConnectionState;

// Puts the home page through controller states and compares its texts, icons, colours,
// sensitivity, visibility and positions with fixed expectations. Each test writes the controller's
// fields, lets the page read them through Show or, once it is built, through Notify, and then
// inspects the widgets. The table pairs such inputs with the expected tunnel card, and a single
// page goes through all of its rows, so a look left over from the previous row also fails. The
// later tests keep references to widgets across updates to show that the page changes in place.
struct PageCase {
  const char* name;
  State state;
  // A pending action wins over the state for the texts and the button: connected with a pending
  // disconnect reads "Desconectando…", not "Conectado".
  std::optional<VpnTransition> pending;
  bool device;
  bool access;
  // Independent of access: with another VPN active the account has access, yet a start is not
  // possible and the button is disabled.
  bool canStart;
  bool busy;
  // What shows.
  const char* title;
  const char* description;
  const char* button;
  const char* icon;  // kProgressIcon, the bolt, or a symbolic icon
  // False while a transition shows, while the controller is busy, or when canStart is false.
  bool enabled;
  // Follows the state and not the pending action: still filled while disconnecting from connected,
  // not yet filled for a pending connect.
  bool shieldFilled;
  // Unlike the filled shield, the accent also covers connecting: a pending connect has the accent
  // with an unfilled shield.
  bool accent;  // highlight in accent, else in outline
  // Shows only when device and access are both missing; having either one hides it.
  bool hint;
};

constexpr const char* kBolt = home_ui::kBoltIcon;
constexpr const char* kStop = "media-playback-stop-symbolic";

// Some rows differ in one input on purpose. The second and third reach the same look from the
// connecting state and from a pending connect; the last repeats the first with busy set, which
// disables the button and leaves every text alone.
const PageCase kPageCases[] = {
    {"disconnected with a device", State::disconnected, std::nullopt, true, true, true, false,
     "Listo para conectar", "Tu tráfico seguirá usando la conexión normal hasta que conectes.",
     "Conectar", kBolt, true, false, false, false},
    {"connecting without a pending action", State::connecting, std::nullopt, true, true, true,
     false, "Conectando…", "Preparando el dispositivo y estableciendo el túnel.", "Conectando…",
     kProgressIcon, false, false, true, false},
    {"a pending connect while disconnected", State::disconnected, VpnTransition::connecting, true,
     true, true, false, "Conectando…", "Preparando el dispositivo y estableciendo el túnel.",
     "Conectando…", kProgressIcon, false, false, true, false},
    {"connected", State::connected, std::nullopt, true, true, true, false, "Conectado",
     "El túnel está activo en este dispositivo.", "Desconectar", kStop, true, true, true, false},
    {"a pending disconnect while connected", State::connected, VpnTransition::disconnecting, true,
     true, true, false, "Desconectando…", "Cerrando el túnel y restaurando tu conexión normal.",
     "Desconectando…", kProgressIcon, false, true, true, false},
    {"another VPN, with a device", State::busy, std::nullopt, true, true, false, false,
     "Hay otra VPN activa", "Desconéctala antes de iniciar este entorno.", "Conectar", kBolt, false,
     false, false, false},
    {"another VPN, without a device", State::busy, std::nullopt, false, true, false, false,
     "Hay otra VPN activa", "Desconéctala antes de iniciar este entorno.", "Conectar y registrar",
     kBolt, false, false, false, false},
    {"an interrupted connection", State::error, std::nullopt, true, true, true, false,
     "Conexión interrumpida", "Comprueba tu red e inténtalo de nuevo.", "Conectar", kBolt, true,
     false, false, false},
    {"no device and no access", State::disconnected, std::nullopt, false, false, false, false,
     "Sin configurar", "Al conectar, este equipo se registrará si tu cuenta tiene acceso.",
     "Conectar y registrar", kBolt, false, false, false, true},
    {"access but no device", State::noProfile, std::nullopt, false, true, true, false,
     "Sin configurar", "Al conectar, este equipo se registrará si tu cuenta tiene acceso.",
     "Conectar y registrar", kBolt, true, false, false, false},
    {"the controller busy", State::disconnected, std::nullopt, true, true, true, true,
     "Listo para conectar", "Tu tráfico seguirá usando la conexión normal hasta que conectes.",
     "Conectar", kBolt, false, false, false, false},
};

class HomePageTest : public testing::HomeTest {};

TEST_F(HomePageTest, TunnelCardAndCardsFollowTheControllerState) {
  // Built once, before the loop; each row then reaches it through Notify alone.
  CustomerHomeScreen& page = Show();
  const BrandPalette& palette = BrandPalette::dark();
  for (const PageCase& c : kPageCases) {
    SCOPED_TRACE(c.name);
    controller_.vpnStateState = c.state;
    controller_.pendingVpnActionState = c.pending;
    controller_.deviceIdState = c.device ? std::optional<std::string>("d-1") : std::nullopt;
    controller_.deviceStateState = c.device ? "ACTIVE" : "NONE";
    controller_.hasVpnAccessState = c.access;
    controller_.canStartVpnActionState = c.canStart;
    controller_.busyState = c.busy;
    Notify();

    _TunnelCard& card = page.tunnelCard();
    EXPECT_EQ(card.title().get_text(), c.title);
    EXPECT_EQ(card.description().get_text(), c.description);
    EXPECT_EQ(card.mainButton().text(), c.button);
    // Compares characters, not pointers. This value marks that the progress indicator takes the
    // icon's place, so no icon name is checked for it.
    const bool progress = std::string_view(c.icon) == kProgressIcon;
    EXPECT_EQ(card.progress().get_visible(), progress);
    EXPECT_EQ(card.buttonIcon().get_visible(), !progress);
    if (!progress) {
      EXPECT_EQ(card.buttonIcon().name(), c.icon);
    }
    EXPECT_EQ(card.mainButton().is_sensitive(), c.enabled);
    EXPECT_EQ(card.shield().name(),
              c.shieldFilled ? "security-high-symbolic" : "security-low-symbolic");
    // The highlight is compared with the dark palette because the page is expected to be in the
    // dark theme here.
    EXPECT_EQ(card.highlight(), c.accent ? palette.accent : palette.outline);
    EXPECT_EQ(card.hint().get_visible(), c.hint);
    if (c.hint) {
      EXPECT_EQ(card.hint().get_text(), "Necesitas acceso habilitado para registrar este equipo.");
    }
    // The cards below: the access card always, the device card with a
    // device, nothing else in these states.
    EXPECT_TRUE(page.accessCard().get_visible());
    EXPECT_EQ(page.deviceCard().get_visible(), c.device);
    EXPECT_FALSE(page.replacementCard().get_visible());
    EXPECT_FALSE(page.notice().get_visible());
    // Refresh and logout depend on busy alone: they stay enabled while the tunnel is connecting or
    // disconnecting.
    EXPECT_EQ(page.header().refreshButton().is_sensitive(), !c.busy);
    EXPECT_EQ(page.header().logoutButton().is_sensitive(), !c.busy);
    // Settings must stay reachable even in the row where the controller is busy.
    EXPECT_TRUE(page.header().settingsButton().is_sensitive());
  }
}

TEST_F(HomePageTest, NoticeAndReplacementCardShowOnlyWhileTheControllerHasThem) {
  CustomerHomeScreen& page = Show();
  // A notice from the API, shown as it is, markup and all.
  controller_.noticeState = "<b>No</b> se pudo & revocar";
  controller_.candidates = {testing::MakeDevice("d-1", "Portátil", "ACTIVE")};
  Notify();
  ASSERT_TRUE(page.notice().get_visible());
  EXPECT_EQ(page.notice().message().get_text(), "<b>No</b> se pudo & revocar");
  // Were markup on, Pango would take the tags as formatting and reject the bare "&", so text from
  // outside must go in as plain text.
  EXPECT_FALSE(page.notice().message().get_use_markup());
  EXPECT_TRUE(page.replacementCard().get_visible());

  // Clearing the data must hide both widgets, not merely leave them empty.
  controller_.noticeState.reset();
  controller_.candidates.clear();
  Notify();
  EXPECT_FALSE(page.notice().get_visible());
  EXPECT_FALSE(page.replacementCard().get_visible());
}

TEST_F(HomePageTest, GreetsTheAccountByNameOrAsCustomer) {
  // An account name is shown literally too, so this one carries tags that would turn italic if
  // read as markup.
  controller_.SignIn("<i>Ana</i>");
  CustomerHomeScreen& page = Show();
  EXPECT_EQ(page.greeting().get_text(), "Hola, <i>Ana</i>");
  EXPECT_FALSE(page.greeting().get_use_markup());
  // With no account the greeting falls back to "cliente", and the page on show must follow without
  // being built again.
  controller_.accountState.reset();
  Notify();
  EXPECT_EQ(page.greeting().get_text(), "Hola, cliente");
  EXPECT_EQ(page.subtitle().get_text(), "Tu acceso y la conexión de este dispositivo.");
}

TEST_F(HomePageTest, ButtonsStartTheirOperations) {
  // Device, access and canStart together make the main button sensitive; a click on an insensitive
  // one would start nothing.
  controller_.deviceIdState = "d-1";
  controller_.deviceStateState = "ACTIVE";
  controller_.hasVpnAccessState = true;
  controller_.canStartVpnActionState = true;
  CustomerHomeScreen& page = Show();
  Click(page.header().settingsButton());
  // Settings goes to a counter in the fixture and not to the controller, so it must be absent from
  // the calls below.
  EXPECT_EQ(settingsOpened_, 1);
  Click(page.header().refreshButton());
  Click(page.tunnelCard().mainButton());
  Click(page.header().logoutButton());
  // ElementsAre matches the whole list in order, so a doubled call or an extra one fails as well.
  EXPECT_THAT(controller_.calls, ElementsAre("refreshAccountState", "toggleVpn", "logout"));
}

TEST_F(HomePageTest, UpdatesKeepTheWidgetsAndTheFocus) {
  controller_.deviceIdState = "d-1";
  controller_.deviceStateState = "ACTIVE";
  controller_.hasVpnAccessState = true;
  controller_.canStartVpnActionState = true;
  controller_.candidates = {testing::MakeDevice("d-2", "Móvil", "ACTIVE")};
  CustomerHomeScreen& page = Show();
  // Held by reference so that its address can be compared after the update: an equal label on a
  // new button would not be enough.
  home_ui::ActionButton& main = page.tunnelCard().mainButton();
  main.grab_focus();
  // Building the page already counts as a build of the rows, so later counts are compared with
  // this one and not with zero.
  const int builds = page.replacementCard().rowBuilds();
  const _CandidateRow* row = page.replacementCard().rows().at(0).get();

  controller_.vpnStateState = State::connected;
  controller_.noticeState = "Hola";
  Notify();
  EXPECT_EQ(&page.tunnelCard().mainButton(), &main);
  // Had the update replaced the button, the keyboard user would have lost the focus.
  EXPECT_EQ(Focused(), &main);
  EXPECT_EQ(main.text(), "Desconectar");
  // Same candidates: the rows stay; a changed one rebuilds them.
  EXPECT_EQ(page.replacementCard().rowBuilds(), builds);
  EXPECT_EQ(page.replacementCard().rows().at(0).get(), row);
  // Id and name are unchanged; the state alone must be enough to rebuild, and exactly once. The
  // row pointer taken above is not used after this.
  controller_.candidates = {testing::MakeDevice("d-2", "Móvil", "REVOKING")};
  Notify();
  EXPECT_EQ(page.replacementCard().rowBuilds(), builds + 1);
}

TEST_F(HomePageTest, ATurnOfThemeRepaintsAndRestylesInPlace) {
  CustomerHomeScreen& page = Show(ThemeMode::dark);
  _TunnelCard& card = page.tunnelCard();
  auto colours = [&](const BrandPalette& palette) {
    // Half-way down the left edge, the sample falls on the straight part of the border, away from
    // the corners.
    auto surface = Render(card);
    // The painted border, and the title's own style rule.
    EXPECT_EQ(testing::pixelAt(surface, 0, surface->get_height() / 2), palette.outline.toArgb());
    // Smoothed glyph edges blend with the background, so only some of the text has the exact
    // colour; a minimum is checked instead of a fixed count.
    EXPECT_GT(testing::countPixels(Render(card.title()), palette.textPrimary.toArgb()), 20);
  };
  colours(BrandPalette::dark());
  theme_->SetMode(ThemeMode::light);
  // During the transition the colours can match neither palette, so the check waits for its end
  // and then for new frames to be drawn.
  ASSERT_TRUE(testing::RunUntil([&] { return !theme_->transitioning(); }));
  NextFrames();
  colours(BrandPalette::light());
}

TEST_F(HomePageTest, ListMarginsAndGaps) {
  CustomerHomeScreen& page = Show(ThemeMode::dark, 1200);
  // Measured within the list, so the vertical gaps do not depend on the scroll position.
  auto top = [&](Gtk::Widget& widget) {
    int x = 0;
    int y = 0;
    widget.translate_coordinates(page.list(), 0, 0, x, y);
    return y;
  };
  // Measured from the scroller instead, so that the list's own side margin is included.
  auto left = [&](Gtk::Widget& widget) {
    int x = 0;
    int y = 0;
    widget.translate_coordinates(page.scroller(), 0, 0, x, y);
    return x;
  };
  EXPECT_EQ(left(page.list()), 20);
  // 20 on each side makes the 40 taken off the window's width.
  EXPECT_EQ(page.list().get_allocated_width(), testing::HomeTest::kWidth - 40);
  int x = 0;
  int y = 0;
  page.list().translate_coordinates(page.scroller(), 0, 0, x, y);
  EXPECT_EQ(y, 14);
  EXPECT_EQ(page.banner().get_allocated_height(), 190);
  // The header's height is read from the widget, so only the gaps are fixed: with a header of 60
  // the banner starts at 64 and the greeting at 64 + 190 + 10 = 264.
  EXPECT_EQ(top(page.banner()), page.header().get_allocated_height() + 4);
  EXPECT_EQ(top(page.greeting()), top(page.banner()) + 190 + 10);
  EXPECT_EQ(top(page.tunnelCard()),
            top(page.subtitle()) + page.subtitle().get_allocated_height() + 22);
  // No notice: the access card follows the tunnel card after 16, the
  // privacy note follows it after 16 + 18.
  EXPECT_EQ(top(page.accessCard()),
            top(page.tunnelCard()) + page.tunnelCard().get_allocated_height() + 16);
  // The note adds 18 of its own to the 16 between cards, so it starts 34 below the access card.
  EXPECT_EQ(top(page.privacyNote()),
            top(page.accessCard()) + page.accessCard().get_allocated_height() + 16 + 18);
}

}  // namespace
}  // namespace tarnivex::client
