// The desktop program's window, seen from outside: the real test variant of
// the program (which loads the test client) runs as a child on a private X
// server with private session and system buses, a temporary HOME and XDG
// folders. What the window looks like is read back from the X server with
// xwininfo and xprop; whether it was ever mapped, from xev watching the
// root window. There is no window manager, so the sizes are exactly GTK's.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/private_bus.h"
#include "support/run_command.h"
#include "support/sanitizer_report.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace tarnivex::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// Generous: the program and GTK start slowly under the sanitizers.
constexpr seconds kWindowDeadline{30};
constexpr seconds kExitDeadline{30};
// How long a window that must not appear is given to appear anyway.
constexpr milliseconds kNoWindowWait{1500};

constexpr char kSessionBusConfig[] = R"(<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

struct WindowGeometry {
  std::string id;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes.
bool eventually(const std::function<bool()>& condition, milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
}

// One anchored match of `pattern` in `text`, group 1, or nothing.
std::optional<std::string> findLine(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (std::regex_search(text, match, std::regex(pattern, std::regex::multiline))) {
    return match[1].str();
  }
  return std::nullopt;
}

// Reads everything available on a non-blocking descriptor.
std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  DesktopProgramTest() {
    std::string config = kSessionBusConfig;
    config.replace(config.find("@SOCKET@"), 8, dir_ / "session_bus_socket");
    writeTextFile(dir_ / "session.conf", config);
    sessionBus_ =
        startDbusDaemon(dir_ / "session.conf", std::vector<std::string>{"PATH=/usr/bin:/bin"},
                        dir_ / "session-bus.log", &sessionAddress_);
    for (const char* folder : {"home", "home/.config", "home/.local/share", "home/.cache",
                               "home/.local/state", "runtime"}) {
      std::filesystem::create_directories(dir_ / folder);
    }
    ::chmod((dir_ / "runtime").c_str(), 0700);

    const std::string home = dir_ / "home";
    environment_ = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_STATE_HOME=" + home + "/.local/state",
        "XDG_RUNTIME_DIR=" + (dir_ / "runtime"),
        "LANG=C.UTF-8",
        "DISPLAY=" + xvfb_.display(),
        "GDK_BACKEND=x11",
        // No accessibility bus and no dconf: neither exists here.
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "DBUS_SESSION_BUS_ADDRESS=" + sessionAddress_,
        "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_.address(),
    };
    // The sanitizer runtimes' options (and suppressions) the test itself got.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        environment_.push_back(std::string(name) + "=" + value);
      }
    }
  }

  // Starts the program (by default the test variant in the build tree) with
  // `args`; its standard error goes to `stderrFile`.
  std::unique_ptr<SpawnedProcess> start(
      const std::vector<std::string>& args, const std::string& stderrFile,
      const std::string& program = TARNIVEX_TEST_DESKTOP_PROGRAM) {
    return std::make_unique<SpawnedProcess>(program, args, environment_, stderrFile);
  }

  std::string x(const std::vector<std::string>& argv) {
    std::vector<std::string> full = {argv[0], "-display", xvfb_.display()};
    full.insert(full.end(), argv.begin() + 1, argv.end());
    return runOrThrow(full);
  }

  // The top-level X windows whose _NET_WM_PID is `pid`.
  std::vector<WindowGeometry> windowsOf(pid_t pid) {
    std::vector<WindowGeometry> windows;
    const std::string tree = x({"/usr/bin/xwininfo", "-root", "-children"});
    const std::regex child(R"(^\s+(0x[0-9a-f]+) )", std::regex::multiline);
    for (auto it = std::sregex_iterator(tree.begin(), tree.end(), child);
         it != std::sregex_iterator(); ++it) {
      const std::string id = (*it)[1].str();
      const CommandOutput owner =
          runCommand({"/usr/bin/xprop", "-display", xvfb_.display(), "-id", id, "_NET_WM_PID"});
      if (findLine(owner.out, R"(^_NET_WM_PID\(CARDINAL\) = (\d+)$)") != std::to_string(pid)) {
        continue;
      }
      const CommandOutput info =
          runCommand({"/usr/bin/xwininfo", "-display", xvfb_.display(), "-id", id});
      const auto width = findLine(info.out, R"(^\s+Width: (\d+)$)");
      const auto height = findLine(info.out, R"(^\s+Height: (\d+)$)");
      const auto state = findLine(info.out, R"(^\s+Map State: (\w+)$)");
      if (!width || !height || !state) {
        continue;  // gone meanwhile
      }
      windows.push_back({id, std::stoi(*width), std::stoi(*height), *state == "IsViewable"});
    }
    return windows;
  }

  std::optional<WindowGeometry> mappedWindowOf(pid_t pid) {
    for (const WindowGeometry& window : windowsOf(pid)) {
      if (window.viewable) {
        return window;
      }
    }
    return std::nullopt;
  }

  std::optional<WindowGeometry> waitForMappedWindow(SpawnedProcess& program) {
    std::optional<WindowGeometry> window;
    eventually([&] { return !program.running() || (window = mappedWindowOf(program.pid())); },
               kWindowDeadline);
    return window;
  }

  // Waits for the window to reach `width`×`height` and returns its last size.
  WindowGeometry waitForSize(SpawnedProcess& program, int width, int height) {
    WindowGeometry last;
    eventually(
        [&] {
          if (auto window = mappedWindowOf(program.pid())) {
            last = *window;
          }
          return last.width == width && last.height == height;
        },
        kWindowDeadline);
    return last;
  }

  std::string normalHints(const std::string& id) {
    return x({"/usr/bin/xprop", "-id", id, "WM_NORMAL_HINTS"});
  }

  // Starts xev on the root window: every window created or mapped on the
  // server from now on shows in watchedEvents(). Returns once xev listens,
  // which a property change on the root window shows.
  void startWatchingMaps() {
    xev_ = std::make_unique<SpawnedProcess>(
        "/usr/bin/xev",
        std::vector<std::string>{"-display", xvfb_.display(), "-root", "-event", "substructure",
                                 "-event", "property"},
        std::vector<std::string>{"PATH=/usr/bin:/bin"}, "", &xevOut_);
    ::fcntl(xevOut_, F_SETFL, O_NONBLOCK);
    ASSERT_TRUE(eventually(
        [&] {
          x({"/usr/bin/xprop", "-root", "-f", "TARNIVEX_PROBE", "32c", "-set", "TARNIVEX_PROBE",
             "1"});
          return watchedEvents().find("PropertyNotify") != std::string::npos;
        },
        kWindowDeadline));
  }

  std::string watchedEvents() {
    xevText_ += drain(xevOut_);
    return xevText_;
  }

  static std::string errorsOf(const std::string& file) { return readTextFile(file); }

  TempDir dir_;
  Xvfb xvfb_;
  PrivateBus systemBus_;
  std::unique_ptr<SpawnedProcess> sessionBus_;
  std::string sessionAddress_;
  std::vector<std::string> environment_;
  std::unique_ptr<SpawnedProcess> xev_;
  int xevOut_ = -1;
  std::string xevText_;

  ~DesktopProgramTest() override {
    xev_.reset();
    if (xevOut_ >= 0) {
      ::close(xevOut_);
    }
  }
};

