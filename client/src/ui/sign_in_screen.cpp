#include "ui/sign_in_screen.h"

#include <glib.h>
#include <gtkmm/cssprovider.h>
#include <pango/pango.h>

#include <algorithm>
#include <cmath>
#include <exception>

#include "failure_log.h"
#include "ui/app_theme.h"
#include "ui/fonts.h"
#include "ui/message_in_view.h"

namespace tarnivex::client {

namespace {

// What the customer was doing, for the log line of a failure.
constexpr char kOpeningRecovery[] = "Opening the password recovery page";

// The form's fixed gaps.
constexpr int kColumnMarginSide = 20;
constexpr int kColumnMarginEnd = 8;
constexpr int kSpaceAboveHero = 4;
constexpr int kSpaceBelowHero = 12;
constexpr int kFormPaddingSide = 18;
constexpr int kFormPaddingTop = 12;
constexpr int kFormPaddingBottom = 18;
constexpr int kFieldLabelGap = 5;
constexpr int kFieldGap = 16;
constexpr int kSpaceAboveMainButton = 22;
constexpr int kSpaceAboveModeSwitch = 10;
constexpr int kCardSpaceBelow = 16;

// The notice card's colours: the same pale red in both themes.
constexpr const char* kNoticeCardCss =
    ".notice-card { background-color: #FFF1F0; background-image: none;"
    " border: 1px solid rgba(166, 50, 50, 0.22); border-radius: 13px; padding: 13px; }\n"
    ".notice-text { color: #A63232; font-size: 13px; }\n";

// One character of `text` from byte `at`, and where the next starts. A
// broken sequence reads as one replacement character per byte.
char32_t NextCharacter(std::string_view text, std::size_t& at) {
  const gunichar c =
      g_utf8_get_char_validated(text.data() + at, static_cast<gssize>(text.size() - at));
  if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
    ++at;
    return 0xFFFD;
  }
  at = static_cast<std::size_t>(g_utf8_next_char(text.data() + at) - text.data());
  return static_cast<char32_t>(c);
}

// A label in one of the theme's text styles at another size or weight: the
// style's class carries the colour (which follows the theme's fade), the
// attributes the rest.
void StyleLabel(Gtk::Label& label, const TextStyle& style, double size, int weight,
                std::optional<double> lineHeight) {
  ApplyTextStyle(label, style);
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes,
                         pango_attr_size_new_absolute(static_cast<int>(size * PANGO_SCALE)));
  if (weight > 0)
    pango_attr_list_insert(attributes, pango_attr_weight_new(static_cast<PangoWeight>(weight)));
  if (lineHeight)
    pango_attr_list_insert(attributes, pango_attr_line_height_new(*lineHeight));
  gtk_label_set_attributes(label.gobj(), attributes);
  pango_attr_list_unref(attributes);
}

// The label over a field, which also names the field for assistive
// technologies.
void FieldLabel(Gtk::Label& label, const char* text, Gtk::Entry& field) {
  label.set_text(text);
  label.set_mnemonic_widget(field);
  field.get_accessible()->set_name(text);
  StyleLabel(label, text_style::titleMedium, 13, 700, std::nullopt);
  label.set_xalign(0);
  label.set_margin_bottom(kFieldLabelGap);
}

}  // namespace

// --- The form's rules ----------------------------------------------------------

bool IsUnicodeWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string TrimWhiteSpace(std::string_view text) {
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = at;
    if (!IsUnicodeWhiteSpace(NextCharacter(text, at))) {
      begin = std::min(begin, start);
      end = at;
    }
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::size_t Utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t at = 0; at < text.size();)
    units += NextCharacter(text, at) >= 0x10000 ? 2 : 1;
  return units;
}

