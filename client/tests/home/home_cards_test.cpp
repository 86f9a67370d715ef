// The access, replacement and device cards over the controller's states:
// their texts, chips and colours, which buttons they offer and when those
// are enabled, the candidates' suggestion and dates, and the operations
// their buttons start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "home_test_support.h"

namespace tarnivex::client {
namespace {

using ::testing::ElementsAre;
using Footer = _AccessCard::Footer;

// Each test puts a state into the controller, calls Notify and reads the cards' widgets. The card
// references are taken once and used across notifications, while candidate rows are fetched again
// each time.
class HomeCardsTest : public testing::HomeTest {
 protected:
  // The chip's fill, read back from its drawing.
  static std::uint32_t ChipFill(_SmallStatus& status) {
    auto surface = Render(status);
    // Samples the middle column two rows below the top edge, to meet the fill and not the text.
    return testing::pixelAt(surface, surface->get_width() / 2, 2);
  }
};

// The four flags are the input and the rest is what the card must show for them. The chip's text
// and colours are compared only for the two footers that have a chip; other rows fill them with
// blanks.
struct AccessCase {
  bool access;
  bool pending;
  bool expired;
  bool busy;
  const char* title;
  const char* description;
  Footer footer;
  const char* chip;  // for the chip footers
  std::uint32_t chipFg;
  std::uint32_t chipBg;
};

// Title and footer do not follow the same order. Access comes first for both, but with a wait and
// an expiry together the title follows the wait and the footer the expiry: false, true, true gives
// "Preparando acceso VPN" over the check-again button.
TEST_F(HomeCardsTest, AccessCardFollowsAccessAndTheEntitlementWait) {
  const char* kAccessText = "Conectar registrará este equipo después de que autorices la VPN.";
  const char* kPendingText =
      "La activación automática puede tardar un momento. Esta pantalla comprobará el estado.";
  const char* kExpiredText =
      "El servidor todavía no confirma el acceso. Comprueba el estado de nuevo.";
  const char* kNoneText = "Esta cuenta no tiene acceso VPN activo.";
  const AccessCase cases[] = {
      {true, false, false, false, "Acceso habilitado", kAccessText, Footer::note, "", 0, 0},
      // Access wins over a wait that has not been cleared yet.
      {true, true, true, false, "Acceso habilitado", kAccessText, Footer::note, "", 0, 0},
      {false, true, false, false, "Preparando acceso VPN", kPendingText, Footer::activating,
       "Activación en curso", 0xFF0A7180, 0xFFE2FAFF},
      {false, false, true, false, "Sin acceso VPN activo", kExpiredText, Footer::checkAgain, "", 0,
       0},
      {false, false, true, true, "Sin acceso VPN activo", kExpiredText, Footer::checkAgain, "", 0,
       0},
      // A new wait after an expired one: the texts of the wait, the button
      // of the expiry.
      {false, true, true, false, "Preparando acceso VPN", kPendingText, Footer::checkAgain, "", 0,
       0},
      {false, false, false, false, "Sin acceso VPN activo", kNoneText, Footer::noAccess,
       "Sin acceso activo", 0xFF9A6810, 0xFFFFF5DF},
  };
  CustomerHomeScreen& page = Show(ThemeMode::light);
  _AccessCard& card = page.accessCard();
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(std::string(c.title) + (c.pending ? " pending" : "") +
                 (c.expired ? " expired" : "") + (c.busy ? " busy" : ""));
    // All four flags are written in every round, so no case inherits anything from the one before.
    controller_.hasVpnAccessState = c.access;
    controller_.awaitingEntitlementState = c.pending;
    controller_.entitlementCheckExpiredState = c.expired;
    controller_.busyState = c.busy;
    Notify();
    EXPECT_EQ(card.title().get_text(), c.title);
    EXPECT_EQ(card.description().get_text(), c.description);
    EXPECT_EQ(card.footer(), c.footer);
    EXPECT_EQ(card.tile().icon().name(),
              c.access ? "security-high-symbolic" : home_ui::kHourglassIcon);
    EXPECT_EQ(card.tile().isActive(), c.access);
    EXPECT_EQ(card.checkAgainButton().get_visible(), c.footer == Footer::checkAgain);
    // Checked in every case, also while the button is hidden: its sensitivity depends on busy
    // alone.
    EXPECT_EQ(card.checkAgainButton().is_sensitive(), !c.busy);
    EXPECT_EQ(card.note().get_visible(), c.footer == Footer::note);
    // Only these two footers show the chip; the note and the check-again button take its place in
    // the others.
    const bool chip = c.footer == Footer::activating || c.footer == Footer::noAccess;
    ASSERT_EQ(card.status().get_visible(), chip);
    if (chip) {
      EXPECT_EQ(card.status().label().get_text(), c.chip);
      // The text colour is read from the widget, but the fill is taken from the drawn pixels, so a
      // fill that is set and never painted would fail.
      EXPECT_EQ(card.status().foreground().toArgb(), c.chipFg);
      EXPECT_EQ(ChipFill(card.status()), c.chipBg);
      EXPECT_FALSE(card.status().icon().get_visible());
    }
  }
  EXPECT_EQ(card.note().get_text(),
            "Inicia la conexión desde «Conectar». La cuenta no ocupa una plaza hasta ese momento.");

