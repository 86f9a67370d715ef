#include "support/gui_driver.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "support/run_command.h"
#include "support/x_screen.h"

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
constexpr char kTest[] = "/usr/bin/test";
constexpr char kTrue[] = "/usr/bin/true";
constexpr char kAccessibilityLauncher[] = "/usr/libexec/at-spi-bus-launcher";
constexpr char kAccessibilityConfig[] = "/usr/share/defaults/at-spi2/accessibility.conf";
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
// Notches turned between two looks while sweeping for a widget with no
// place: far fewer looks (each one a probe run, slow on a busy machine),
// and still no widget passed unseen, since four notches move a page less
// than the 380 x 730 window's scrolled area shows.
constexpr int kNotchesPerLook = 4;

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

// What a screenshot shows: the desktop's window when it lies on the screen,
// else the whole screen.
GuiDriver::Box shotArea(const std::optional<GuiDriver::Box>& frame, int screenWidth,
                        int screenHeight) {
  if (frame && frame->x >= 0 && frame->y >= 0 && frame->width > 0 && frame->height > 0 &&
      frame->x + frame->width <= screenWidth && frame->y + frame->height <= screenHeight) {
    return *frame;
  }
  return {0, 0, screenWidth, screenHeight, true};
}

void checkWritten(cairo_status_t status, const std::string& pngPath) {
  if (status != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error("cannot write " + pngPath + ": " + cairo_status_to_string(status));
  }
}

// `area` of a screen given as its pixels, row by row, as a PNG file.
void writePng(const std::vector<std::uint32_t>& screen, int screenWidth, const GuiDriver::Box& area,
              const std::string& pngPath) {
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_RGB24, area.width, area.height);
  cairo_surface_flush(image);
  unsigned char* data = cairo_image_surface_get_data(image);
  const int stride = cairo_image_surface_get_stride(image);
  for (int y = 0; data != nullptr && y < area.height; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(data + y * stride);
    const size_t from = static_cast<size_t>(area.y + y) * screenWidth + area.x;
    std::copy_n(screen.begin() + static_cast<long>(from), area.width, row);
  }
  cairo_surface_mark_dirty(image);
  const cairo_status_t status = cairo_surface_write_to_png(image, pngPath.c_str());
  cairo_surface_destroy(image);
  checkWritten(status, pngPath);
}

}  // namespace

struct GuiDriver::Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // row by row, 0xRRGGBB each
};

std::string GuiDriver::unavailableReason() {
  for (const char* tool :
       {kXdotool, kSetpriv, kTimeout, kProbe, kAccessibilityLauncher, kAccessibilityConfig}) {
    if (::access(tool, X_OK) != 0 && ::access(tool, R_OK) != 0) {
      return std::string(tool) + " is missing (scripts/install-deps installs the tools)";
    }
  }
  return {};
}

std::string GuiDriver::unavailableReason(const GuiSession& session) {
  const auto wrapped = [&session](const std::vector<std::string>& argv) {
    return session.wrap ? session.wrap(argv) : argv;
  };
  if (const CommandOutput reached = runCommand(wrapped({kTrue})); !reached.ok()) {
    return "the session's wrapper runs no command: " + reached.describe();
  }
  for (const std::string& file :
       {std::string(kXdotool), std::string(kSetpriv), std::string(kTimeout), session.probe,
        std::string(kAccessibilityLauncher), std::string(kAccessibilityConfig)}) {
    if (!runCommand(wrapped({kTest, "-e", file})).ok()) {
      return file + " is missing where the desktop runs";
    }
  }
  return {};
}

std::string GuiDriver::builtProbe() {
  return kProbe;
}

GuiSession GuiDriver::sessionOf(const DevStack& stack) {
  const DevStackInfo& info = stack.info();
  GuiSession session;
  session.display = info.display;
  session.uid = info.desktopUid;
  session.gid = info.desktopGid;
  session.home = info.desktopHome;
  session.runtimeDir = info.desktopRuntimeDir;
  session.sessionBusAddress = info.sessionBusAddress;
  // The desktop's user's own copy of the cookie: the probe runs as that
  // user, and root may read it too.
  session.xauthority = info.desktopXauthority;
  session.probe = kProbe;
  session.wrap = [&stack](const std::vector<std::string>& argv) {
    return stack.inAppNamespace(argv);
  };
  session.displayReachable = true;
  return session;
}

GuiDriver::GuiDriver(const DevStack& stack) : GuiDriver(sessionOf(stack)) {}

GuiDriver::GuiDriver(GuiSession session) : session_(std::move(session)) {}

std::vector<std::string> GuiDriver::wrapped(const std::vector<std::string>& argv) const {
  return session_.wrap ? session_.wrap(argv) : argv;
}