std::optional<std::string> ValidateUsername(std::string_view text) {
  // ^[A-Za-z0-9_]{3,32}$ on the trimmed text.
  const std::string trimmed = TrimWhiteSpace(text);
  const bool allowed = std::all_of(trimmed.begin(), trimmed.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (allowed && trimmed.size() >= 3 && trimmed.size() <= 32)
    return std::nullopt;
  return "Usa entre 3 y 32 letras, números o guion bajo.";
}

std::optional<std::string> ValidateEmail(std::string_view text) {
  // Empty, or ^[^\s@]+@[^\s@]+\.[^\s@]+$ on the trimmed text: one at sign
  // after something, no white space anywhere, and after the at sign a dot
  // with something on both sides.
  const std::string trimmed = TrimWhiteSpace(text);
  if (trimmed.empty())
    return std::nullopt;
  std::u32string characters;
  for (std::size_t at = 0; at < trimmed.size();)
    characters.push_back(NextCharacter(trimmed, at));
  const bool anySpace = std::any_of(characters.begin(), characters.end(), IsUnicodeWhiteSpace);
  const std::size_t atSign = characters.find(U'@');
  bool valid = !anySpace && atSign != std::u32string::npos && atSign > 0 &&
               characters.find(U'@', atSign + 1) == std::u32string::npos;
  if (valid) {
    const std::u32string domain = characters.substr(atSign + 1);
    valid = false;
    for (std::size_t i = 1; i + 1 < domain.size(); ++i)
      valid = valid || domain[i] == U'.';
  }
  if (valid)
    return std::nullopt;
  return "Escribe un correo válido o deja el campo vacío.";
}

std::optional<std::string> ValidatePassword(std::string_view text, bool creatingAccount) {
  // As typed: spaces count.
  if (creatingAccount) {
    const std::size_t length = Utf16Length(text);
    if (length >= 12 && length <= 128)
      return std::nullopt;
    return "Usa una contraseña de 12 a 128 caracteres.";
  }
  if (!text.empty())
    return std::nullopt;
  return "Escribe tu contraseña.";
}

std::string PasswordRecoveryUrl(const BaseUri& apiBaseUri) {
  BaseUri page = apiBaseUri;
  page.path = "/auth/forgot-password";
  return page.toString();
}

// --- _PaintedLabel ---------------------------------------------------------------

bool _PaintedLabel::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  // Where the label itself would put its text (alignment, padding), in our
  // own coordinates.
  int x = 0;
  int y = 0;
  get_layout_offsets(x, y);
  const Gtk::Allocation allocation = get_allocation();
  setSourceRgba(cr, colour_ ? colour_() : Rgba::fromArgb(0xFF000000));
  cr->move_to(x - allocation.get_x(), y - allocation.get_y());
  get_layout()->show_in_cairo_context(cr);
  return true;
}

// --- _NoticeCard ---------------------------------------------------------------------

_NoticeCard::_NoticeCard() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {
  auto provider = Gtk::CssProvider::create();
  provider->load_from_data(kNoticeCardCss);
  // Above the theme's own stylesheet, which colours every label.
  get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_USER + 2);
  label_.get_style_context()->add_provider(provider, GTK_STYLE_PROVIDER_PRIORITY_USER + 2);
  get_style_context()->add_class("notice-card");
  label_.get_style_context()->add_class("notice-text");
  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_line_height_new(1.45));
  gtk_label_set_attributes(label_.gobj(), attributes);
  pango_attr_list_unref(attributes);
  label_.set_xalign(0);
  label_.set_line_wrap(true);
  label_.set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
  set_margin_bottom(kCardSpaceBelow);
  pack_start(label_, false, false);
}

void _NoticeCard::setMessage(const std::string& message) {
  // Messages come from the API: plain text, never markup.
  if (label_.get_text() != message)
    label_.set_text(message);
}

// --- _SignInMainButton -------------------------------------------------------------

_SignInMainButton::Shadow _SignInMainButton::ShadowFor(const BrandPalette& palette, bool enabled,
                                                       bool hoveredOrFocused) {
  if (!enabled)
    return Shadow{Rgba{}, 0};
  Rgba colour = palette.accent;
  colour.alpha *= hoveredOrFocused ? 0.38 : 0.2;
  return Shadow{colour, hoveredOrFocused ? 14.0 : 8.0};
}

