// Drives the desktop of a DevStack run the way a person would: finds its
// widgets by accessible name and role over AT-SPI, clicks and types with
// xdotool at their place on the screen, and takes screenshots of the display.
//
// The run must have been started with `accessibility` on (and may have its
// app namespace). The widgets are looked up by tarnivex-gui-probe, run as the
// desktop's user in the desktop's namespace, since the accessibility bus
// admits no one else; every look is a fresh one, so nothing is ever stale.
// Roles are AT-SPI's role names: "push button", "text", "password text",
// "label", "check box", "link", "image", "frame", ...; "*" is any role.
// A widget counts when it shows; one scrolled out of sight in a scrolled
// area is found too (Box::showing false), and reveal() and click() scroll
// the area with the mouse wheel until it shows, as a person would.
// Every wait is bounded; a wait that runs out throws GuiTimeout, whose
// message lists what was on the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/dev_stack.h"

namespace tarnivex::testing {

struct GuiTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class GuiDriver {
 public:
  struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    bool showing = true;  // false: scrolled out of sight
    int centerX() const { return x + width / 2; }
    int centerY() const { return y + height / 2; }
  };
  static constexpr std::chrono::milliseconds kDefaultWait{20'000};

  // Empty when this machine can drive a desktop (xdotool, the probe, the
  // accessibility bus's launcher); otherwise why not.
  static std::string unavailableReason();

  // `stack` must outlive the driver.
  explicit GuiDriver(const DevStack& stack);

  // Widgets with that role and exactly that name, now, showing or scrolled
  // out of sight.
  std::vector<Box> findAll(const std::string& role, const std::string& name) const;
  // The first one that shows.
  std::optional<Box> find(const std::string& role, const std::string& name) const;
  bool shows(const std::string& role, const std::string& name) const {
    return find(role, name).has_value();
  }
  // Until one shows (its box) or `limit` passes (throws).
  Box waitFor(const std::string& role, const std::string& name,
              std::chrono::milliseconds limit = kDefaultWait) const;
  // Until one is there, then scrolls until it shows; its box. Throws after
  // `limit`.
  Box reveal(const std::string& role, const std::string& name,
             std::chrono::milliseconds limit = kDefaultWait) const;
  // Until there is none, not even out of sight, or `limit` passes (throws).
  void waitGone(const std::string& role, const std::string& name,
                std::chrono::milliseconds limit = kDefaultWait) const;
  // Until one of `names` (any role) shows; which one. Throws after `limit`.
  std::string waitForAny(const std::vector<std::string>& names,
                         std::chrono::milliseconds limit = kDefaultWait) const;

  // Waits for the widget, scrolls it into sight, then clicks its middle with
  // the first button.
  void click(const std::string& role, const std::string& name,
             std::chrono::milliseconds limit = kDefaultWait) const;
  // Button 1 clicks, 4 and 5 turn the wheel up and down.
  void clickAt(int x, int y, int button = 1) const;
  // Clicks the field, selects what it holds and types `text` over it.
  void fill(const std::string& role, const std::string& name, const std::string& text,
            std::chrono::milliseconds limit = kDefaultWait) const;
  // Types into whatever has the keyboard focus.
  void type(const std::string& text) const;
  // Presses keys by xdotool's names, e.g. "Return", "ctrl+a", "Tab".
  void key(const std::string& keys) const;

  // Every widget on screen, one per line, indented by depth: for a failure
  // message or a person finding a widget's name.
  std::string tree() const;
  // The desktop's window (the whole display when none shows) as a PNG file.
  void screenshot(const std::string& pngPath) const;
  // The screen's pixels inside `box`, row by row (0xRRGGBB each).
  std::vector<std::uint32_t> pixels(const Box& box) const;

  // "role: name" of the widget that has the keyboard focus; empty when none
  // has.
  std::string focused() const;
  // Presses Tab until `target` ("role: name") has the focus, at most
  // `presses` times; the widgets the focus went through on the way, the
  // target last. Throws when it never gets there.
  std::vector<std::string> tabTo(const std::string& target, int presses) const;

 private:
  struct ProbeAnswer {
    int status = -1;
    std::string out;
    std::string err;
  };
  ProbeAnswer probe(const std::vector<std::string>& args) const;
  void xdotool(const std::vector<std::string>& args) const;

  const DevStack& stack_;
};

}  // namespace tarnivex::testing
