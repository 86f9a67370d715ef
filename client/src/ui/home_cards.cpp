/*
 * Builds the home page's access, replacement and device cards from GTK widgets and keeps them in
 * step with the controller. A card's constructor creates its fixed widgets, hides the ones that
 * depend on state and ends with update(), which reads the controller and sets texts, colours,
 * visibility and sensitivity; a later change of state shows once update() runs again. Clicks go to
 * the controller, and the longer operations run as tasks in the scope passed in, so controller and
 * scope must outlive the cards. The frame, the tile and the chip paint their own ground first and
 * then let GTK draw the children over it.
 */
#include "ui/home_cards.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "shown_text.h"
#include "ui/app_theme.h"
#include "ui/confirm_dialog.h"

namespace tarnivex::client {

using home_ui::ActionButton;
using home_ui::ColourRole;
using home_ui::kPlainLineHeight;
using home_ui::LookOf;
using home_ui::StyleLabel;
using home_ui::TextLook;

namespace {

// The icon font's minus, in our numbering.
constexpr char32_t kMinusGlyph = 58008;

// The cards' secondary text, in the same grey in both themes.
TextLook Secondary(double lineHeight) {
  return TextLook{12, 400, std::nullopt, lineHeight,
                  ColourRole{nullptr, card_colour::kSecondaryText}};
}

// Takes the widget out of its parents' show_all(), which would otherwise bring it back. From then
// on it appears only through show() or set_visible(), as the update() methods do it.
void Hide(Gtk::Widget& widget) {
  widget.set_no_show_all(true);
  widget.hide();
}

}  // namespace

// --- CardFrame -----------------------------------------------------------------

namespace home_ui {

CardFrame::CardFrame(double borderWidth, BoxShadow shadow, int padding)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), borderWidth_(borderWidth), shadow_(shadow) {
  // Style padding rather than a border width: GTK takes a container's
  // border width out of its allocation, and the card paints that space.
  SetOwnCss(*this, "box { padding: " + std::to_string(padding) + "px; }");
}

// The base class runs first because it sets the allocation and the clip that are widened here.
// Without the wider clip GTK would cut the shadow off at the card's edge.
void CardFrame::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  // The shadow lies outside the card: below it by the offset, around it by
  // the blur.
  const BoxShadow& shadow = shadow_.shadow();
  // The offset moves the shadow down, so the room above shrinks by as much as the room below
  // grows. With an offset of 7, a reach of 18 would give 11 above and 25 below; an offset beyond
  // the reach leaves 0 above, not a negative amount.
  const int reach = shadow.reach();
  const int offset = static_cast<int>(std::ceil(shadow.offsetY));
  ExtendClip(*this, reach, std::max(0, reach - offset), reach, reach + offset);
}

// Paints from back to front: shadow, surface, border, and last the children through the base
// class. Calling the base class earlier would bury the content under the surface fill. The palette
// is fetched on each draw, so a change of theme needs no stored colours to be updated.
bool CardFrame::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const BrandPalette palette = PaletteOf(*this);
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  shadow_.Paint(cr, 0, 0, width, height);
  setSourceRgba(cr, palette.surface);
  cr->rectangle(0, 0, width, height);
  cr->fill();
  // The border lies inside the edge.
  setSourceRgba(cr, palette.outline);
  cr->set_line_width(borderWidth_);
  // Cairo centres a stroke on its path, so the path runs half a border width inside the edge. With
  // a width of 1.5 it lies at 0.75 and the stroke covers 0 to 1.5.
  const double inset = borderWidth_ / 2;
  cr->rectangle(inset, inset, width - borderWidth_, height - borderWidth_);
  cr->stroke();
  return Gtk::Box::on_draw(cr);
}

}  // namespace home_ui

_SurfaceCard::_SurfaceCard() : CardFrame(kBorderWidth, kShadow, kPadding) {
  get_style_context()->add_class("surface-card");
}

// --- _IconTile -------------------------------------------------------------------

_IconTile::_IconTile(const std::string& icon, bool isActive)
    : IconBackdrop(Shape::square, kSize, [this] { return PaletteOf(*this).surfaceMuted; }),
      isActive_(isActive),
      icon_(icon, kIconSize, [this] {
        // Evaluated when the icon asks for its colour, not at construction, so after a change of
        // isActive_ or of the theme a redraw is enough.
        const BrandPalette palette = PaletteOf(*this);
        return isActive_ ? palette.accent : palette.textMuted;
      }) {
  setChild(icon_);
  // Overrides the vertical centring that IconBackdrop sets, so that the tile stays level with the
  // top of the texts beside it when they wrap onto more lines.
  set_valign(Gtk::ALIGN_START);
}