_SignInMainButton::_SignInMainButton()
    : ring_(17, 2, [] { return Rgba::fromArgb(0xFFFFFFFF); }),
      addPerson_("contact-new-symbolic", 20, [this] { return contentColour(); }),
      arrow_(kArrowIcon, 20, [this] { return contentColour(); }),
      label_([this] { return contentColour(); }) {
  get_style_context()->add_class("filled");
  get_style_context()->add_class("sign-in-main");
  set_hexpand(true);
  // The strongest shadow: lifted by 7 and blurred three sigmas beyond.
  setOverhang(
      static_cast<int>(std::ceil(ShadowOffset(14) + 3 * BlurSigmaForRadius(ShadowBlurRadius(14)))));

  PangoAttrList* attributes = pango_attr_list_new();
  pango_attr_list_insert(attributes, pango_attr_family_new(kFontFamilyPixel));
  pango_attr_list_insert(attributes,
                         pango_attr_size_new_absolute(static_cast<int>(kLabelSize * PANGO_SCALE)));
  pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_NORMAL));
  gtk_label_set_attributes(label_.gobj(), attributes);
  pango_attr_list_unref(attributes);
  label_.set_ellipsize(Pango::ELLIPSIZE_END);

  content_.set_halign(Gtk::ALIGN_CENTER);
  content_.set_valign(Gtk::ALIGN_CENTER);
  content_.pack_start(ring_, false, false);
  content_.pack_start(addPerson_, false, false);
  content_.pack_start(arrow_, false, false);
  content_.pack_start(label_, false, false);
  add(content_);
  content_.show_all();
  // One icon at a time, whatever shows the page.
  for (Gtk::Widget* icon : std::initializer_list<Gtk::Widget*>{&ring_, &addPerson_, &arrow_})
    icon->set_no_show_all(true);
}

void _SignInMainButton::setContent(const std::string& label, Icon icon) {
  if (label != labelText_) {
    labelText_ = label;
    label_.set_text(label);
    get_accessible()->set_name(label);
  }
  icon_ = icon;
  ring_.set_visible(icon == Icon::progress);
  addPerson_.set_visible(icon == Icon::addPerson);
  arrow_.set_visible(icon == Icon::arrow);
}

_SignInMainButton::Shadow _SignInMainButton::shadow() const {
  return ShadowFor(PaletteOf(*this), is_sensitive(), hovered() || keyboardFocused());
}

Rgba _SignInMainButton::fillColour() const {
  const BrandPalette palette = PaletteOf(*this);
  if (is_sensitive())
    return palette.accent;
  Rgba colour = palette.textPrimary;
  colour.alpha *= 0.12;
  return colour;
}

Rgba _SignInMainButton::contentColour() const {
  const BrandPalette palette = PaletteOf(*this);
  return is_sensitive() ? palette.onAccent : DisabledContentColour(palette);
}

bool _SignInMainButton::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  const Rect rect{0, 0, static_cast<double>(width), static_cast<double>(height)};
  const Shadow current = shadow();
  if (current.elevation > 0 && current.colour.alpha > 0) {
    const double sigma = BlurSigmaForRadius(ShadowBlurRadius(current.elevation));
    // The blurred shape is kept while the size and blur stay: the busy ring
    // repaints the button every frame.
    if (!shadowMask_.surface || shadowMask_.width != width || shadowMask_.height != height ||
        shadowMask_.sigma != sigma) {
      shadowMask_ = MakeSoftMask(width, height, sigma, [&](const auto& maskCr) {
        appendPixelStepPath(maskCr, rect);
        maskCr->fill();
      });
    }
    PaintSoftMask(cr, shadowMask_, 0, ShadowOffset(current.elevation), current.colour);
  }
  cr->begin_new_path();
  appendPixelStepPath(cr, rect);
  setSourceRgba(cr, fillColour());
  cr->fill();
  if (Gtk::Widget* child = get_child())
    propagate_draw(*child, cr);
  return true;
}

