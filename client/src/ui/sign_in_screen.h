// The page shown while nobody is signed in: the login scene above a form
// that signs in to an account or creates one (the controller's mode), the
// controller's messages, the password-recovery link and the switch between
// the two modes. Built once; update() follows the controller in place, so
// what was typed survives every change (the e-mail field is only hidden in
// sign-in mode, its text kept).
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/viewport.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.h"
#include "async/task_scope.h"
#include "ui/animated_login_hero.h"
#include "ui/brand_icons.h"
#include "ui/link_button.h"
#include "ui/message_in_view.h"
#include "ui/pixel_field.h"
#include "ui/screen_controller.h"
#include "ui/screen_page.h"
#include "ui/url_opener.h"

namespace tarnivex::client {

// --- The form's rules, as pure functions ---

// Unicode's White_Space property: what trimming removes and what the e-mail
// rule refuses.
bool IsUnicodeWhiteSpace(char32_t c);
// `text` without white space at either end.
std::string TrimWhiteSpace(std::string_view text);
// The length in UTF-16 code units: a character beyond the basic plane
// counts twice.
std::size_t Utf16Length(std::string_view text);

// Each validator's message, or none when the text passes.
std::optional<std::string> ValidateUsername(std::string_view text);
std::optional<std::string> ValidateEmail(std::string_view text);
std::optional<std::string> ValidatePassword(std::string_view text, bool creatingAccount);

// The provider's recovery page: the API's origin (scheme, host and port)
// with the path "/auth/forgot-password".
std::string PasswordRecoveryUrl(const BaseUri& apiBaseUri);

inline constexpr const char* kRecoveryFailedMessage = "No se pudo abrir el portal.";
inline constexpr const char* kUnconfiguredMessage = "Configura el API para continuar.";

// --- The page's own views ---

// A label painted in a colour asked for at every draw, so it follows the
// theme's fade and its control's state.
class _PaintedLabel : public Gtk::Label {
 public:
  explicit _PaintedLabel(ColourSource colour) : colour_(std::move(colour)) {}

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  ColourSource colour_;
};

// A message of the page: a rounded pale-red box with dark red text, the
// same in both themes, for errors and confirmations alike.
class _NoticeCard : public Gtk::Box {
 public:
  _NoticeCard();
  void setMessage(const std::string& message);
  Gtk::Label& label() { return label_; }

 private:
  Gtk::Label label_;
};

// The form's main button: filled in the accent, in the stepped shape, over
// a soft shadow of that shape; an icon (busy ring, add-person or arrow) and
// a label in the pixel font.
class _SignInMainButton : public SelfDrawnButton {
 public:
  enum class Icon { progress, addPerson, arrow };

  // The shadow under it. The elevation lifts the shadow by half of it and
  // blurs it with a radius equal to it: 8 casts it 4 down with a blur of 8
  // (sigma 5.1), 14 casts it 7 down with a blur of 14 (sigma 8.6), 0 casts
  // none.
  struct Shadow {
    Rgba colour;
    double elevation = 0;
    bool operator==(const Shadow&) const = default;
  };
  static Shadow ShadowFor(const BrandPalette& palette, bool enabled, bool hoveredOrFocused);
  static double ShadowOffset(double elevation) { return elevation / 2; }
  static double ShadowBlurRadius(double elevation) { return elevation; }

  static constexpr int kMinimumHeight = 54;
  static constexpr double kLabelSize = 14;
  static constexpr int kArrowIcon = 57456;

  _SignInMainButton();

  void setContent(const std::string& label, Icon icon);
  const std::string& labelText() const { return labelText_; }
  Icon icon() const { return icon_; }
  Shadow shadow() const;
  Rgba fillColour() const;
  Rgba contentColour() const;

