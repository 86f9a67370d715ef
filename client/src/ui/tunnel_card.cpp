/*
 * Builds and refreshes the header, tunnel card, notice and privacy note. For the card, the
 * caller's fields pass through DescribeTunnel(), which touches no widget, and update() stores the
 * resulting look and copies it into the widgets. The colour callbacks read that stored look and
 * the current palette when they are called, so a change of state needs a redraw and not a new
 * widget. Clicks leave through a callback or as tasks spawned in the caller's scope. Nothing here
 * watches the controller, so the owner has to call the update() methods after each change.
 */
#include "ui/tunnel_card.h"

#include <algorithm>
#include <cmath>

#include "ui/app_theme.h"

namespace tarnivex::client {

using home_ui::ColourRole;
using home_ui::kPlainLineHeight;
using home_ui::TextLook;

namespace {

// The icon font's gear, as on the window frame.
constexpr char32_t kSettingsIcon = 57780;

}  // namespace

// --- _Header ---------------------------------------------------------------------

_Header::_Header(ScreenController& controller, std::function<void()> onOpenSettings,
                 TaskScope& scope)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      controller_(controller),
      onOpenSettings_(std::move(onOpenSettings)),
      scope_(scope),
      settings_("Ajustes"),
      refresh_("Actualizar estado"),
      logout_("Cerrar sesión") {
  set_name("home-header");
  set_halign(Gtk::ALIGN_START);
  settings_.setIcon(std::make_unique<PixelIcon>(kSettingsIcon, home_ui::IconButton::kIconSize,
                                                settings_.iconColour()));
  refresh_.setIcon(std::make_unique<StandardIcon>(
      "view-refresh-symbolic", home_ui::IconButton::kIconSize, refresh_.iconColour()));
  logout_.setIcon(std::make_unique<StandardIcon>(
      "system-log-out-symbolic", home_ui::IconButton::kIconSize, logout_.iconColour()));
  // The callback may be empty, and calling an empty std::function throws, hence the test.
  settings_.signal_clicked().connect([this] {
    if (onOpenSettings_)
      onOpenSettings_();
  });
  // The header keeps references to the controller and the scope, so both must outlive it; a click
  // starts the work as a task and returns at once.
  refresh_.signal_clicked().connect(
      [this] { scope_.Spawn(controller_.refreshAccountState(), "Refreshing the account"); });
  logout_.signal_clicked().connect([this] { scope_.Spawn(controller_.logout(), "Signing out"); });
  pack_start(settings_, false, false);
  pack_start(refresh_, false, false);
  pack_start(logout_, false, false);
  // Run once here so that a header built while the controller is busy starts with the right
  // buttons disabled.
  update();
}

// Refresh and sign-out are disabled while the controller is busy, so a second task can't be
// started from here in the meantime; settings stays usable.
void _Header::update() {
  const bool idle = !controller_.busy();
  refresh_.set_sensitive(idle);
  logout_.set_sensitive(idle);
}

// --- DescribeTunnel -----------------------------------------------------------------

TunnelLook DescribeTunnel(const TunnelCardFields& fields) {
  // An empty transition compares unequal to every value, so without one the flags rest on the
  // state alone. Connecting can be told by either source, disconnecting by the transition alone.
  const bool connected = fields.state == VpnConnectionState::connected;
  const bool connecting = fields.transition == VpnTransition::connecting ||
                          fields.state == VpnConnectionState::connecting;
  const bool disconnecting = fields.transition == VpnTransition::disconnecting;
  const bool moving = connecting || disconnecting;

  TunnelLook look;
  // Movement is tested before the settled states because the state may lag behind the transition.
  // With state connected and transition disconnecting, the title is "Desconectando…", the button
  // is disabled and the shield is still filled, since that follows the state.
  if (connecting) {
    look.title = "Conectando…";
    look.description = "Preparando el dispositivo y estableciendo el túnel.";
  } else if (disconnecting) {
    look.title = "Desconectando…";
    look.description = "Cerrando el túnel y restaurando tu conexión normal.";
  } else if (connected) {
    look.title = "Conectado";
    look.description = "El túnel está activo en este dispositivo.";
  } else if (fields.state == VpnConnectionState::busy) {
    look.title = "Hay otra VPN activa";
    look.description = "Desconéctala antes de iniciar este entorno.";
  } else if (fields.state == VpnConnectionState::error) {
    look.title = "Conexión interrumpida";
    look.description = "Comprueba tu red e inténtalo de nuevo.";
  } else if (fields.isRegistered) {
    // Registration decides the text only once no state above has matched, for example when the
    // state is unavailable.
    look.title = "Listo para conectar";
    look.description = "Tu tráfico seguirá usando la conexión normal hasta que conectes.";
  } else {
    look.title = "Sin configurar";
    look.description = "Al conectar, este equipo se registrará si tu cuenta tiene acceso.";
  }

  // A shorter chain than the one for the title: the busy and error states have no label of their
  // own and end in the last branch, so "Hay otra VPN activa" can stand over a "Conectar" button.
  if (connecting) {
    look.buttonLabel = "Conectando…";
    look.buttonIcon = kProgressIcon;
  } else if (disconnecting) {
    look.buttonLabel = "Desconectando…";
    look.buttonIcon = kProgressIcon;
  } else if (connected) {
    look.buttonLabel = "Desconectar";
    look.buttonIcon = "media-playback-stop-symbolic";
  } else {
    look.buttonLabel = fields.isRegistered ? "Conectar" : "Conectar y registrar";
    look.buttonIcon = home_ui::kBoltIcon;
  }
  // Movement disables the button even if the caller says it can act, so one change can't be asked
  // for on top of another.
  look.buttonEnabled = fields.canAct && !moving;
  look.shieldFilled = connected;
  look.highlightAccent = connected || moving;
  // Independent of the state: a registered device gets no hint even without access.
  look.showHint = !fields.hasAccess && !fields.isRegistered;
  return look;
}

// --- _RouteNode, _RouteLine, _RouteStrip ---------------------------------------------

_RouteNode::_RouteNode(const std::string& icon, const std::string& label,
                       const std::string& accessibleName)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL, 5),
      icon_(icon, 19, [this] { return PaletteOf(*this).textPrimary; }) {
  // The icon's colour callback looks the palette up through this widget, so the colour isn't fixed
  // at construction.
  set_valign(Gtk::ALIGN_CENTER);
  icon_.get_accessible()->set_role(Atk::ROLE_IMAGE);
  icon_.get_accessible()->set_name(accessibleName);
  label_.set_text(label);
  StyleLabel(label_,
             TextLook{8, 800, 0.55, kPlainLineHeight, ColourRole::of(&BrandPalette::textMuted)},
             false);
  label_.set_xalign(0.5);
  pack_start(icon_, false, false);
  pack_start(label_, false, false);
}