// --- SignInScreen ---------------------------------------------------------------------

void SignInScreen::_Column::get_preferred_width_vfunc(int& minimum, int& natural) const {
  Gtk::Box::get_preferred_width_vfunc(minimum, natural);
  // Centred, the column is given its natural width where there is room.
  natural = std::max(minimum, kMaxColumnWidth);
}

SignInScreen::SignInScreen(ScreenController& controller, UrlOpener& opener)
    : controller_(controller),
      opener_(opener),
      viewport_(scroller_.get_hadjustment(), scroller_.get_vadjustment()),
      username_("Escribe tu nombre de usuario"),
      email_("nombre@ejemplo.com"),
      password_("Escribe tu contraseña"),
      recoveryLink_("¿Olvidaste tu contraseña?", 4, 4, 40),
      modeSwitch_("Crear cuenta", 4, 8, 48) {
  set_name("sign-in-screen");

  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.set_shadow_type(Gtk::SHADOW_NONE);
  scroller_.set_vexpand(true);
  viewport_.set_shadow_type(Gtk::SHADOW_NONE);
  column_.set_halign(Gtk::ALIGN_CENTER);
  column_.set_valign(Gtk::ALIGN_START);
  column_.set_margin_start(kColumnMarginSide);
  column_.set_margin_end(kColumnMarginSide);
  column_.set_margin_top(kColumnMarginEnd);
  column_.set_margin_bottom(kColumnMarginEnd);
  // Moving the focus with the keyboard scrolls the focused control into
  // view.
  column_.set_focus_vadjustment(scroller_.get_vadjustment());

  hero_.set_margin_top(kSpaceAboveHero);
  hero_.set_margin_bottom(kSpaceBelowHero);
  column_.pack_start(hero_, false, false);
  column_.pack_start(configurationCard_, false, false);
  // The controller's message keeps a further gap below its card.
  noticeCard_.set_margin_bottom(kCardSpaceBelow + 16);
  column_.pack_start(noticeCard_, false, false);
  BuildForm();
  column_.pack_start(form_, false, false);

  viewport_.add(column_);
  scroller_.add(viewport_);
  pack_start(scroller_, true, true);
  show_all();
  // What update() shows and hides stays out of any later show_all().
  for (Gtk::Widget* shownByState :
       std::initializer_list<Gtk::Widget*>{&configurationCard_, &noticeCard_, &emailGroup_,
                                           &recoveryGroup_, &recoveryMessageLabel_})
    shownByState->set_no_show_all(true);
  recoveryMessageLabel_.hide();
  ExposeAsAlert(noticeCard_);
  ExposeAsAlert(configurationCard_);
  // A field that shows an error checks itself again as it is edited, so
  // the message goes as soon as the text is right (or changes to what is
  // still wrong); a field without one stays quiet until the next submit.
  username_.entry().signal_changed().connect([this] {
    if (username_.error())
      username_.setError(ValidateUsername(username_.entry().get_text().raw()));
  });
  email_.entry().signal_changed().connect([this] {
    if (email_.error())
      email_.setError(ValidateEmail(email_.entry().get_text().raw()));
  });
  password_.entry().signal_changed().connect([this] {
    if (password_.error())
      password_.setError(
          ValidatePassword(password_.entry().get_text().raw(), controller_.registrationMode()));
  });
  update();
}