  controller_.busyState = false;
  // The last case ended with no expiry, which hides the button. The flag is set again so that
  // there is something to click.
  controller_.entitlementCheckExpiredState = true;
  Notify();
  Click(card.checkAgainButton());
  EXPECT_THAT(controller_.calls, ElementsAre("retryRegistrationEntitlement"));
}

// Dates are written in the local time zone.
class TimeZone {
 public:
  explicit TimeZone(const char* zone) {
    // getenv's pointer may stop being valid once the variable is changed, so the text is copied
    // before setenv.
    if (const char* previous = std::getenv("TZ"))
      previous_ = previous;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again, here and after the restore.
    tzset();
  }
  ~TimeZone() {
    // A variable that was unset is removed again and not left as an empty one, which would mean a
    // different zone setting.
    if (previous_)
      setenv("TZ", previous_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> previous_;
};

TEST_F(HomeCardsTest, RegistrationDateIsLocalDayMonthYear) {
  TimeZone madrid("Europe/Madrid");
  struct Case {
    const char* utc;
    const char* local;
  };
  // All three instants fall in winter, when Madrid is one hour ahead of UTC. 23:30 on 2 November
  // becomes 00:30 on the 3rd, while 22:59:59 on 31 December becomes 23:59:59 and stays in the old
  // year by one second.
  for (const Case& c :
       {// 09:05 on 3 March 2025 in Madrid.
        Case{"2025-03-03T08:05:00Z", "03/03/2025"},
        // Already the next day in Madrid.
        Case{"2025-11-02T23:30:00Z", "03/11/2025"}, Case{"2024-12-31T22:59:59Z", "31/12/2024"}}) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(_registrationDate(testing::MakeDevice("d", "n", "ACTIVE", c.utc).createdAt()),
              c.local);
  }
}

// The suggestion goes to the first candidate not already being retired, which is not always the
// first row: with d-1 in REVOKING it falls on d-2, and d-3 gets only its date. When all are being
// retired, nobody is suggested.
TEST_F(HomeCardsTest, CandidatesCarryTheSuggestionAndTheRetirementInProgress) {
  // The expected subtitles contain local dates, so the zone is fixed to keep them from depending
  // on the machine.
  TimeZone madrid("Europe/Madrid");
  struct Row {
    const char* subtitle;
    bool choose;  // "Elegir", else the hourglass
  };
  struct Case {
    const char* name;
    std::vector<DeviceRecord> candidates;
    std::vector<Row> rows;
  };
  const Case cases[] = {
      {"the first being retired",
       {testing::MakeDevice("d-1", "Móvil", "REVOKING", "2024-11-02T10:00:00Z"),
        testing::MakeDevice("d-2", "Tableta", "ACTIVE", "2025-01-15T10:00:00Z"),
        testing::MakeDevice("d-3", "Portátil", "ACTIVE", "2025-03-03T08:05:00Z")},
       {{"Registrado desde 02/11/2024 · retirada en curso", false},
        {"Registrado desde 15/01/2025 · sugerido por antigüedad", true},
        {"Registrado desde 03/03/2025", true}}},
      {"all being retired",
       {testing::MakeDevice("d-1", "Móvil", "REVOKING", "2024-11-02T10:00:00Z"),
        testing::MakeDevice("d-2", "Tableta", "REVOKING", "2025-01-15T10:00:00Z")},
       {{"Registrado desde 02/11/2024 · retirada en curso", false},
        {"Registrado desde 15/01/2025 · retirada en curso", false}}},
  };
  CustomerHomeScreen& page = Show();
  _ReplacementCard& card = page.replacementCard();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.candidates = c.candidates;
    Notify();
    ASSERT_TRUE(card.get_visible());
    EXPECT_EQ(card.title().get_text(), "Límite de dispositivos");
    // Has to stop the test on a mismatch, because the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ(card.rows().size(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(i);
      _CandidateRow& row = *card.rows()[i];
      EXPECT_EQ(row.title().get_text(), c.candidates[i].name());
      EXPECT_EQ(row.subtitle().get_text(), c.rows[i].subtitle);
      // Together with the next check this demands exactly one of the two: a row has either the
      // button or the hourglass, never both and never neither.
      EXPECT_EQ(row.chooseButton() != nullptr, c.rows[i].choose);
      EXPECT_EQ(row.hourglass() != nullptr, !c.rows[i].choose);
      if (row.hourglass()) {
        EXPECT_EQ(row.hourglass()->name(), home_ui::kHourglassIcon);
        EXPECT_TRUE(row.hourglass()->hourglass().get_visible());
      }
    }
  }
}

