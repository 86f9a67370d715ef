// The home page's account and device cards: whether VPN access is enabled
// (or being activated), the choice of a device to retire when the account
// is full, and this computer's registration. Each reads the controller in
// update(); the two destructive operations start only after a confirmation
// dialog, and the answer reaches the controller even when the card has been
// rebuilt or removed meanwhile: the confirmation runs in the page's scope
// and holds only the controller and the values chosen when it opened.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/separator.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/models.h"
#include "async/task.h"
#include "async/task_scope.h"
#include "ui/home_buttons.h"
#include "ui/home_icons.h"
#include "ui/home_style.h"
#include "ui/screen_controller.h"

namespace tarnivex::client {

namespace home_ui {

// A card: `surface` fill, a border of `borderWidth` in `outline` inside its
// edge, square corners, one shadow painted behind it (beyond its
// allocation), and `padding` of inner space around its content.
class CardFrame : public Gtk::Box {
 public:
  CardFrame(double borderWidth, BoxShadow shadow, int padding);
  double borderWidth() const { return borderWidth_; }
  const BoxShadow& shadow() const { return shadow_.shadow(); }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  double borderWidth_;
  ShadowPainter shadow_;
};

}  // namespace home_ui

class _SurfaceCard : public home_ui::CardFrame {
 public:
  static constexpr double kBorderWidth = 1.5;
  static constexpr int kPadding = 18;
  static constexpr home_ui::BoxShadow kShadow{Rgba::fromArgb(0x07172F40), 7, 18};

  _SurfaceCard();
};

// A 42-unit square in surfaceMuted with an icon of 20, in accent when
// active and textMuted otherwise.
class _IconTile : public home_ui::IconBackdrop {
 public:
  static constexpr int kSize = 42;
  static constexpr int kIconSize = 20;

  _IconTile(const std::string& icon, bool isActive);
  void set(const std::string& icon, bool isActive);
  home_ui::HomeIcon& icon() { return icon_; }
  bool isActive() const { return isActive_; }

 private:
  bool isActive_;
  home_ui::HomeIcon icon_;
};

// A small status chip: rounded 12, as narrow as its content; an optional
// icon of 14, then the label (11, weight 700).
class _SmallStatus : public Gtk::Box {
 public:
  _SmallStatus();
  void set(const std::string& label, Rgba foreground, Rgba background,
           std::optional<std::string> icon = std::nullopt);

  Gtk::Label& label() { return label_; }
  home_ui::HomeIcon& icon() { return icon_; }
  Rgba foreground() const { return foreground_; }
  Rgba background() const { return background_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Rgba foreground_;
  Rgba background_;
  home_ui::HomeIcon icon_;
  Gtk::Label label_;
};

// The fixed colours of the cards, the same in both themes.
namespace card_colour {
inline constexpr Rgba kSecondaryText = Rgba::fromArgb(0xFF748594);
inline constexpr Rgba kActivatingFg = Rgba::fromArgb(0xFF0A7180);
inline constexpr Rgba kActivatingBg = Rgba::fromArgb(0xFFE2FAFF);
inline constexpr Rgba kNoAccessFg = Rgba::fromArgb(0xFF9A6810);
inline constexpr Rgba kNoAccessBg = Rgba::fromArgb(0xFFFFF5DF);
inline constexpr Rgba kPreparingFg = Rgba::fromArgb(0xFF98620E);
inline constexpr Rgba kPreparingBg = Rgba::fromArgb(0xFFFFF5DF);
inline constexpr Rgba kActiveFg = Rgba::fromArgb(0xFF08785F);
inline constexpr Rgba kActiveBg = Rgba::fromArgb(0xFFE8F8F2);
inline constexpr Rgba kFailedFg = Rgba::fromArgb(0xFFA63232);
inline constexpr Rgba kFailedBg = Rgba::fromArgb(0xFFFFF1F0);
inline constexpr Rgba kNeutralFg = Rgba::fromArgb(0xFF536574);
inline constexpr Rgba kNeutralBg = Rgba::fromArgb(0xFFEDF2F5);
inline constexpr Rgba kRevoke = Rgba::fromArgb(0xFF9B3C36);
}  // namespace card_colour

class _AccessCard : public _SurfaceCard {
 public:
  enum class Footer { checkAgain, activating, note, noAccess };

  // Operations start in `scope` (the page's).
  _AccessCard(ScreenController& controller, TaskScope& scope);
  void update();