void SignInScreen::BuildForm() {
  form_.set_margin_start(kFormPaddingSide);
  form_.set_margin_end(kFormPaddingSide);
  form_.set_margin_top(kFormPaddingTop);
  form_.set_margin_bottom(kFormPaddingBottom);

  // User name: Enter goes on to the next field shown.
  Gtk::Entry& username = username_.entry();
  FieldLabel(usernameLabel_, "Nombre de usuario", username);
  username.set_input_purpose(Gtk::INPUT_PURPOSE_FREE_FORM);
  username.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK);
  username.signal_activate().connect([this] {
    Gtk::Entry& next = emailGroup_.get_visible() ? email_.entry() : password_.entry();
    gtk_entry_grab_focus_without_selecting(next.gobj());
  });
  form_.pack_start(usernameLabel_, false, false);
  form_.pack_start(username_, false, false);

  // E-mail, in creation mode only.
  Gtk::Entry& email = email_.entry();
  FieldLabel(emailLabel_, "Correo electrónico (opcional)", email);
  email.set_input_purpose(Gtk::INPUT_PURPOSE_EMAIL);
  email.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK);
  email.signal_activate().connect(
      [this] { gtk_entry_grab_focus_without_selecting(password_.entry().gobj()); });
  emailGroup_.set_margin_top(kFieldGap);
  emailGroup_.pack_start(emailLabel_, false, false);
  emailGroup_.pack_start(email_, false, false);
  form_.pack_start(emailGroup_, false, false);

  // Password: hidden unless asked; Enter submits.
  Gtk::Entry& password = password_.entry();
  FieldLabel(passwordLabel_, "Contraseña", password);
  passwordLabel_.set_margin_top(kFieldGap);
  password.set_input_purpose(Gtk::INPUT_PURPOSE_PASSWORD);
  password.set_input_hints(Gtk::INPUT_HINT_NO_SPELLCHECK);
  password.set_visibility(false);
  password.signal_activate().connect([this] { PasswordDone(); });
  password_.setSuffix(visibility_);
  visibility_.signal_clicked().connect([this] { SetPasswordVisible(!passwordVisible_); });
  form_.pack_start(passwordLabel_, false, false);
  form_.pack_start(password_, false, false);

  // Recovery, in sign-in mode only.
  recoveryLink_.set_halign(Gtk::ALIGN_END);
  recoveryLink_.signal_clicked().connect(
      [this] { scope_.Spawn(_openPasswordRecovery(), "Opening the password recovery page"); });
  StyleLabel(recoveryMessageLabel_, text_style::bodyMedium, 12, 0, std::nullopt);
  recoveryMessageLabel_.set_halign(Gtk::ALIGN_END);
  recoveryMessageLabel_.set_xalign(1);
  recoveryMessageLabel_.set_line_wrap(true);
  recoveryGroup_.pack_start(recoveryLink_, false, false);
  recoveryGroup_.pack_start(recoveryMessageLabel_, false, false);
  form_.pack_start(recoveryGroup_, false, false);

  main_.set_margin_top(kSpaceAboveMainButton);
  main_.signal_clicked().connect([this] { Submit(); });
  form_.pack_start(main_, false, false);

  // The mode switch: a question and a link on one centred line; the
  // question wraps when the line is narrow.
  StyleLabel(modeQuestion_, text_style::bodyLarge, 14, 0, 1.45);
  modeQuestion_.set_line_wrap(true);
  modeQuestion_.set_justify(Gtk::JUSTIFY_CENTER);
  modeQuestion_.set_valign(Gtk::ALIGN_CENTER);
  modeSwitch_.set_valign(Gtk::ALIGN_CENTER);
  modeSwitch_.signal_clicked().connect([this] { controller_.toggleRegistrationMode(); });
  modeSwitchRow_.set_halign(Gtk::ALIGN_CENTER);
  modeSwitchRow_.set_margin_top(kSpaceAboveModeSwitch);
  modeSwitchRow_.pack_start(modeQuestion_, false, false);
  modeSwitchRow_.pack_start(modeSwitch_, false, false);
  form_.pack_start(modeSwitchRow_, false, false);
}

