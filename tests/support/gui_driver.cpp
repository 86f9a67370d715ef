#include "support/gui_driver.h"

#include <X11/Xlib.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>

#include "support/run_command.h"

#ifndef TARNIVEX_GUI_PROBE_PROGRAM
#error "the build names the probe program"
#endif

namespace tarnivex::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kProbe[] = TARNIVEX_GUI_PROBE_PROGRAM;
constexpr char kXdotool[] = "/usr/bin/xdotool";
constexpr char kSetpriv[] = "/usr/bin/setpriv";
constexpr char kEnv[] = "/usr/bin/env";
constexpr char kTimeout[] = "/usr/bin/timeout";
// One look at a window's widgets takes a fraction of a second; a desktop
// that does not answer its accessibility calls must not hang the test.
constexpr char kProbeLimitSeconds[] = "15";
constexpr auto kPoll = std::chrono::milliseconds(150);
// Between keys: GTK gets each one as its own event, as from a person.
constexpr char kTypeDelayMs[] = "15";
// What GTK reports as the place of a widget scrolled out of sight.
constexpr int kNoPlace = std::numeric_limits<int>::min();  // G_MININT
// Wheel notches one way before the other is tried, for a widget whose place
// is unknown: more than a window's content ever needs.
constexpr int kNotchesEachWay = 12;

std::vector<GuiDriver::Box> boxesOf(const std::string& text) {
  std::vector<GuiDriver::Box> boxes;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    GuiDriver::Box box;
    int showing = 1;
    if (fields >> box.x >> box.y >> box.width >> box.height >> showing) {
      box.showing = showing == 1;
      boxes.push_back(box);
    }
  }
  return boxes;
}

}  // namespace

std::string GuiDriver::unavailableReason() {
  for (const char* tool : {kXdotool, kSetpriv, kTimeout, kProbe, "/usr/libexec/at-spi-bus-launcher",
                           "/usr/share/defaults/at-spi2/accessibility.conf"}) {
    if (::access(tool, X_OK) != 0 && ::access(tool, R_OK) != 0) {
      return std::string(tool) + " is missing (scripts/install-deps installs the tools)";
    }
  }
  return {};
}

GuiDriver::GuiDriver(const DevStack& stack) : stack_(stack) {}

GuiDriver::ProbeAnswer GuiDriver::probe(const std::vector<std::string>& args) const {
  const DevStackInfo& info = stack_.info();
  std::vector<std::string> argv = {
      kEnv, "-i", "PATH=/usr/bin:/bin", "HOME=" + info.desktopHome,
      "XDG_RUNTIME_DIR=" + info.desktopRuntimeDir,
      "DBUS_SESSION_BUS_ADDRESS=" + info.sessionBusAddress, "GSETTINGS_BACKEND=memory",
      // libatspi keeps its caches to the end; in a
      // sanitizer tree that is no leak of ours.
      "ASAN_OPTIONS=detect_leaks=0", kSetpriv, "--reuid=" + std::to_string(info.desktopUid),
      "--regid=" + std::to_string(info.desktopGid), "--init-groups", "--", kTimeout, "-k", "2",
      kProbeLimitSeconds, kProbe};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandOutput output = runCommand(stack_.inAppNamespace(argv));
  return {output.exitStatus, output.out, output.err};
}

std::vector<GuiDriver::Box> GuiDriver::findAll(const std::string& role,
                                               const std::string& name) const {
  const ProbeAnswer answer = probe({"find", role, name});
  return answer.status == 0 ? boxesOf(answer.out) : std::vector<Box>{};
}

std::optional<GuiDriver::Box> GuiDriver::find(const std::string& role,
                                              const std::string& name) const {
  for (const Box& box : findAll(role, name)) {
    if (box.showing) {
      return box;
    }
  }
  return std::nullopt;
}