  ProgressRing& progressRing() { return ring_; }
  StandardIcon& addPersonIcon() { return addPerson_; }
  PixelIcon& arrowIcon() { return arrow_; }
  Gtk::Label& label() { return label_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Gtk::Box content_{Gtk::ORIENTATION_HORIZONTAL, 8};
  ProgressRing ring_;
  StandardIcon addPerson_;
  PixelIcon arrow_;
  _PaintedLabel label_;
  std::string labelText_;
  Icon icon_ = Icon::arrow;
  SoftMask shadowMask_;
};

class SignInScreen : public ScreenPage {
 public:
  static constexpr int kMaxColumnWidth = 440;

  // `opener` opens the password-recovery page; both must outlive the page.
  SignInScreen(ScreenController& controller, UrlOpener& opener);

  AnimatedLoginHero& hero() { return hero_; }

  // Follows the controller: mode, busy, configuration and notice.
  void update() override;

  // Validates every field (their messages appear under them) and, when all
  // pass, hands the texts as typed to the controller and waits; then
  // empties the password, whatever the outcome.
  Task<void> _submit();
  // Opens the provider's recovery page and shows a message under the link
  // when that failed.
  Task<void> _openPasswordRecovery();
  // Runs every validator and shows its message; true when none objected.
  bool validateForm();

  // The parts, for the tests.
  Gtk::ScrolledWindow& scroller() { return scroller_; }
  Gtk::Box& column() { return column_; }
  PixelField& usernameField() { return username_; }
  PixelField& emailField() { return email_; }
  PixelField& passwordField() { return password_; }
  Gtk::Widget& emailGroup() { return emailGroup_; }
  PasswordVisibilityButton& visibilityButton() { return visibility_; }
  LinkButton& recoveryLink() { return recoveryLink_; }
  Gtk::Label& recoveryMessageLabel() { return recoveryMessageLabel_; }
  _SignInMainButton& mainButton() { return main_; }
  Gtk::Label& modeQuestion() { return modeQuestion_; }
  LinkButton& modeSwitchButton() { return modeSwitch_; }
  _NoticeCard& configurationCard() { return configurationCard_; }
  _NoticeCard& noticeCard() { return noticeCard_; }
  bool passwordVisible() const { return passwordVisible_; }
  const std::optional<std::string>& recoveryMessage() const { return recoveryMessage_; }

 private:
  void BuildForm();
  void SetPasswordVisible(bool visible);
  void SetRecoveryMessage(std::optional<std::string> message);
  void Submit();
  void PasswordDone();

  ScreenController& controller_;
  UrlOpener& opener_;

  // The page's column: centred, as wide as it may be up to its maximum.
  class _Column : public Gtk::Box {
   public:
    _Column() : Gtk::Box(Gtk::ORIENTATION_VERTICAL) {}

   protected:
    void get_preferred_width_vfunc(int& minimum, int& natural) const override;
  };

  Gtk::ScrolledWindow scroller_;
  Gtk::Viewport viewport_;
  _Column column_;
  AnimatedLoginHero hero_;
  _NoticeCard configurationCard_;
  _NoticeCard noticeCard_;
  Gtk::Box form_{Gtk::ORIENTATION_VERTICAL};

  Gtk::Label usernameLabel_;
  PixelField username_;
  Gtk::Box emailGroup_{Gtk::ORIENTATION_VERTICAL};
  Gtk::Label emailLabel_;
  PixelField email_;
  Gtk::Label passwordLabel_;
  PixelField password_;
  PasswordVisibilityButton visibility_;
  Gtk::Box recoveryGroup_{Gtk::ORIENTATION_VERTICAL};
  LinkButton recoveryLink_;
  Gtk::Label recoveryMessageLabel_;
  _SignInMainButton main_;
  Gtk::Box modeSwitchRow_{Gtk::ORIENTATION_HORIZONTAL, 4};
  Gtk::Label modeQuestion_;
  LinkButton modeSwitch_;

  bool passwordVisible_ = false;
  std::optional<std::string> recoveryMessage_;

  // After the widgets it scrolls to, so it goes first.
  ViewRevealer revealer_{scroller_};
  // Last, so that its tasks go before anything they use.
  TaskScope scope_;
};

}  // namespace tarnivex::client
