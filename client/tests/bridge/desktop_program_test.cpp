// The real desktop program loading the real client, seen from outside: the
// build's tarnivex-desktop runs as a child on a private X server with
// private buses and a temporary HOME (the host's window-test harness), and
// the window's title, size hints and end are read back from the X server.
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop_program_harness.h"
#include "support/sanitizer_report.h"
#include "x_delete_window.h"

namespace tarnivex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

#ifdef TARNIVEX_TEST_DESKTOP_PROGRAM

// The title this build's environment gets.
std::string ExpectedTitle() {
  const std::string environment = TARNIVEX_TEST_ENVIRONMENT;
  if (environment == "local")
    return "Tarnivex Local";
  if (environment == "pilot")
    return "Tarnivex Piloto";
  return "Tarnivex";
}

class ClientProgramTest : public ::testing::Test, protected DesktopProgramSandbox {};

TEST_F(ClientProgramTest, TheClientTitlesAndBoundsTheWindowShowsItAndEndsCleanlyWhenClosed) {
  const std::string errors = dir() / "program.err";
  auto program = startProgram(TARNIVEX_TEST_DESKTOP_PROGRAM, {}, errors);
  const std::optional<WindowGeometry> window = waitForMappedWindow(*program);
  ASSERT_TRUE(window) << errorsOf(errors);
  EXPECT_TRUE(program->running());

  // Titled before it was first shown: the title comes before the page.
  EXPECT_THAT(x({"/usr/bin/xprop", "-id", window->id, "_NET_WM_NAME"}),
              HasSubstr("_NET_WM_NAME(UTF8_STRING) = \"" + ExpectedTitle() + "\""));
  EXPECT_THAT(x({"/usr/bin/xprop", "-id", window->id, "WM_NAME"}),
              HasSubstr(" = \"" + ExpectedTitle() + "\""));
  const std::string hints = normalHints(window->id);
  EXPECT_THAT(hints, HasSubstr("program specified minimum size: 360 by 690"));
  EXPECT_THAT(hints, HasSubstr("program specified maximum size: 600 by 850"));
  // The host's default size lies within the bounds, so it stays.
  EXPECT_EQ(window->width, 380);
  EXPECT_EQ(window->height, 730);

  ASSERT_TRUE(SendDeleteWindow(display(), window->id));
  const std::optional<int> status = program->waitForExit(kExitDeadline);
  ASSERT_TRUE(status) << errorsOf(errors);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0) << errorsOf(errors);
  EXPECT_THAT(errorsOf(errors), Not(HasSubstr("CRITICAL")));
  EXPECT_THAT(errorsOf(errors), Not(HasSubstr("WARNING")));
  EXPECT_EQ(sanitizerReport(errorsOf(errors)), "");
}

#endif

}  // namespace
}  // namespace tarnivex::testing