// Does nothing when icon and state are both unchanged, so the cards' update() can call it freely.
void _IconTile::set(const std::string& icon, bool isActive) {
  if (icon == icon_.name() && isActive == isActive_)
    return;
  isActive_ = isActive;
  icon_.setName(icon);
  // Needed even when the name stays the same: if only isActive_ changed, the icon has to be
  // painted again in its other colour.
  queue_draw();
}

// --- _SmallStatus ----------------------------------------------------------------

_SmallStatus::_SmallStatus()
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 5),
      icon_("emblem-default-symbolic", 14, [this] { return foreground_; }) {
  set_halign(Gtk::ALIGN_START);
  set_valign(Gtk::ALIGN_START);
  // The inner space is made of the children's margins, as on_draw() fills the chip's whole
  // allocation. The width is the label's plus 18 (9 + 9) without an icon, and plus 37 (9 + 14 + 5
  // + 9) with one.
  icon_.set_margin_start(9);
  icon_.set_margin_top(6);
  icon_.set_margin_bottom(6);
  label_.set_margin_start(9);
  label_.set_margin_end(9);
  label_.set_margin_top(6);
  label_.set_margin_bottom(6);
  pack_start(icon_, false, false);
  pack_start(label_, false, false);
  Hide(icon_);
  label_.show();
}

// The colours reach the screen by different ways: the label gets the foreground through its style,
// the icon reads foreground_ when it paints, and on_draw() reads background_. That is why the
// style is applied even when the text is the same, and why a redraw is queued at the end.
void _SmallStatus::set(const std::string& label, Rgba foreground, Rgba background,
                       std::optional<std::string> icon) {
  foreground_ = foreground;
  background_ = background;
  if (label_.get_text() != label)
    label_.set_text(label);
  StyleLabel(label_,
             TextLook{11, 700, std::nullopt, kPlainLineHeight, ColourRole{nullptr, foreground}},
             false);
  // Without an icon the old name stays in icon_, which is just hidden; the box then leaves out its
  // spacing of 5 too.
  if (icon) {
    icon_.setName(*icon);
    icon_.show();
    // With an icon, the label sits 5 from it instead of 9 from the edge.
    label_.set_margin_start(0);
  } else {
    icon_.hide();
    label_.set_margin_start(9);
  }
  queue_draw();
}

bool _SmallStatus::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const double width = get_allocated_width();
  const double height = get_allocated_height();
  // Limited to half of each side, so that the corner arcs cannot overlap. A chip 100 by 26 gets
  // min(12, 50, 13) = 12; at a height of 20 it gets 10, and the ends become half circles.
  const double radius = std::min({12.0, width / 2, height / 2});
  // Starts a path without a current point, or Cairo would join the first arc to an earlier one.
  // The four arcs run clockwise from the top right corner, and Cairo adds the straight sides
  // between them.
  cr->begin_new_sub_path();
  cr->arc(width - radius, radius, radius, -M_PI / 2, 0);
  cr->arc(width - radius, height - radius, radius, 0, M_PI / 2);
  cr->arc(radius, height - radius, radius, M_PI / 2, M_PI);
  cr->arc(radius, radius, radius, M_PI, 3 * M_PI / 2);
  cr->close_path();
  setSourceRgba(cr, background_);
  cr->fill();
  return Gtk::Box::on_draw(cr);
}

// --- _AccessCard ------------------------------------------------------------------