_RouteLine::_RouteLine() {
  // The width is left free and the height is one unit. Centring keeps that height; stretched to
  // the strip's height, on_draw() would fill the whole allocation and paint a block.
  set_size_request(-1, 1);
  set_hexpand(true);
  set_valign(Gtk::ALIGN_CENTER);
  set_margin_start(6);
  set_margin_end(6);
  // Level with the node icons rather than with the icons and captions.
  set_margin_bottom(14);
}

bool _RouteLine::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  Rgba colour = PaletteOf(*this).textMuted;
  // Scales the palette's own alpha instead of replacing it: 1 becomes 0.35, and 0.8 becomes 0.28.
  colour.alpha *= 0.35;
  setSourceRgba(cr, colour);
  cr->rectangle(0, 0, get_allocated_width(), get_allocated_height());
  cr->fill();
  return true;
}

_RouteStrip::_RouteStrip()
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL),
      device_("phone-symbolic", "TU EQUIPO", "Tu equipo"),
      lockBadge_(home_ui::IconBackdrop::Shape::circle, 34, [] { return kLockFill; }),
      lock_("changes-prevent-symbolic", 17, [] { return kLockIcon; }),
      service_("network-server-symbolic", "TARNIVEX", "Servidor de Tarnivex") {
  lock_.get_accessible()->set_role(Atk::ROLE_IMAGE);
  lock_.get_accessible()->set_name("Conexión cifrada");
  lockBadge_.setChild(lock_);
  // The two lines share the free width equally.
  set_homogeneous(false);
  pack_start(device_, false, false);
  pack_start(firstLine_, true, true);
  pack_start(lockBadge_, false, false);
  pack_start(secondLine_, true, true);
  pack_start(service_, false, false);
}