TEST_F(DesktopProgramTest, WindowOpensAfterTheFirstFrameAtItsDefaultSizeWithinItsBounds) {
  const std::string errors = dir_ / "program.err";
  auto program = start({}, errors);
  const auto window = waitForMappedWindow(*program);
  ASSERT_TRUE(window) << errorsOf(errors);
  EXPECT_EQ(window->width, 380);
  EXPECT_EQ(window->height, 730);
  const std::string hints = normalHints(window->id);
  EXPECT_THAT(hints, HasSubstr("program specified minimum size: 360 by 690"));
  EXPECT_THAT(hints, HasSubstr("program specified maximum size: 600 by 850"));
  EXPECT_THAT(x({"/usr/bin/xprop", "-id", window->id, "_NET_WM_NAME"}),
              HasSubstr("= \"Tarnivex\""));
  EXPECT_TRUE(program->running());

  // A client that never sets its root widget never gets a frame: its window
  // is created (hidden) but never mapped.
  const std::string record = dir_ / "no-root.args";
  auto rootless = start({"--no-root", "--record=" + record}, dir_ / "no-root.err");
  ASSERT_TRUE(eventually([&] { return fileExists(record); }, kWindowDeadline))
      << errorsOf(dir_ / "no-root.err");
  const auto hiddenMainWindow = [&] {
    for (const WindowGeometry& w : windowsOf(rootless->pid())) {
      if (w.width == 380 && w.height == 730) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(hiddenMainWindow, kWindowDeadline));
  std::this_thread::sleep_for(kNoWindowWait);
  EXPECT_FALSE(mappedWindowOf(rootless->pid()));
  EXPECT_TRUE(rootless->running());
}

TEST_F(DesktopProgramTest, ClientSizeRequestsStayWithinTheWindowBounds) {
  struct Case {
    std::vector<std::string> args;
    int width, height;
    std::string minimum, maximum;
  };
  const std::vector<Case> cases = {
      // GTK clamps a request to the hints itself (no window manager here).
      {{"--resize=1000x500"}, 600, 690, "360 by 690", "600 by 850"},
      {{"--resize=370x800"}, 370, 800, "360 by 690", "600 by 850"},
      // A new minimum keeps the host's maximum, and grows the window.
      {{"--minimum=400x700"}, 400, 730, "400 by 700", "600 by 850"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string errors = dir_ / "program.err";
    std::filesystem::remove(errors);
    auto program = start(c.args, errors);
    ASSERT_TRUE(waitForMappedWindow(*program)) << errorsOf(errors);
    const WindowGeometry window = waitForSize(*program, c.width, c.height);
    EXPECT_EQ(window.width, c.width);
    EXPECT_EQ(window.height, c.height);
    const std::string hints = normalHints(window.id);
    EXPECT_THAT(hints, HasSubstr("program specified minimum size: " + c.minimum));
    EXPECT_THAT(hints, HasSubstr("program specified maximum size: " + c.maximum));
  }
}

TEST_F(DesktopProgramTest, ArgumentsAfterTheProgramNameReachTheEntryPointAsGiven) {
  const std::string record = dir_ / "args";
  // Options GLib or GTK would act on if they parsed the command line.
  const std::vector<std::string> args = {
      "--record=" + record, "two words", "ünïcødé ✓", "",    "--help",
      "--display=:99",      "-",         "--",        "tail"};
  const std::string errors = dir_ / "program.err";
  auto program = start(args, errors);
  ASSERT_TRUE(waitForMappedWindow(*program)) << errorsOf(errors);
  std::string expected;
  for (const std::string& arg : args) {
    expected += arg;
    expected += '\0';
  }
  EXPECT_EQ(readTextFile(record), expected);
}

TEST_F(DesktopProgramTest, EachStartOpensItsOwnWindow) {
  auto first = start({}, dir_ / "first.err");
  const auto firstWindow = waitForMappedWindow(*first);
  ASSERT_TRUE(firstWindow) << errorsOf(dir_ / "first.err");
  // Started through a link elsewhere (as from a launcher), the program still
  // finds the client beside its real file.
  const std::string link = dir_ / "tarnivex-desktop-test";
  std::filesystem::create_symlink(TARNIVEX_TEST_DESKTOP_PROGRAM, link);
  auto second = start({}, dir_ / "second.err", link);
  const auto secondWindow = waitForMappedWindow(*second);
  ASSERT_TRUE(secondWindow) << errorsOf(dir_ / "second.err");
  EXPECT_NE(firstWindow->id, secondWindow->id);
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(second->running());
  EXPECT_TRUE(mappedWindowOf(first->pid()));
}

TEST_F(DesktopProgramTest, ClientThatCannotStartEndsTheProgramWithStatusOneAndNoWindow) {
  // The same program copied where no client library lies beside it.
  std::filesystem::create_directories(dir_ / "alone/bin");
  const std::string alone = dir_ / "alone/bin/tarnivex-desktop-test";
  std::filesystem::copy_file(TARNIVEX_TEST_DESKTOP_PROGRAM, alone);
  const std::string missing =
      std::filesystem::path(dir_ / "alone/lib/libtarnivex-test-client.so").lexically_normal();

  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"entry point fails",
       TARNIVEX_TEST_DESKTOP_PROGRAM,
       {"--fail"},
       "The client's entry point failed with status 1"},
      {"library missing", alone, {}, "Could not load the client library " + missing + ": "},
  };
  ASSERT_NO_FATAL_FAILURE(startWatchingMaps());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string errors = dir_ / "program.err";
    std::filesystem::remove(errors);
    auto program = start(c.args, errors, c.program);
    const auto status = program->waitForExit(kExitDeadline);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1) << errorsOf(errors);
    EXPECT_THAT(errorsOf(errors), HasSubstr(c.error));
    EXPECT_EQ(sanitizerReport(errorsOf(errors)), "");
  }
  EXPECT_THAT(watchedEvents(), HasSubstr("CreateNotify"));
  EXPECT_THAT(watchedEvents(), Not(HasSubstr("MapNotify")));

  // The watch does see a window that opens.
  auto program = start({}, dir_ / "control.err");
  ASSERT_TRUE(waitForMappedWindow(*program));
  EXPECT_TRUE(eventually([&] { return watchedEvents().find("MapNotify") != std::string::npos; },
                         kWindowDeadline));
}

TEST_F(DesktopProgramTest, ClosingTheWindowEndsTheProgramCleanly) {
  const std::string errors = dir_ / "program.err";
  auto program = start({"--close-after-first-frame"}, errors);
  const auto status = program->waitForExit(kExitDeadline);
  ASSERT_TRUE(status) << errorsOf(errors);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << errorsOf(errors);
  EXPECT_THAT(errorsOf(errors), Not(HasSubstr("CRITICAL")));
  EXPECT_EQ(sanitizerReport(errorsOf(errors)), "");
}

}  // namespace
}  // namespace tarnivex::testing