TEST_F(HomeCardsTest, ReplacementButtonsWaitWhileBusyAndCancelDismisses) {
  // The state is set before Show, so this also covers a card that is busy from its first
  // appearance and not only after a notification.
  controller_.candidates = {testing::MakeDevice("d-1", "Móvil", "ACTIVE")};
  controller_.busyState = true;
  CustomerHomeScreen& page = Show();
  _ReplacementCard& card = page.replacementCard();
  EXPECT_FALSE(card.rows().at(0)->chooseButton()->is_sensitive());
  EXPECT_FALSE(card.cancelButton().is_sensitive());
  controller_.busyState = false;
  Notify();
  // The row is looked up again after Notify, since a pointer kept from before could belong to a
  // row that was replaced.
  EXPECT_TRUE(card.rows().at(0)->chooseButton()->is_sensitive());
  Click(card.cancelButton());
  EXPECT_THAT(controller_.calls, ElementsAre("dismissReplacementChoice"));
}

// canRevoke stays on for the whole table, so the device state alone decides whether the button
// shows, and only ACTIVE offers it. PENDING and PROVISIONING look the same, and states without a
// text of their own, here NONE and REVOKED, are named in a neutral grey chip.
TEST_F(HomeCardsTest, DeviceCardFollowsTheDeviceState) {
  struct Case {
    const char* state;
    const char* label;
    const char* icon;
    std::uint32_t fg;
    std::uint32_t bg;
    bool progress;  // the bar and its text
    bool revokingText;
    bool revoke;  // with canRevoke on
  };
  const Case cases[] = {
      {"PENDING", "Preparando el túnel", "emblem-synchronizing-symbolic", 0xFF98620E, 0xFFFFF5DF,
       true, false, false},
      {"PROVISIONING", "Preparando el túnel", "emblem-synchronizing-symbolic", 0xFF98620E,
       0xFFFFF5DF, true, false, false},
      {"ACTIVE", "Dispositivo activo", "emblem-default-symbolic", 0xFF08785F, 0xFFE8F8F2, false,
       false, true},
      {"REVOKING", "Revocación en curso", home_ui::kHourglassIcon, 0xFF98620E, 0xFFFFF5DF, false,
       true, false},
      {"FAILED", "No se pudo completar el registro", "emblem-important-symbolic", 0xFFA63232,
       0xFFFFF1F0, false, false, false},
      {"NONE", "Estado del dispositivo: NONE", "preferences-system-devices-symbolic", 0xFF536574,
       0xFFEDF2F5, false, false, false},
      {"REVOKED", "Estado del dispositivo: REVOKED", "preferences-system-devices-symbolic",
       0xFF536574, 0xFFEDF2F5, false, false, false},
  };
  // The card is expected to be visible once there is a device id, so it is set before the page is
  // shown.
  controller_.deviceIdState = "d-1";
  controller_.canRevokeState = true;
  CustomerHomeScreen& page = Show(ThemeMode::dark);
  _DeviceCard& card = page.deviceCard();
  ASSERT_TRUE(card.get_visible());
  // No device name is set in this test, and the card shows this general one instead.
  EXPECT_EQ(card.name().get_text(), "Este dispositivo");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    controller_.deviceStateState = c.state;
    Notify();
    EXPECT_EQ(card.status().label().get_text(), c.label);
    EXPECT_EQ(card.status().icon().name(), c.icon);
    EXPECT_TRUE(card.status().icon().get_visible());
    EXPECT_EQ(card.status().foreground().toArgb(), c.fg);
    // The same fixed colours in the dark theme.
    EXPECT_EQ(ChipFill(card.status()), c.bg);
    // string_view compares the characters; comparing the two const char pointers would only
    // compare addresses.
    EXPECT_EQ(card.tile().isActive(), std::string_view(c.state) == "ACTIVE");
    EXPECT_EQ(card.progress().get_visible(), c.progress);
    EXPECT_EQ(card.pendingText().get_visible(), c.progress);
    EXPECT_EQ(card.revokingText().get_visible(), c.revokingText);
    EXPECT_EQ(card.revokeButton().get_visible(), c.revoke);
  }
  EXPECT_EQ(card.pendingText().get_text(),
            "El nodo confirmará el alta automáticamente. Puedes dejar esta pantalla abierta.");
  EXPECT_EQ(card.revokingText().get_text(),
            "El nodo está quitando este dispositivo. La clave local se borrará cuando llegue la "
            "confirmación.");
  // The progress bar: 3 high, in the accent.
  controller_.deviceStateState = "PENDING";
  // The table ended on REVOKED, where the bar is hidden, so a state that shows it is needed before
  // it can be measured and drawn.
  Notify();
  EXPECT_EQ(card.progress().get_allocated_height(), 3);
  // A lower bound and not an exact count, because how much of the bar is filled is not fixed here.
  // The accent is the dark palette's, matching the theme the page was shown in.
  EXPECT_GT(testing::countPixels(Render(card.progress()), BrandPalette::dark().accent.toArgb()),
            10);
}