// --- _TunnelCard -------------------------------------------------------------------

_TunnelCard::_TunnelCard(std::function<void()> onToggle)
    : CardFrame(kBorderWidth, kShadow, kPadding),
      onToggle_(std::move(onToggle)),
      shieldBadge_(home_ui::IconBackdrop::Shape::circle, 46,
                   [this] { return home_ui::WithAlpha(highlight(), 0.14); }),
      shield_("security-low-symbolic", 24, [this] { return highlight(); }),
      button_(home_ui::ActionButton::Kind::filled, "Conectar"),
      progress_(17, 2, [] { return kProgressColour; }),
      buttonIcon_(home_ui::kBoltIcon, 18, button_.contentColour()) {
  // The icon in the button takes its colour source from button_, so the header must go on
  // declaring button_ before buttonIcon_: members are constructed in the order of declaration.
  set_name("tunnel-card");

  caption_.set_text("RUTA SEGURA");
  StyleLabel(caption_,
             TextLook{10, 800, 1.3, kPlainLineHeight, ColourRole::of(&BrandPalette::textMuted)},
             false);
  StyleLabel(title_, TextLook{23, 800, -0.35, kPlainLineHeight,
                              ColourRole::of(&BrandPalette::textPrimary)});
  heading_.pack_start(caption_, false, false);
  heading_.pack_start(title_, false, false);
  heading_.set_valign(Gtk::ALIGN_CENTER);
  shield_.get_accessible()->set_role(Atk::ROLE_IMAGE);
  shieldBadge_.setChild(shield_);
  top_.pack_start(heading_, true, true);
  top_.pack_start(shieldBadge_, false, false);

  StyleLabel(description_,
             TextLook{13, 400, std::nullopt, 1.45, ColourRole::of(&BrandPalette::textMuted)});
  description_.set_margin_top(8);
  route_.set_margin_top(23);

  // Both stay in the button for good; update() shows one and hides the other.
  button_.addIcon(buttonIcon_);
  button_.addIcon(progress_);
  button_.set_hexpand(true);
  button_.set_margin_top(24);
  // A click changes nothing on the card itself; the new look comes with the owner's next update().
  button_.signal_clicked().connect([this] {
    if (onToggle_)
      onToggle_();
  });

  hint_.set_text("Necesitas acceso habilitado para registrar este equipo.");
  StyleLabel(hint_,
             TextLook{12, 400, std::nullopt, kPlainLineHeight, ColourRole{nullptr, kHintColour}});
  hint_.set_xalign(0.5);
  hint_.set_justify(Gtk::JUSTIFY_CENTER);
  hint_.set_margin_top(10);

  pack_start(top_, false, false);
  pack_start(description_, false, false);
  pack_start(route_, false, false);
  pack_start(button_, false, false);
  pack_start(hint_, false, false);
  show_all();
  // These flags keep a later show_all() on a parent from revealing the ring or the hint after
  // update() has hidden them.
  progress_.set_no_show_all(true);
  hint_.set_no_show_all(true);
  // The default fields give a complete first look: "Sin configurar", a disabled "Conectar y
  // registrar" button and the hint visible.
  update(TunnelCardFields{});
}

// Shared by the shield and, at 0.14 alpha, the badge behind it, so the two can't disagree.
Rgba _TunnelCard::highlight() const {
  const BrandPalette palette = PaletteOf(*this);
  return look_.highlightAccent ? palette.accent : palette.outline;
}

