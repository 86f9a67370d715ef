/*
 * Builds a signed-in customer's home page once and keeps it in step with the controller. The
 * constructor stacks the items in one scrolling list and ends with a first update(). Each later
 * update() reads the controller's state again, passes it to the cards and hides those with nothing
 * to show. It notes what was visible before changing anything, since that difference decides what
 * is read out and scrolled to.
 */
#include "ui/customer_home_screen.h"

#include <gtkmm/viewport.h>

#include "shown_text.h"
#include "ui/app_theme.h"
#include "ui/fonts.h"
#include "ui/message_in_view.h"

namespace tarnivex::client {

// The cards receive scope_ before it is constructed, because it is declared last; until then they
// may keep the reference but not use it. header_ is given the member onOpenSettings_, as the
// parameter has already been moved from.
CustomerHomeScreen::CustomerHomeScreen(ScreenController& controller,
                                       std::function<void()> onOpenSettings)
    : controller_(controller),
      onOpenSettings_(std::move(onOpenSettings)),
      header_(controller, onOpenSettings_, scope_),
      banner_(kBannerHeight),
      tunnelCard_([this] { scope_.Spawn(controller_.toggleVpn(), "Connecting or disconnecting"); }),
      accessCard_(controller, scope_),
      replacementCard_(controller, scope_),
      deviceCard_(controller, scope_),
      pull_(scroller_, overlay_, [this] { return controller_.refreshAccountState(); }) {
  set_name("customer-home-screen");

  // The medium headline's size and weight in the text family.
  home_ui::StyleLabel(
      greeting_,
      home_ui::TextLook{24, 400, 0.0, std::nullopt,
                        home_ui::ColourRole::of(&BrandPalette::textPrimary), kFontFamilyText});
  subtitle_.set_text("Tu acceso y la conexión de este dispositivo.");
  home_ui::StyleLabel(subtitle_, home_ui::LookOf(text_style::bodyMedium));

  // The gaps between the items, as margins of the item below or above
  // them, so that a hidden item takes its gap with it.
  banner_.set_margin_top(4);
  greeting_.set_margin_top(10);
  subtitle_.set_margin_top(5);
  tunnelCard_.set_margin_top(22);
  tunnelCard_.set_margin_bottom(16);
  // With the notice hidden, the tunnel card's 16 pixels alone separate it from the access card.
  notice_.set_margin_bottom(16);
  accessCard_.set_margin_bottom(16);
  replacementCard_.set_margin_bottom(16);
  // Box margins add up: with the device card hidden, the note sits 16 + 18 = 34 pixels below the
  // card above it.
  privacyNote_.set_margin_top(18);

  list_.set_margin_start(kMarginSide);
  list_.set_margin_end(kMarginSide);
  list_.set_margin_top(kMarginTop);
  list_.set_margin_bottom(kMarginBottom);
  for (Gtk::Widget* item :
       {static_cast<Gtk::Widget*>(&header_), static_cast<Gtk::Widget*>(&banner_),
        static_cast<Gtk::Widget*>(&greeting_), static_cast<Gtk::Widget*>(&subtitle_),
        static_cast<Gtk::Widget*>(&tunnelCard_), static_cast<Gtk::Widget*>(&notice_),
        static_cast<Gtk::Widget*>(&accessCard_), static_cast<Gtk::Widget*>(&replacementCard_),
        static_cast<Gtk::Widget*>(&deviceCard_), static_cast<Gtk::Widget*>(&privacyNote_)})
    list_.pack_start(*item, false, false);

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.add(list_);
  // A box cannot scroll by itself, so add() has wrapped it in a viewport, which has a frame of its
  // own to remove.
  if (auto* viewport = dynamic_cast<Gtk::Viewport*>(scroller_.get_child()))
    viewport->set_shadow_type(Gtk::SHADOW_NONE);
  // Tabbing to a control below the fold scrolls it into view.
  list_.set_focus_vadjustment(scroller_.get_vadjustment());
  overlay_.add(scroller_);
  pack_start(overlay_, true, true);

  // Must come before show_all() below, which then skips these three; from here on only update()
  // decides whether they show.
  for (Gtk::Widget* optional :
       {static_cast<Gtk::Widget*>(&notice_), static_cast<Gtk::Widget*>(&replacementCard_),
        static_cast<Gtk::Widget*>(&deviceCard_)})
    optional->set_no_show_all(true);
  ExposeAsAlert(notice_);
  // Back on this page (from the settings), a notice that still stands is
  // brought into sight again.
  signal_map().connect([this] {
    if (notice_.get_visible())
      revealer_.reveal(notice_, notice_);
  });
  ExposeAsAlert(replacementCard_, replacementCard_.title().get_text());
  show_all();
  // Runs while the optional items are still hidden, so a notice already standing counts as new and
  // is announced.
  update();
}

void CustomerHomeScreen::update() {
  header_.update();

  const std::optional<Account>& account = controller_.account();
  // The API's user name, as plain text.
  const std::string greeting =
      "Hola, " + (account ? ShownText(account->username()) : std::string("cliente"));
  if (greeting_.get_text() != greeting)
    greeting_.set_text(greeting);

  const bool busy = controller_.busy();
  const std::optional<VpnTransition>& pending = controller_.pendingVpnAction();
  tunnelCard_.update(TunnelCardFields{
      .state = controller_.vpnState(),
      .isRegistered = controller_.deviceId().has_value(),
      .hasAccess = controller_.hasVpnAccess(),
      .transition = pending,
      .canAct = controller_.canStartVpnAction() && !pending && !busy,
  });

  const std::optional<std::string>& notice = controller_.notice();
  // Worked out before the label and its visibility change below. The same text on a visible notice
  // is not new; a changed text, or any text on a hidden notice, is.
  const bool noticeIsNew =
      notice && (!notice_.get_visible() || notice_.message().get_text() != *notice);
  if (notice)
    notice_.setMessage(*notice);
  notice_.set_visible(notice.has_value());

  accessCard_.update();
  const bool choosing = !controller_.replacementCandidates().empty();
  // Only the step from hidden to visible counts: candidates that change while the card is showing
  // are not announced again.
  const bool chooserIsNew = choosing && !replacementCard_.get_visible();
  replacementCard_.update();
  replacementCard_.set_visible(choosing);
  deviceCard_.update();
  deviceCard_.set_visible(controller_.deviceId().has_value());

  // What just appeared is brought into sight (the notice and the chooser
  // below it together) and read out.
  if (noticeIsNew)
    AnnounceAlert(notice_, *notice);
  if (chooserIsNew) {
    AnnounceAlert(replacementCard_);
    // One reveal covers both cases. It starts at the notice if one stands, even an old one, and
    // otherwise at the chooser. The cast gives both branches one type.
    revealer_.reveal(notice ? static_cast<Gtk::Widget&>(notice_) : replacementCard_,
                     replacementCard_);
  } else if (noticeIsNew) {
    revealer_.reveal(notice_, notice_);
  }
}

}  // namespace tarnivex::client