GuiDriver::ProbeAnswer GuiDriver::probe(const std::vector<std::string>& args,
                                        bool withDisplay) const {
  std::vector<std::string> argv = {kEnv, "-i", "PATH=/usr/bin:/bin", "HOME=" + session_.home,
                                   "XDG_RUNTIME_DIR=" + session_.runtimeDir,
                                   "DBUS_SESSION_BUS_ADDRESS=" + session_.sessionBusAddress,
                                   "GSETTINGS_BACKEND=memory",
                                   // libatspi keeps its caches to the end; in a
                                   // sanitizer tree that is no leak of ours.
                                   "ASAN_OPTIONS=detect_leaks=0"};
  // Only for the screen: with a display, libatspi would look for its bus
  // on the display first.
  if (withDisplay) {
    argv.push_back("DISPLAY=" + session_.display);
    if (!session_.xauthority.empty()) {
      argv.push_back("XAUTHORITY=" + session_.xauthority);
    }
  }
  argv.insert(argv.end(), {kSetpriv, "--reuid=" + std::to_string(session_.uid),
                           "--regid=" + std::to_string(session_.gid), "--init-groups", "--",
                           kTimeout, "-k", "2", kProbeLimitSeconds, session_.probe});
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandOutput output = runCommand(wrapped(argv));
  return {output.exitStatus, output.out, output.err};
}

GuiDriver::Picture GuiDriver::pictureFromProbe(const std::optional<Box>& area) const {
  std::vector<std::string> args = {"pixels"};
  if (area) {
    for (const int value : {area->x, area->y, area->width, area->height}) {
      args.push_back(std::to_string(value));
    }
  }
  const ProbeAnswer answer = probe(args, true);
  if (answer.status != 0) {
    throw std::runtime_error("the probe could not read the display " + session_.display +
                             " (status " + std::to_string(answer.status) + "): " + answer.err);
  }
  // A binary PPM: "P6", the width, the height and 255, each after a
  // space, then one more and three bytes a pixel.
  std::istringstream header(answer.out);
  std::string magic;
  Picture picture;
  int depth = 0;
  header >> magic >> picture.width >> picture.height >> depth;
  const std::streamoff end = header ? static_cast<std::streamoff>(header.tellg()) : -1;
  if (magic != "P6" || depth != 255 || end < 0 || picture.width < 0 || picture.height < 0 ||
      answer.out.size() !=
          static_cast<size_t>(end) + 1 + 3 * static_cast<size_t>(picture.width) * picture.height) {
    throw std::runtime_error("the probe sent no picture of the display " + session_.display + " (" +
                             std::to_string(answer.out.size()) + " bytes)");
  }
  const auto* rgb = reinterpret_cast<const unsigned char*>(answer.out.data() + end + 1);
  picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
  for (std::uint32_t& pixel : picture.pixels) {
    pixel = std::uint32_t{rgb[0]} << 16 | std::uint32_t{rgb[1]} << 8 | rgb[2];
    rgb += 3;
  }
  return picture;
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
    int burst = 1;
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
        burst = target.y != kNoPlace ? 1 : kNotchesPerLook;
      }
      // The wheel over the scrolled area, a notch at a time, looking again
      // after each.
      for (const Box& area : areas) {
        if (area.showing) {
          xdotool({"mousemove", std::to_string(area.centerX()), std::to_string(area.centerY()),
                   "click", "--repeat", std::to_string(burst), "--delay", "30",
                   std::to_string(*wheel)});
          notches += burst;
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
  std::vector<std::string> argv = {kEnv, "DISPLAY=" + session_.display};
  if (!session_.xauthority.empty()) {
    argv.push_back("XAUTHORITY=" + session_.xauthority);
  }
  argv.push_back(kXdotool);
  argv.insert(argv.end(), args.begin(), args.end());
  runOrThrow(wrapped(argv));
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
  if (!session_.displayReachable) {
    const Picture screen = pictureFromProbe(std::nullopt);
    writePng(screen.pixels, screen.width, shotArea(find("frame", "*"), screen.width, screen.height),
             pngPath);
    return;
  }
  const XScreen screen(session_.display, session_.xauthority);
  const Box area = shotArea(find("frame", "*"), screen.width(), screen.height());
  const XScreen::Image image = screen.copy({area.x, area.y, area.width, area.height});
  checkWritten(cairo_surface_write_to_png(image.get(), pngPath.c_str()), pngPath);
}

std::vector<std::uint32_t> GuiDriver::pixels(const Box& box) const {
  if (!session_.displayReachable) {
    // Off the screen, black, as a copy of the screen gives.
    return box.width > 0 && box.height > 0 ? pictureFromProbe(box).pixels
                                           : std::vector<std::uint32_t>{};
  }
  const XScreen screen(session_.display, session_.xauthority);
  const XScreen::Image image = screen.copy({box.x, box.y, box.width, box.height});
  std::vector<std::uint32_t> result;
  const unsigned char* data = cairo_image_surface_get_data(image.get());
  const int stride = cairo_image_surface_get_stride(image.get());
  for (int y = 0; y < box.height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
    for (int x = 0; x < box.width; ++x) {
      result.push_back(row[x] & 0xFFFFFF);
    }
  }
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
