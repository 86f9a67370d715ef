// Running the desktop program as a child and looking at its window from
// outside: a private X server, private session and system buses, a
// temporary HOME and XDG folders, and the window's state read back from the
// X server with xwininfo and xprop. There is no window manager, so the sizes
// are exactly GTK's. Shared by the host's window tests and the client's
// startup test, which run different builds of the same program.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/desktop_environment.h"
#include "support/main_loop_wait.h"
#include "support/private_bus.h"
#include "support/run_command.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace tarnivex::testing {

struct WindowGeometry {
  std::string id;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

// Polls `condition` every 50 ms until it holds or `timeout` passes.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One anchored match of `pattern` in `text`, group 1, or nothing.
inline std::optional<std::string> findLine(const std::string& text, const std::string& pattern) {
  std::smatch match;
  if (std::regex_search(text, match, std::regex(pattern, std::regex::multiline))) {
    return match[1].str();
  }
  return std::nullopt;
}

// Reads everything available on a non-blocking descriptor.
inline std::string drain(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

class DesktopProgramSandbox {
 public:
  // Generous: the program and GTK start slowly under the sanitizers.
  static constexpr std::chrono::seconds kWindowDeadline = kWaitCeiling;
  static constexpr std::chrono::seconds kExitDeadline{30};

  DesktopProgramSandbox() {
    std::string config = kSessionBusConfig;
    config.replace(config.find("@SOCKET@"), 8, dir_ / "session_bus_socket");
    writeTextFile(dir_ / "session.conf", config);
    sessionBus_ =
        startDbusDaemon(dir_ / "session.conf", std::vector<std::string>{"PATH=/usr/bin:/bin"},
                        dir_ / "session-bus.log", &sessionAddress_);
    environment_ = testing::isolatedDesktopEnvironment(dir_.path(), xvfb_.display(),
                                                       sessionAddress_, systemBus_.address());
    // The sanitizer runtimes' options (and suppressions) the test itself got.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        std::string option = std::string(name) + "=" + value;
        // The system's libraries are built without frame pointers, so the
        // fast unwinder stops at their first frame and a suppression could
        // never see what called them. The program is short-lived enough
        // for the slow one.
        if (std::string_view(name) == "ASAN_OPTIONS")
          option += ":fast_unwind_on_malloc=0";
        environment_.push_back(std::move(option));
      }
    }
  }

  const TempDir& dir() const { return dir_; }
  const std::string& display() const { return xvfb_.display(); }
  std::string homeDir() const { return dir_ / "home"; }

  // Starts `program` with `args`; its standard error goes to `stderrFile`.
  std::unique_ptr<SpawnedProcess> startProgram(const std::string& program,
                                               const std::vector<std::string>& args,
                                               const std::string& stderrFile) {
    return std::make_unique<SpawnedProcess>(program, args, environment_, stderrFile);
  }

  // An X client program run against the private server.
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

  static std::string errorsOf(const std::string& file) { return readTextFile(file); }

 private:
  static constexpr char kSessionBusConfig[] = R"(<busconfig>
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

  TempDir dir_;
  Xvfb xvfb_;
  PrivateBus systemBus_;
  std::unique_ptr<SpawnedProcess> sessionBus_;
  std::string sessionAddress_;
  std::vector<std::string> environment_;
};

}  // namespace tarnivex::testing