  Footer footer() const { return footer_; }
  _IconTile& tile() { return tile_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& description() { return description_; }
  home_ui::ActionButton& checkAgainButton() { return checkAgain_; }
  _SmallStatus& status() { return status_; }
  Gtk::Label& note() { return note_; }

 private:
  ScreenController& controller_;
  TaskScope& scope_;
  Footer footer_ = Footer::noAccess;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 13};
  _IconTile tile_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label title_;
  Gtk::Label description_;
  Gtk::Box footerBox_{Gtk::ORIENTATION_VERTICAL};
  home_ui::ActionButton checkAgain_;
  home_ui::HomeIcon checkAgainIcon_;
  _SmallStatus status_;
  Gtk::Label note_;
};

// The day, month and year of `time` in the local time zone: "03/11/2025".
std::string _registrationDate(DeviceRecord::TimePoint time);

// One candidate of the replacement choice: a divider, then its name, its
// registration date and notes, and at the end "Elegir" or, while it is
// being retired, an hourglass.
class _CandidateRow : public Gtk::Box {
 public:
  _CandidateRow(const DeviceRecord& record, bool suggested);

  const DeviceRecord& record() const { return record_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& subtitle() { return subtitle_; }
  // Null for a record being retired.
  home_ui::ActionButton* chooseButton() { return choose_.get(); }
  // Null unless the record is being retired.
  home_ui::HomeIcon* hourglass() { return hourglass_.get(); }

 private:
  DeviceRecord record_;
  Gtk::Separator divider_;
  Gtk::Box line_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 2};
  Gtk::Label title_;
  Gtk::Label subtitle_;
  std::unique_ptr<home_ui::ActionButton> choose_;
  std::unique_ptr<home_ui::HomeIcon> hourglass_;
};

class _ReplacementCard : public _SurfaceCard {
 public:
  _ReplacementCard(ScreenController& controller, TaskScope& scope);
  // Rebuilds the rows only when the candidates changed.
  void update();

  // The first candidate not being retired, if any.
  static std::optional<DeviceRecord> Suggested(const std::vector<DeviceRecord>& candidates);
  // Asks through the dialog host `from` is in, then replaces `record` only
  // on yes. The dialog opens before this returns.
  static Task<void> _confirmReplacement(ScreenController& controller, Gtk::Widget& from,
                                        const DeviceRecord& record);

  Gtk::Label& title() { return title_; }
  Gtk::Label& explanation() { return explanation_; }
  const std::vector<std::unique_ptr<_CandidateRow>>& rows() const { return rows_; }
  home_ui::ActionButton& cancelButton() { return cancel_; }
  // How many times the rows were built, for the tests.
  int rowBuilds() const { return rowBuilds_; }

 private:
  void BuildRows(const std::vector<DeviceRecord>& candidates);

  ScreenController& controller_;
  TaskScope& scope_;
  Gtk::Label title_;
  Gtk::Label explanation_;
  Gtk::Box rowsBox_{Gtk::ORIENTATION_VERTICAL};
  std::vector<std::unique_ptr<_CandidateRow>> rows_;
  std::optional<std::vector<DeviceRecord>> shown_;
  int rowBuilds_ = 0;
  home_ui::ActionButton cancel_;
};

// The status shown for a device state.
struct DeviceStatusLook {
  std::string label;
  std::string icon;
  Rgba foreground;
  Rgba background;
};
DeviceStatusLook DeviceStatusFor(const std::string& deviceState);

class _DeviceCard : public _SurfaceCard {
 public:
  _DeviceCard(ScreenController& controller, TaskScope& scope);
  void update();

  // Asks through the dialog host `from` is in, then revokes this device only
  // on yes. The dialog opens before this returns.
  static Task<void> _confirmRevoke(ScreenController& controller, Gtk::Widget& from);

  _IconTile& tile() { return tile_; }
  Gtk::Label& name() { return name_; }
  _SmallStatus& status() { return status_; }
  home_ui::LinearProgress& progress() { return progress_; }
  Gtk::Label& pendingText() { return pendingText_; }
  Gtk::Label& revokingText() { return revokingText_; }
  home_ui::ActionButton& revokeButton() { return revoke_; }

 private:
  ScreenController& controller_;
  TaskScope& scope_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 13};
  _IconTile tile_;
  Gtk::Box texts_{Gtk::ORIENTATION_VERTICAL, 7};
  Gtk::Label name_;
  _SmallStatus status_;
  home_ui::LinearProgress progress_;
  Gtk::Label pendingText_;
  Gtk::Label revokingText_;
  home_ui::ActionButton revoke_;
  home_ui::HomeIcon revokeIcon_;
};

}  // namespace tarnivex::client
