// The upper part of the home page: the header's three icon buttons, the
// tunnel card (its state, the secure route drawn as a strip, and the one
// button that connects or disconnects), the controller's notice and the
// privacy note at the foot of the page.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/label.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/task_scope.h"
#include "ui/brand_icons.h"
#include "ui/home_buttons.h"
#include "ui/home_cards.h"
#include "ui/home_icons.h"
#include "ui/screen_controller.h"

namespace tarnivex::client {

// Settings, refresh and sign-out, at the start of the line.
class _Header : public Gtk::Box {
 public:
  _Header(ScreenController& controller, std::function<void()> onOpenSettings, TaskScope& scope);
  void update();

  home_ui::IconButton& settingsButton() { return settings_; }
  home_ui::IconButton& refreshButton() { return refresh_; }
  home_ui::IconButton& logoutButton() { return logout_; }

 private:
  ScreenController& controller_;
  std::function<void()> onOpenSettings_;
  TaskScope& scope_;
  home_ui::IconButton settings_;
  home_ui::IconButton refresh_;
  home_ui::IconButton logout_;
};

// What the page hands the tunnel card, read from the controller.
struct TunnelCardFields {
  VpnConnectionState state = VpnConnectionState::unavailable;
  bool isRegistered = false;
  bool hasAccess = false;
  std::optional<VpnTransition> transition;
  bool canAct = false;
};

// What the tunnel card shows for its fields.
struct TunnelLook {
  std::string title;
  std::string description;
  std::string buttonLabel;
  // A symbolic icon's name, the bolt, or kProgressIcon for the progress
  // indicator.
  std::string buttonIcon;
  bool buttonEnabled = false;
  bool shieldFilled = false;
  // The highlight is the accent, or else the outline colour.
  bool highlightAccent = false;
  bool showHint = false;
};
inline constexpr const char* kProgressIcon = "progress";
TunnelLook DescribeTunnel(const TunnelCardFields& fields);

// An icon over its caption.
class _RouteNode : public Gtk::Box {
 public:
  _RouteNode(const std::string& icon, const std::string& label, const std::string& accessibleName);
  home_ui::HomeIcon& icon() { return icon_; }
  Gtk::Label& label() { return label_; }

 private:
  home_ui::HomeIcon icon_;
  Gtk::Label label_;
};

// A hairline between the nodes, level with their icons.
class _RouteLine : public Gtk::DrawingArea {
 public:
  _RouteLine();

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;
};

// This computer, a line, the padlock, a line, the service.
class _RouteStrip : public Gtk::Box {
 public:
  static constexpr Rgba kLockFill = Rgba::fromArgb(0x2444D4AC);  // #44D4AC at 0.14
  static constexpr Rgba kLockIcon = Rgba::fromArgb(0xFF65E4C0);

  _RouteStrip();
  _RouteNode& device() { return device_; }
  _RouteNode& service() { return service_; }
  _RouteLine& firstLine() { return firstLine_; }
  _RouteLine& secondLine() { return secondLine_; }
  home_ui::IconBackdrop& lockBadge() { return lockBadge_; }

 private:
  _RouteNode device_;
  _RouteLine firstLine_;
  home_ui::IconBackdrop lockBadge_;
  home_ui::HomeIcon lock_;
  _RouteLine secondLine_;
  _RouteNode service_;
};

class _TunnelCard : public home_ui::CardFrame {
 public:
  static constexpr double kBorderWidth = 2;
  static constexpr int kPadding = 20;
  static constexpr home_ui::BoxShadow kShadow{Rgba::fromArgb(0x17102C40), 12, 26};
  static constexpr Rgba kProgressColour = Rgba::fromArgb(0xFF082C24);
  static constexpr Rgba kHintColour = Rgba::fromArgb(0xFFB3C4CE);

  explicit _TunnelCard(std::function<void()> onToggle);
  void update(const TunnelCardFields& fields);

  const TunnelLook& look() const { return look_; }
  Gtk::Label& caption() { return caption_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& description() { return description_; }
  home_ui::IconBackdrop& shieldBadge() { return shieldBadge_; }
  home_ui::HomeIcon& shield() { return shield_; }
  Rgba highlight() const;
  _RouteStrip& routeStrip() { return route_; }
  home_ui::ActionButton& mainButton() { return button_; }
  ProgressRing& progress() { return progress_; }
  home_ui::HomeIcon& buttonIcon() { return buttonIcon_; }
  Gtk::Label& hint() { return hint_; }

 private:
  std::function<void()> onToggle_;
  TunnelLook look_;
  Gtk::Box top_{Gtk::ORIENTATION_HORIZONTAL, 12};
  Gtk::Box heading_{Gtk::ORIENTATION_VERTICAL, 7};
  Gtk::Label caption_;
  Gtk::Label title_;
  home_ui::IconBackdrop shieldBadge_;
  home_ui::HomeIcon shield_;
  Gtk::Label description_;
  _RouteStrip route_;
  home_ui::ActionButton button_;
  ProgressRing progress_;
  home_ui::HomeIcon buttonIcon_;
  Gtk::Label hint_;
};

// The controller's notice, in a rounded red box.
class _Notice : public Gtk::Box {
 public:
  static constexpr Rgba kFill = Rgba::fromArgb(0xFFFFF1F0);
  static constexpr Rgba kBorder = Rgba::fromArgb(0xFFF0CECA);
  static constexpr Rgba kText = Rgba::fromArgb(0xFFA63232);

  _Notice();
  // The message as plain text.
  void setMessage(const std::string& message);
  Gtk::Label& message() { return message_; }

 protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

 private:
  Gtk::Label message_;
};

// Where this device's key is kept.
class _PrivacyNote : public Gtk::Box {
 public:
  _PrivacyNote();
  home_ui::HomeIcon& icon() { return icon_; }
  Gtk::Label& text() { return text_; }

 private:
  home_ui::HomeIcon icon_;
  Gtk::Label text_;
};

}  // namespace tarnivex::client