_AccessCard::_AccessCard(ScreenController& controller, TaskScope& scope)
    : controller_(controller),
      scope_(scope),
      tile_("security-high-symbolic", false),
      checkAgain_(ActionButton::Kind::outlined, "Comprobar acceso"),
      checkAgainIcon_("view-refresh-symbolic", 18, checkAgain_.contentColour()) {
  set_name("access-card");
  StyleLabel(title_, TextLook{16, 800, std::nullopt, kPlainLineHeight,
                              ColourRole::of(&BrandPalette::textMuted)});
  StyleLabel(description_, Secondary(1.4));
  texts_.pack_start(title_, false, false);
  texts_.pack_start(description_, false, false);
  texts_.set_hexpand(true);
  row_.pack_start(tile_, false, false);
  row_.pack_start(texts_, true, true);

  // The button does not own the icon; both are members. The icon takes its colour from the button
  // at construction, so checkAgain_ must stay declared before checkAgainIcon_.
  checkAgain_.addIcon(checkAgainIcon_);
  checkAgain_.set_hexpand(true);
  // The task runs in scope_, not in the card, so it does not end with the card.
  checkAgain_.signal_clicked().connect([this] {
    scope_.Spawn(controller_.retryRegistrationEntitlement(), "Checking the access again");
  });
  StyleLabel(note_, Secondary(1.4));
  note_.set_text(
      "Inicia la conexión desde «Conectar». La cuenta no ocupa una plaza hasta ese momento.");
  footerBox_.set_margin_top(14);
  footerBox_.pack_start(checkAgain_, false, false);
  footerBox_.pack_start(status_, false, false);
  footerBox_.pack_start(note_, false, false);

  pack_start(row_, false, false);
  pack_start(footerBox_, false, false);
  show_all();
  // Must come after show_all(): a widget hidden this way first would be skipped together with its
  // children, and the button would later appear without its label.
  for (Gtk::Widget* footer :
       {static_cast<Gtk::Widget*>(&checkAgain_), static_cast<Gtk::Widget*>(&status_),
        static_cast<Gtk::Widget*>(&note_)})
    Hide(*footer);
  update();
}

// Turns three controller flags into one consistent view. Access outranks the other two in each
// choice below: once it is granted, the pending and expired flags have no effect on the card.
void _AccessCard::update() {
  const bool access = controller_.hasVpnAccess();
  const bool pending = controller_.awaitingEntitlement();
  const bool expired = controller_.entitlementCheckExpired();

  tile_.set(access ? "security-high-symbolic" : home_ui::kHourglassIcon, access);
  tile_.icon().get_accessible()->set_role(Atk::ROLE_IMAGE);
  const char* title = access    ? "Acceso habilitado"
                      : pending ? "Preparando acceso VPN"
                                : "Sin acceso VPN activo";
  // The text is set only when it differs, which spares the label a new layout on repeated updates.
  // The comparison is by content, not by pointer, since the label returns a string object.
  if (title_.get_text() != title)
    title_.set_text(title);
  // The icon has no text of its own, so assistive technology is given the card's title as its
  // name.
  tile_.icon().get_accessible()->set_name(title);

  const char* description =
      access    ? "Conectar registrará este equipo después de que autorices la VPN."
      : pending ? "La activación automática puede tardar un momento. Esta pantalla comprobará el "
                  "estado."
      : expired ? "El servidor todavía no confirma el acceso. Comprueba el estado de nuevo."
                : "Esta cuenta no tiene acceso VPN activo.";
  if (description_.get_text() != description)
    description_.set_text(description);

  // Expired is tested before pending, so the button wins over the chip if both flags are set. With
  // no flag set at all, the footer is noAccess.
  if (!access && expired)
    footer_ = Footer::checkAgain;
  else if (!access && pending)
    footer_ = Footer::activating;
  else if (access)
    footer_ = Footer::note;
  else
    footer_ = Footer::noAccess;

  checkAgain_.set_visible(footer_ == Footer::checkAgain);
  // While the controller is busy the button cannot start a second check. This is set even while
  // the button is hidden, so it is right as soon as it appears.
  checkAgain_.set_sensitive(!controller_.busy());
  note_.set_visible(footer_ == Footer::note);
  // One chip serves two footers and gets its text and colours below. In the other two footers it
  // keeps its last look, unseen.
  status_.set_visible(footer_ == Footer::activating || footer_ == Footer::noAccess);
  if (footer_ == Footer::activating)
    status_.set("Activación en curso", card_colour::kActivatingFg, card_colour::kActivatingBg);
  else if (footer_ == Footer::noAccess)
    status_.set("Sin acceso activo", card_colour::kNoAccessFg, card_colour::kNoAccessBg);
}

// --- _registrationDate ----------------------------------------------------------------