void SignInScreen::update() {
  const bool creating = controller_.registrationMode();
  const bool busy = controller_.busy();
  const AppEnvironment& environment = controller_.environment();
  const bool configured = environment.isConfigured();

  if (!configured) {
    const std::string message = environment.configurationError().value_or(kUnconfiguredMessage);
    if (!configurationCard_.get_visible() || configurationCard_.label().get_text() != message)
      AnnounceAlert(configurationCard_, message);
    configurationCard_.setMessage(message);
  }
  configurationCard_.set_visible(!configured);
  const std::optional<std::string>& notice = controller_.notice();
  const bool noticeIsNew =
      notice && (!noticeCard_.get_visible() || noticeCard_.label().get_text() != *notice);
  if (notice)
    noticeCard_.setMessage(*notice);
  noticeCard_.set_visible(notice.has_value());
  if (noticeIsNew) {
    // Brought into sight and read out: the form may be scrolled away from
    // it on a short window.
    AnnounceAlert(noticeCard_, *notice);
    revealer_.reveal(noticeCard_, noticeCard_);
  }

  // The e-mail field leaves with creation mode and comes back without its
  // old message; its text stays.
  emailGroup_.set_visible(creating);
  if (!creating)
    email_.setError(std::nullopt);
  recoveryGroup_.set_visible(!creating);

  main_.setContent(creating ? "Crear cuenta" : "Iniciar sesión",
                   busy       ? _SignInMainButton::Icon::progress
                   : creating ? _SignInMainButton::Icon::addPerson
                              : _SignInMainButton::Icon::arrow);
  main_.set_sensitive(!busy && configured);
  modeQuestion_.set_text(creating ? "¿Ya tienes cuenta?" : "¿No tienes cuenta?");
  modeSwitch_.setText(creating ? "Iniciar sesión" : "Crear cuenta");
  modeSwitch_.set_sensitive(!busy);
  // The painted parts read the palette when drawn.
  queue_draw();
}

bool SignInScreen::validateForm() {
  const bool creating = controller_.registrationMode();
  username_.setError(ValidateUsername(username_.entry().get_text().raw()));
  email_.setError(creating ? ValidateEmail(email_.entry().get_text().raw()) : std::nullopt);
  password_.setError(ValidatePassword(password_.entry().get_text().raw(), creating));
  return !username_.error() && !email_.error() && !password_.error();
}

Task<void> SignInScreen::_submit() {
  if (!validateForm())
    co_return;
  // As typed: the controller trims what it must.
  co_await controller_.authenticate(username_.entry().get_text().raw(),
                                    password_.entry().get_text().raw(),
                                    email_.entry().get_text().raw());
  // Reached only while the page lives: the page's scope destroys this task
  // with it.
  password_.entry().set_text("");
}

Task<void> SignInScreen::_openPasswordRecovery() {
  const std::optional<BaseUri>& base = controller_.environment().apiBaseUri();
  if (!base)
    co_return;
  bool opened = false;
  try {
    opened = co_await opener_.open(PasswordRecoveryUrl(*base));
    if (!opened)
      LogShownFailure(kOpeningRecovery, "the desktop did not open it");
  } catch (const std::exception&) {
    LogShownFailure(kOpeningRecovery, std::current_exception());
  }
  // Reached only while the page lives (see _submit).
  SetRecoveryMessage(opened ? std::nullopt : std::optional<std::string>(kRecoveryFailedMessage));
}

void SignInScreen::Submit() {
  scope_.Spawn(_submit(), "Signing in");
}

void SignInScreen::PasswordDone() {
  // The same rule as the main button's, except for busy: the controller
  // itself refuses a second operation.
  if (!controller_.environment().isConfigured())
    return;
  Submit();
}

void SignInScreen::SetPasswordVisible(bool visible) {
  passwordVisible_ = visible;
  password_.entry().set_visibility(visible);
  visibility_.setShown(visible);
}

void SignInScreen::SetRecoveryMessage(std::optional<std::string> message) {
  recoveryMessage_ = std::move(message);
  recoveryMessageLabel_.set_text(recoveryMessage_.value_or(""));
  recoveryMessageLabel_.set_visible(recoveryMessage_.has_value());
}

}  // namespace tarnivex::client