GuiDriver::Box GuiDriver::waitFor(const std::string& role, const std::string& name,
                                  std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (true) {
    if (const auto box = find(role, name)) {
      return *box;
    }
    if (Clock::now() > end) {
      throw GuiTimeout("no " + role + " \"" + name + "\" within " + std::to_string(limit.count()) +
                       " ms; on screen:\n" + tree());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

GuiDriver::Box GuiDriver::reveal(const std::string& role, const std::string& name,
                                 std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  int notches = 0;
  while (true) {
    const std::vector<Box> boxes = findAll(role, name);
    std::optional<int> wheel;  // the button that turns towards the widget
    if (!boxes.empty()) {
      const std::vector<Box> areas = findAll("viewport", "*");
      for (const Box& box : boxes) {
        if (!box.showing) {
          continue;
        }
        // GTK counts a widget cut by the area's edge as showing; its middle,
        // where the click goes, must be in sight too.
        const Box* cutBy = nullptr;
        for (const Box& area : areas) {
          const bool across = box.centerX() >= area.x && box.centerX() < area.x + area.width;
          const bool outside = box.centerY() < area.y || box.centerY() >= area.y + area.height;
          if (area.showing && across && outside) {
            cutBy = &area;
          }
        }
        if (cutBy == nullptr) {
          return box;
        }
        wheel = box.centerY() < cutBy->y ? 4 : 5;
      }
      // GTK gives no place for a widget out of sight (G_MININT): the way is
      // then down first, then up twice as far, then down three times as far,
      // and so on, so that each sweep passes the start and reaches further.
      const Box& target = boxes.front();
      if (!wheel) {
        const bool above = !areas.empty() && target.y < areas.front().y;
        int sweep = 0;
        for (int covered = kNotchesEachWay; notches >= covered;
             covered += (sweep + 2) * kNotchesEachWay) {
          ++sweep;
        }
        wheel = target.y != kNoPlace ? (above ? 4 : 5) : (sweep % 2 == 0 ? 5 : 4);
      }
      // The wheel over the scrolled area, a notch at a time, looking again
      // after each.
      for (const Box& area : areas) {
        if (area.showing) {
          clickAt(area.centerX(), area.centerY(), *wheel);
          ++notches;
          break;
        }
      }
    }
    if (Clock::now() > end) {
      throw GuiTimeout("no " + role + " \"" + name + "\" in sight within " +
                       std::to_string(limit.count()) + " ms; on screen:\n" + tree());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void GuiDriver::waitGone(const std::string& role, const std::string& name,
                         std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (!findAll(role, name).empty()) {
    if (Clock::now() > end) {
      throw GuiTimeout("the " + role + " \"" + name + "\" still shows after " +
                       std::to_string(limit.count()) + " ms; on screen:\n" + tree());
    }
    std::this_thread::sleep_for(kPoll);
  }
}

std::string GuiDriver::waitForAny(const std::vector<std::string>& names,
                                  std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (true) {
    // One look at the whole tree serves every name.
    const std::string screen = tree();
    for (const std::string& name : names) {
      // A line of the tree: role "name" x,y wxh, then " out-of-sight" for
      // one scrolled away.
      const std::string quoted = " \"" + name + "\" ";
      for (size_t at = screen.find(quoted); at != std::string::npos;
           at = screen.find(quoted, at + 1)) {
        const size_t eol = screen.find('\n', at);
        if (screen.substr(at, eol - at).find(" out-of-sight") == std::string::npos) {
          return name;
        }
      }
    }
    if (Clock::now() > end) {
      std::string wanted;
      for (const std::string& name : names) {
        wanted += (wanted.empty() ? "\"" : ", \"") + name + "\"";
      }
      throw GuiTimeout("none of " + wanted + " within " + std::to_string(limit.count()) +
                       " ms; on screen:\n" + screen);
    }
    std::this_thread::sleep_for(kPoll);
  }
}

void GuiDriver::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kEnv, "DISPLAY=" + stack_.info().display, kXdotool};
  argv.insert(argv.end(), args.begin(), args.end());
  runOrThrow(argv);
}

void GuiDriver::click(const std::string& role, const std::string& name,
                      std::chrono::milliseconds limit) const {
  const Box box = reveal(role, name, limit);
  clickAt(box.centerX(), box.centerY());
}

void GuiDriver::clickAt(int x, int y, int button) const {
  // The server hands the motion to GTK before the button, in order. No
  // --sync: xdotool then waits for a motion, which never comes when the
  // pointer is already there (a second wheel notch at the same place).
  xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

void GuiDriver::fill(const std::string& role, const std::string& name, const std::string& text,
                     std::chrono::milliseconds limit) const {
  click(role, name, limit);
  key("ctrl+a");
  type(text);
}

void GuiDriver::type(const std::string& text) const {
  xdotool({"type", "--delay", kTypeDelayMs, "--", text});
}

void GuiDriver::key(const std::string& keys) const {
  xdotool({"key", "--delay", kTypeDelayMs, keys});
}

std::string GuiDriver::tree() const {
  const ProbeAnswer answer = probe({"tree"});
  if (answer.status == 3) {
    return "(no program on the accessibility bus yet)\n";
  }
  return answer.status == 0 ? answer.out
                            : "(the probe failed with status " + std::to_string(answer.status) +
                                  ": " + answer.err + ")\n";
}

void GuiDriver::screenshot(const std::string& pngPath) const {
  Display* display = XOpenDisplay(stack_.info().display.c_str());
  if (display == nullptr) {
    throw std::runtime_error("cannot open display " + stack_.info().display);
  }
  const int screen = DefaultScreen(display);
  const int screenWidth = DisplayWidth(display, screen);
  const int screenHeight = DisplayHeight(display, screen);
  // The desktop's window when it shows, else the whole screen.
  Box area{0, 0, screenWidth, screenHeight, true};
  if (const auto frame = find("frame", "*");
      frame && frame->x >= 0 && frame->y >= 0 && frame->width > 0 && frame->height > 0 &&
      frame->x + frame->width <= screenWidth && frame->y + frame->height <= screenHeight) {
    area = *frame;
  }
  cairo_surface_t* root =
      cairo_xlib_surface_create(display, RootWindow(display, screen),
                                DefaultVisual(display, screen), screenWidth, screenHeight);
  // Copied into an image first: the PNG is written from memory, not from
  // many small reads of the server.
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, area.width, area.height);
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, root, -area.x, -area.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  const cairo_status_t status = cairo_surface_write_to_png(image, pngPath.c_str());
  cairo_surface_destroy(image);
  cairo_surface_destroy(root);
  XCloseDisplay(display);
  if (status != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cannot write " + pngPath + ": " + cairo_status_to_string(status));
  }
}

std::vector<std::uint32_t> GuiDriver::pixels(const Box& box) const {
  Display* display = XOpenDisplay(stack_.info().display.c_str());
  if (display == nullptr) {
    throw std::runtime_error("cannot open display " + stack_.info().display);
  }
  const int screen = DefaultScreen(display);
  cairo_surface_t* root = cairo_xlib_surface_create(
      display, RootWindow(display, screen), DefaultVisual(display, screen),
      DisplayWidth(display, screen), DisplayHeight(display, screen));
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, std::max(box.width, 1),
                                                      std::max(box.height, 1));
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, root, -box.x, -box.y);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(image);
  std::vector<std::uint32_t> result;
  const unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; y < box.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < box.width; ++x) {
      result.push_back(row[x] & 0xFFFFFF);
    }
  }
  cairo_surface_destroy(image);
  cairo_surface_destroy(root);
  XCloseDisplay(display);
  return result;
}

std::string GuiDriver::focused() const {
  // A line of the tree: indent, role, "name", x,y wxh, then its states.
  static const std::regex kLine(R"re(^\s*(.+?) "(.*)" -?\d+,-?\d+ \d+x\d+(.*)$)re");
  std::istringstream lines(tree());
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, kLine) &&
        (" " + match[3].str() + " ").find(" focused ") != std::string::npos) {
      return match[1].str() + ": " + match[2].str();
    }
  }
  return {};
}

std::vector<std::string> GuiDriver::tabTo(const std::string& target, int presses) const {
  std::vector<std::string> path;
  for (int press = 0;; ++press) {
    const std::string now = focused();
    if (path.empty() || path.back() != now) {
      path.push_back(now);
    }
    if (now == target) {
      return path;
    }
    if (press == presses) {
      break;
    }
    key("Tab");
  }
  std::string went;
  for (const std::string& widget : path) {
    went += "\n  " + (widget.empty() ? std::string("(nothing focused)") : widget);
  }
  throw std::runtime_error("Tab never reached " + target + " in " + std::to_string(presses) +
                           " presses; the focus went through:" + went);
}

}  // namespace tarnivex::testing