std::string _registrationDate(DeviceRecord::TimePoint time) {
  // The time is cut to whole seconds and converted to local time. std::tm counts months from 0 and
  // years from 1900, so a tm_mday of 3, tm_mon of 10 and tm_year of 125 give "03/11/2025". If the
  // conversion fails, the result is an empty string.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  if (!localtime_r(&seconds, &local))
    return {};
  char text[32];
  std::snprintf(text, sizeof text, "%02d/%02d/%d", local.tm_mday, local.tm_mon + 1,
                local.tm_year + 1900);
  return text;
}

// --- _CandidateRow ----------------------------------------------------------------------

_CandidateRow::_CandidateRow(const DeviceRecord& record, bool suggested)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), record_(record) {
  // Decides what stands at the end of the row: exactly one of hourglass_ and choose_ is created
  // and the other stays null. The callers of chooseButton() have to check for that. The row works
  // on its own copy of the record, so it does not depend on the list it was built from.
  const bool revoking = record.state() == device_state::kRevoking;
  // The API's name, as plain text.
  title_.set_text(ShownText(record.name()));
  StyleLabel(title_, LookOf(text_style::bodyLarge));
  std::string subtitle = "Registrado desde " + _registrationDate(record.createdAt());
  if (suggested)
    subtitle += " · sugerido por antigüedad";
  if (revoking)
    subtitle += " · retirada en curso";
  subtitle_.set_text(subtitle);
  StyleLabel(subtitle_, LookOf(text_style::bodyMedium));
  texts_.pack_start(title_, false, false);
  texts_.pack_start(subtitle_, false, false);
  texts_.set_hexpand(true);
  texts_.set_valign(Gtk::ALIGN_CENTER);
  line_.set_margin_top(8);
  line_.set_margin_bottom(8);
  line_.pack_start(texts_, true, true);
  if (revoking) {
    hourglass_ = std::make_unique<home_ui::HomeIcon>(home_ui::kHourglassIcon, 24,
                                                     [this] { return PaletteOf(*this).textMuted; });
    hourglass_->get_accessible()->set_role(Atk::ROLE_IMAGE);
    hourglass_->get_accessible()->set_name("Retirada en curso");
    line_.pack_start(*hourglass_, false, false);
  } else {
    choose_ = std::make_unique<ActionButton>(ActionButton::Kind::text, "Elegir");
    choose_->set_valign(Gtk::ALIGN_CENTER);
    line_.pack_start(*choose_, false, false);
  }
  pack_start(divider_, false, false);
  pack_start(line_, false, false);
  // The row shows itself, because it is added to a card whose own show_all() may have run long
  // before.
  show_all();
}

// --- _ReplacementCard -------------------------------------------------------------------

_ReplacementCard::_ReplacementCard(ScreenController& controller, TaskScope& scope)
    : controller_(controller), scope_(scope), cancel_(ActionButton::Kind::text, "Cancelar") {
  set_name("replacement-card");
  title_.set_text("Límite de dispositivos");
  ApplyTextStyle(title_, text_style::titleMedium);
  title_.set_xalign(0);
  title_.set_line_wrap(true);
  explanation_.set_text(
      "Elige cuál retirar para continuar. La sugerencia es el registro más antiguo; puedes elegir "
      "otro. Retirar un túnel no cierra la sesión de esa app.");
  StyleLabel(explanation_, Secondary(1.45));
  explanation_.set_margin_top(6);
  rowsBox_.set_margin_top(12);
  cancel_.set_halign(Gtk::ALIGN_END);
  // Cancelling is a plain call to the controller, without a dialog or a task.
  cancel_.signal_clicked().connect([this] { controller_.dismissReplacementChoice(); });

  pack_start(title_, false, false);
  pack_start(explanation_, false, false);
  pack_start(rowsBox_, false, false);
  pack_start(cancel_, false, false);
  show_all();
  // shown_ is still empty here, so this first call builds the rows even for an empty list.
  update();
}

// Takes the first match in the order given; no dates are compared. As the row is labelled as the
// oldest registration, the list has to come oldest first. With a revoking A followed by active B
// and C, the result is B; an empty list, or one with nothing but revoking records, gives nullopt.
std::optional<DeviceRecord> _ReplacementCard::Suggested(
    const std::vector<DeviceRecord>& candidates) {
  for (const DeviceRecord& record : candidates) {
    if (record.state() != device_state::kRevoking)
      return record;
  }
  return std::nullopt;
}