// The look is stored first because highlight() reads it. The badge is then redrawn explicitly, as
// its colour comes from a callback and no property change would announce the new one.
void _TunnelCard::update(const TunnelCardFields& fields) {
  look_ = DescribeTunnel(fields);
  if (title_.get_text() != look_.title)
    title_.set_text(look_.title);
  if (description_.get_text() != look_.description)
    description_.set_text(look_.description);
  shield_.setName(look_.shieldFilled ? "security-high-symbolic" : "security-low-symbolic");
  shield_.get_accessible()->set_name(look_.shieldFilled ? "Túnel activo" : "Túnel inactivo");
  shieldBadge_.queue_draw();

  button_.setText(look_.buttonLabel);
  // kProgressIcon is a marker and not an icon name, so it must not reach setName(); the hidden
  // icon keeps its previous name meanwhile.
  const bool progress = look_.buttonIcon == kProgressIcon;
  progress_.set_visible(progress);
  buttonIcon_.set_visible(!progress);
  if (!progress)
    buttonIcon_.setName(look_.buttonIcon);
  button_.set_sensitive(look_.buttonEnabled);
  hint_.set_visible(look_.showHint);
}

// --- _Notice ---------------------------------------------------------------------

_Notice::_Notice() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  set_name("home-notice");
  // Style padding: a border width would be taken out of what is painted.
  home_ui::SetOwnCss(*this, "box { padding: 13px; }");
  StyleLabel(message_, TextLook{13, 400, std::nullopt, 1.45, ColourRole{nullptr, kText}});
  pack_start(message_, false, false);
  // The label is shown here, while showing or hiding the box is left to its owner.
  message_.show();
}

// An empty message doesn't hide the notice: the box is painted whatever the text.
void _Notice::setMessage(const std::string& message) {
  if (message_.get_text() != message)
    message_.set_text(message);
}

bool _Notice::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  // The border's centre line half a unit inside the edge.
  const double inset = 0.5;
  // Limited to half of each side so that opposite corners don't overlap: a box 200 wide and 20
  // high gets 10 instead of 14, and its arcs are drawn at 9.5.
  const double radius = std::min({14.0, width / 2, height / 2});
  // Starts without a current point, so no stray line leads to the first arc. The arcs run
  // clockwise from the top right corner, and cairo joins them with the straight sides.
  cr->begin_new_sub_path();
  cr->arc(width - radius, radius, radius - inset, -M_PI / 2, 0);
  cr->arc(width - radius, height - radius, radius - inset, 0, M_PI / 2);
  cr->arc(radius, height - radius, radius - inset, M_PI / 2, M_PI);
  cr->arc(radius, radius, radius - inset, M_PI, 3 * M_PI / 2);
  cr->close_path();
  setSourceRgba(cr, kFill);
  // Keeps the path for the border's stroke; a plain fill() would clear it and no border would
  // appear.
  cr->fill_preserve();
  setSourceRgba(cr, kBorder);
  cr->set_line_width(1);
  cr->stroke();
  // Called last so that the label is drawn over the fill.
  return Gtk::Box::on_draw(cr);
}

// --- _PrivacyNote ------------------------------------------------------------------

_PrivacyNote::_PrivacyNote()
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 8),
      icon_("help-about-symbolic", 17, [this] { return PaletteOf(*this).textMuted; }) {
  set_name("privacy-note");
  // Keeps the icon beside the first line when the text takes several.
  icon_.set_valign(Gtk::ALIGN_START);
  icon_.get_accessible()->set_role(Atk::ROLE_IMAGE);
  icon_.get_accessible()->set_name("Privacidad");
  text_.set_text(
      "La clave de este dispositivo se guarda de forma segura aquí. Tarnivex recibe solo la clave "
      "pública.");
  StyleLabel(text_,
             TextLook{12, 400, std::nullopt, 1.45, ColourRole::of(&BrandPalette::textMuted)});
  text_.set_hexpand(true);
  pack_start(icon_, false, false);
  pack_start(text_, true, true);
}

}  // namespace tarnivex::client