// Two flags act on different properties: canRevoke decides whether the button is there, and busy
// whether it can be pressed. With both on, it is visible but insensitive.
TEST_F(HomeCardsTest, RevokeButtonNeedsCanRevokeAndAnIdleController) {
  controller_.deviceIdState = "d-1";
  // A name is free text and must appear as written, tags included. Read as markup, this one would
  // lose its tags and turn bold.
  controller_.deviceNameState = "<b>Portátil</b>";
  controller_.deviceStateState = "ACTIVE";
  controller_.canRevokeState = false;
  CustomerHomeScreen& page = Show();
  _DeviceCard& card = page.deviceCard();
  EXPECT_EQ(card.name().get_text(), "<b>Portátil</b>");
  EXPECT_FALSE(card.name().get_use_markup());
  EXPECT_FALSE(card.revokeButton().get_visible());
  controller_.canRevokeState = true;
  controller_.busyState = true;
  Notify();
  EXPECT_TRUE(card.revokeButton().get_visible());
  EXPECT_FALSE(card.revokeButton().is_sensitive());
  EXPECT_EQ(card.revokeButton().text(), "Revocar este dispositivo");
  // Text and icon in the fixed red.
  controller_.busyState = false;
  Notify();
  EXPECT_EQ(card.revokeButton().currentContentColour(), card_colour::kRevoke);
  // Only pixels of exactly this red count. Smoothed edges blend with the background and miss, so
  // the check asks for more than 10 and not for a full total.
  EXPECT_GT(testing::countPixels(Render(card.revokeButton()), card_colour::kRevoke.toArgb()), 10);
}

}  // namespace
}  // namespace tarnivex::client