// Static, so that the pending answer holds no pointer to the card. The name and the id are read
// from `record` before this returns; the row that owns the record may then be destroyed by a
// rebuild while the dialog is open.
Task<void> _ReplacementCard::_confirmReplacement(ScreenController& controller, Gtk::Widget& from,
                                                 const DeviceRecord& record) {
  Task<bool> answer = ShowConfirmation(
      from, Confirmation{"Retirar dispositivo",
                         "Se pedirá al nodo que retire el túnel de «" + ShownText(record.name()) +
                             "». Su sesión de Tarnivex permanecerá abierta. La nueva conexión "
                             "esperará la confirmación del nodo.",
                         "Retirar y conectar"});
  // The id chosen now, whatever the candidates become while the dialog is
  // open.
  return IfConfirmed(std::move(answer), [&controller, id = record.id()] {
    return controller.replaceDeviceAndConnect(id);
  });
}

// Replaces the rows completely. The old ones are taken out of the box before they are destroyed,
// and the new ones follow the order of the candidates.
void _ReplacementCard::BuildRows(const std::vector<DeviceRecord>& candidates) {
  for (auto& row : rows_)
    rowsBox_.remove(*row);
  rows_.clear();
  const std::optional<DeviceRecord> suggested = Suggested(candidates);
  for (const DeviceRecord& record : candidates) {
    // Matched by id, because Suggested() returns a copy. Without a suggestion no row is marked.
    const bool isSuggested = suggested && suggested->id() == record.id();
    auto row = std::make_unique<_CandidateRow>(record, isSuggested);
    _CandidateRow* raw = row.get();
    if (home_ui::ActionButton* choose = raw->chooseButton()) {
      // The raw pointer stays valid when rows_ grows, since the vector moves the owning pointers
      // and not the rows. The handler belongs to the row's own button, so it goes when the row
      // does.
      choose->signal_clicked().connect([this, raw] {
        scope_.Spawn(_confirmReplacement(controller_, *raw, raw->record()), "Replacing a device");
      });
    }
    rowsBox_.pack_start(*row, false, false);
    rows_.push_back(std::move(row));
  }
  ++rowBuilds_;
}

void _ReplacementCard::update() {
  const std::vector<DeviceRecord>& candidates = controller_.replacementCandidates();
  // A rebuild destroys the buttons, and with them the keyboard focus or a press in progress, so it
  // happens only for a changed list. The optional tells "never built" from "built for an empty
  // list".
  if (!shown_ || *shown_ != candidates) {
    BuildRows(candidates);
    shown_ = candidates;
  }
  const bool enabled = !controller_.busy();
  // Outside the comparison above, because busy() can change while the candidates stay the same.
  // Rows just built get their state here as well.
  for (auto& row : rows_) {
    if (home_ui::ActionButton* choose = row->chooseButton())
      choose->set_sensitive(enabled);
  }
  cancel_.set_sensitive(enabled);
}

// --- _DeviceCard ---------------------------------------------------------------------

DeviceStatusLook DeviceStatusFor(const std::string& deviceState) {
  using namespace card_colour;
  // Both states before activation share one look. _DeviceCard::update() tests the same pair to
  // show the progress bar, so the two places must change together.
  if (deviceState == device_state::kPending || deviceState == device_state::kProvisioning)
    return {"Preparando el túnel", "emblem-synchronizing-symbolic", kPreparingFg, kPreparingBg};
  if (deviceState == device_state::kActive)
    return {"Dispositivo activo", "emblem-default-symbolic", kActiveFg, kActiveBg};
  if (deviceState == device_state::kRevoking)
    return {"Revocación en curso", home_ui::kHourglassIcon, kPreparingFg, kPreparingBg};
  if (deviceState == device_state::kFailed)
    return {"No se pudo completar el registro", "emblem-important-symbolic", kFailedFg, kFailedBg};
  // A state not named above still gets a chip, in neutral colours and with the state itself in the
  // label. It passes through ShownText() like the other texts from the API.
  return {"Estado del dispositivo: " + ShownText(deviceState),
          "preferences-system-devices-symbolic", kNeutralFg, kNeutralBg};
}

