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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop_program_harness.h"
#include "support/sanitizer_report.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;

// How long a window that must not appear is given to appear anyway.
constexpr milliseconds kNoWindowWait{1500};

class DesktopProgramTest : public ::testing::Test, protected DesktopProgramSandbox {
 protected:
  // Starts the program (by default the test variant in the build tree) with
  // `args`; its standard error goes to `stderrFile`.
  std::unique_ptr<SpawnedProcess> start(
      const std::vector<std::string>& args, const std::string& stderrFile,
      const std::string& program = TARNIVEX_TEST_DESKTOP_PROGRAM) {
    return startProgram(program, args, stderrFile);
  }

  // Starts xev on the root window: every window created or mapped on the
  // server from now on shows in watchedEvents(). Returns once xev listens,
  // which a property change on the root window shows.
  void startWatchingMaps() {
    xev_ = std::make_unique<SpawnedProcess>(
        "/usr/bin/xev",
        std::vector<std::string>{"-display", display(), "-root", "-event", "substructure", "-event",
                                 "property"},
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
  const std::string errors = dir() / "program.err";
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
  const std::string record = dir() / "no-root.args";
  auto rootless = start({"--no-root", "--record=" + record}, dir() / "no-root.err");
  ASSERT_TRUE(eventually([&] { return fileExists(record); }, kWindowDeadline))
      << errorsOf(dir() / "no-root.err");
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
    const std::string errors = dir() / "program.err";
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
  const std::string record = dir() / "args";
  // Options GLib or GTK would act on if they parsed the command line.
  const std::vector<std::string> args = {
      "--record=" + record, "two words", "ünïcødé ✓", "",    "--help",
      "--display=:99",      "-",         "--",        "tail"};
  const std::string errors = dir() / "program.err";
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
  auto first = start({}, dir() / "first.err");
  const auto firstWindow = waitForMappedWindow(*first);
  ASSERT_TRUE(firstWindow) << errorsOf(dir() / "first.err");
  // Started through a link elsewhere (as from a launcher), the program still
  // finds the client beside its real file.
  const std::string link = dir() / "tarnivex-desktop-test";
  std::filesystem::create_symlink(TARNIVEX_TEST_DESKTOP_PROGRAM, link);
  auto second = start({}, dir() / "second.err", link);
  const auto secondWindow = waitForMappedWindow(*second);
  ASSERT_TRUE(secondWindow) << errorsOf(dir() / "second.err");
  EXPECT_NE(firstWindow->id, secondWindow->id);
  EXPECT_TRUE(first->running());
  EXPECT_TRUE(second->running());
  EXPECT_TRUE(mappedWindowOf(first->pid()));
}

TEST_F(DesktopProgramTest, ClientThatCannotStartEndsTheProgramWithStatusOneAndNoWindow) {
  // The same program copied where no client library lies beside it.
  std::filesystem::create_directories(dir() / "alone/bin");
  const std::string alone = dir() / "alone/bin/tarnivex-desktop-test";
  std::filesystem::copy_file(TARNIVEX_TEST_DESKTOP_PROGRAM, alone);
  const std::string missing =
      std::filesystem::path(dir() / "alone/lib/libtarnivex-test-client.so").lexically_normal();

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
      {"startup fails after the entry point",
       TARNIVEX_TEST_DESKTOP_PROGRAM,
       {"--fail-later"},
       "The client's startup failed: the test client was asked to fail"},
      {"library missing", alone, {}, "Could not load the client library " + missing + ": "},
  };
  ASSERT_NO_FATAL_FAILURE(startWatchingMaps());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string errors = dir() / "program.err";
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
  auto program = start({}, dir() / "control.err");
  ASSERT_TRUE(waitForMappedWindow(*program));
  EXPECT_TRUE(eventually([&] { return watchedEvents().find("MapNotify") != std::string::npos; },
                         kWindowDeadline));
}

TEST_F(DesktopProgramTest, ClosingTheWindowEndsTheProgramCleanly) {
  const std::string errors = dir() / "program.err";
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
