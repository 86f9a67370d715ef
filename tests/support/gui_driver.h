// Drives a desktop the way a person would: finds its widgets by accessible
// name and role over AT-SPI, clicks and types with xdotool at their place on
// the screen, and takes screenshots of the display.
//
// The desktop is a GuiSession: a DevStack run's (started with
// `accessibility` on, and may have its app namespace), or one elsewhere, e.g.
// inside a booted container, reached through a wrapper every command goes
// through. The widgets are looked up by tarnivex-gui-probe, run as the
// desktop's user on the desktop's session bus, since the accessibility bus
// admits no one else; every look is a fresh one, so nothing is ever stale.
// Roles are AT-SPI's role names: "push button", "text", "password text",
// "label", "check box", "link", "image", "frame", ...; "*" is any role.
// A widget counts when it shows; one scrolled out of sight in a scrolled
// area is found too (Box::showing false), and reveal() and click() scroll
// the area with the mouse wheel until it shows, as a person would.
// Every wait is bounded; a wait that runs out throws GuiTimeout, whose
// message lists what was on the screen.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/dev_stack.h"

namespace tarnivex::testing {

struct GuiTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The desktop a GuiDriver drives, as the commands run through `wrap` see it:
// paths, ids and addresses are those of where the desktop runs. The probe
// runs there as `uid` and `gid`, xdotool as whoever the wrapper runs
// commands as.
struct GuiSession {
  // Turns a command into one that runs where the desktop runs, e.g. inside
  // its network namespace or its container; every command the driver runs
  // goes through it (none: they run as they are). The commands name their
  // programs by absolute path and set the environment they need.
  using Wrap = std::function<std::vector<std::string>(const std::vector<std::string>&)>;

  std::string display;  // the desktop's X display, e.g. ":99"
  // The display's cookie file, handed to xdotool and to the probe as
  // XAUTHORITY (so the probe's user must be able to read it) and read by
  // this process for its own reads of the screen; empty: they need none, or
  // find it on their own.
  std::string xauthority;
  uid_t uid = 0;  // the desktop's user, whom alone its accessibility bus admits
  gid_t gid = 0;
  std::string home;               // that user's HOME and XDG_RUNTIME_DIR
  std::string runtimeDir;         // (owned by the user)
  std::string sessionBusAddress;  // the desktop's session bus, e.g. unix:path=/run/user/1000/bus
  // tarnivex-gui-probe: builtProbe() on this machine; inside a container,
  // where the build's bin folder is bound.
  std::string probe;
  Wrap wrap;
  // Whether this process can open `display` itself. When not (an X server
  // inside a container), screenshots and pixels are read by the probe and
  // sent over its standard output.
  bool displayReachable = true;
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

  // Empty when this machine can drive a desktop of its own, e.g. a
  // DevStack run's (xdotool, the probe, the accessibility bus's launcher);
  // otherwise why not.
  static std::string unavailableReason();
  // The same for `session`, looked for through its wrapper where the
  // desktop runs (the probe at `session.probe`); nothing on this machine is
  // needed then. Runs a command per file, so the wrapper must work already.
  static std::string unavailableReason(const GuiSession& session);
  // The probe this build made, by its path on this machine.
  static std::string builtProbe();

  // The desktop of a started run: its commands run in the run's app
  // namespace, the probe is the built one, the cookie is the desktop's
  // user's copy, and the display is this process's to read. `stack` must
  // outlive the session.
  static GuiSession sessionOf(const DevStack& stack);

  // sessionOf(stack).
  explicit GuiDriver(const DevStack& stack);
  explicit GuiDriver(GuiSession session);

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
  // The desktop's window (the whole display when none shows) as a PNG file,
  // written by this process.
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
  // `withDisplay`: the probe is handed the display too (only its reads of
  // the screen want it).
  ProbeAnswer probe(const std::vector<std::string>& args, bool withDisplay = false) const;
  void xdotool(const std::vector<std::string>& args) const;
  // `argv` through the session's wrapper.
  std::vector<std::string> wrapped(const std::vector<std::string>& argv) const;
  // The whole screen, or `area` of it, as the probe read it: for a display
  // this process cannot open.
  struct Picture;
  Picture pictureFromProbe(const std::optional<Box>& area) const;

  GuiSession session_;
};

}  // namespace tarnivex::testing