_DeviceCard::_DeviceCard(ScreenController& controller, TaskScope& scope)
    : controller_(controller),
      scope_(scope),
      tile_("computer-symbolic", false),
      progress_(
          3, 4, [this] { return PaletteOf(*this).accent; },
          [this] { return home_ui::WithAlpha(PaletteOf(*this).accent, 0.24); }),
      revoke_(ActionButton::Kind::outlined, "Revocar este dispositivo"),
      revokeIcon_("dialog-error-symbolic", 18, revoke_.contentColour(), kMinusGlyph) {
  set_name("device-card");
  tile_.icon().get_accessible()->set_role(Atk::ROLE_IMAGE);
  tile_.icon().get_accessible()->set_name("Equipo");
  StyleLabel(name_, TextLook{15, 800, std::nullopt, kPlainLineHeight,
                             ColourRole::of(&BrandPalette::textMuted)});
  texts_.pack_start(name_, false, false);
  texts_.pack_start(status_, false, false);
  texts_.set_hexpand(true);
  row_.pack_start(tile_, false, false);
  row_.pack_start(texts_, true, true);

  progress_.set_margin_top(16);
  StyleLabel(pendingText_, Secondary(1.4));
  pendingText_.set_text(
      "El nodo confirmará el alta automáticamente. Puedes dejar esta pantalla abierta.");
  pendingText_.set_margin_top(8);
  StyleLabel(revokingText_, Secondary(1.4));
  revokingText_.set_text(
      "El nodo está quitando este dispositivo. La clave local se borrará cuando llegue la "
      "confirmación.");
  revokingText_.set_margin_top(12);
  revoke_.setForeground(card_colour::kRevoke);
  revoke_.addIcon(revokeIcon_);
  revoke_.set_hexpand(true);
  revoke_.set_margin_top(16);
  // The card is passed only as the widget from which the dialog host is found; the task itself
  // keeps the controller.
  revoke_.signal_clicked().connect(
      [this] { scope_.Spawn(_confirmRevoke(controller_, *this), "Revoking this device"); });

  pack_start(row_, false, false);
  pack_start(progress_, false, false);
  pack_start(pendingText_, false, false);
  pack_start(revokingText_, false, false);
  pack_start(revoke_, false, false);
  show_all();
  // As in _AccessCard, hiding follows show_all() so that the button's label and icon are already
  // visible when update() reveals the button.
  for (Gtk::Widget* part :
       {static_cast<Gtk::Widget*>(&progress_), static_cast<Gtk::Widget*>(&pendingText_),
        static_cast<Gtk::Widget*>(&revokingText_), static_cast<Gtk::Widget*>(&revoke_)})
    Hide(*part);
  update();
}

// Works like _confirmReplacement(), but needs no id: the controller knows which device is its own.
Task<void> _DeviceCard::_confirmRevoke(ScreenController& controller, Gtk::Widget& from) {
  Task<bool> answer = ShowConfirmation(
      from, Confirmation{"Revocar dispositivo",
                         "Se detendrá el túnel y el nodo retirará este dispositivo. Para "
                         "conectarlo de nuevo habrá que registrarlo otra vez.",
                         "Revocar"});
  return IfConfirmed(std::move(answer), [&controller] { return controller.revokeThisDevice(); });
}

// The chip always follows the state, and the parts below it depend on it: progress and its text
// while preparing, a text while revoking, the button when active. For a failed or unknown state
// none of them shows, which leaves the name and the chip.
void _DeviceCard::update() {
  const std::string& state = controller_.deviceState();
  const DeviceStatusLook look = DeviceStatusFor(state);
  tile_.set("computer-symbolic", state == device_state::kActive);
  // The API's name, as plain text.
  const std::string name =
      ShownText(controller_.deviceName().value_or(std::string(kDefaultDeviceName)));
  if (name_.get_text() != name)
    name_.set_text(name);
  status_.set(look.label, look.foreground, look.background, look.icon);
  status_.icon().get_accessible()->set_role(Atk::ROLE_IMAGE);
  status_.icon().get_accessible()->set_name(look.label);

  const bool preparing = state == device_state::kPending || state == device_state::kProvisioning;
  progress_.set_visible(preparing);
  pendingText_.set_visible(preparing);
  revokingText_.set_visible(state == device_state::kRevoking);
  // Being active is not enough: the controller must also allow revoking. Being busy only greys the
  // button out, so the card keeps its height during an operation.
  revoke_.set_visible(state == device_state::kActive && controller_.canRevoke());
  revoke_.set_sensitive(!controller_.busy());
}

}  // namespace tarnivex::client
