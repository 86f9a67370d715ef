// The tool runners with the deadlines shortened through the configuration.
#include "system_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <thread>

#include "cancellation.h"
#include "fake_tools_config.h"
#include "sample_profile.h"
#include "support/fake_tools.h"
#include "support/temp_dir.h"
#include "vpn_service.h"

namespace tarnivex::vpnd {
namespace {

using tarnivex::testing::FakeTools;
using tarnivex::testing::readTextFile;
using tarnivex::testing::TempDir;
using ::testing::IsEmpty;

// Runs SystemTools, and once a whole VpnService, against fake tools that record their calls and
// can be told to sleep or fail. The members are built in declaration order: the sandbox needs the
// directory, the configuration needs both, and the tools need the configuration. Tests set a
// delay, call a tool runner and then check its result, the recorded calls and whether the child's
// process group is gone.
struct ToolsFixture : ::testing::Test {
  TempDir dir;
  FakeTools fakes{dir / "sandbox"};
  ServiceConfig config = fakeToolsConfig(dir, fakes);
  SystemTools tools{config};

  // Signal 0 to a negative id probes the group without touching it, and ESRCH means no member is
  // left. It polls for up to 400 * 5 ms = 2 s, as killed processes linger until reaped. The
  // recorded pid serves as group id, so the tool must lead its own group.
  bool groupGone(const std::string& tool) {
    const pid_t pgid = std::stoi(readTextFile(fakes.stateDir() + "/pid-" + tool));
    for (int i = 0; i < 400; ++i) {
      if (::kill(-pgid, 0) != 0 && errno == ESRCH) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(ToolsFixture, SenderThatIsNotAUniqueNameIsRefusedWithoutAskingPolkit) {
  for (const char* sender : {"", "com.example.App", ":1.5\n", ":1.5\r"}) {
    EXPECT_FALSE(tools.authorized(sender, config.startAction)) << sender;
  }
  // The explicit length 6 keeps the NUL and the "x"; cut at the NUL it would be the acceptable
  // ":1.5".
  EXPECT_FALSE(tools.authorized(std::string_view(":1.5\0x", 6), config.startAction));
  EXPECT_THAT(fakes.calls(), IsEmpty());
  EXPECT_TRUE(tools.authorized(":1.5", config.startAction));
}

TEST_F(ToolsFixture, PkcheckThatNeverAnswersIsKilledAtItsDeadlineAndRefuses) {
  fakes.setDelaySeconds("pkcheck", 60);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(tools.authorized(":1.5", config.startAction));
  // The fake sleeps for 60 s, so returning within 30 s shows that it was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_TRUE(groupGone("pkcheck"));
}

TEST_F(ToolsFixture, PkcheckOfACallerWhoLeftIsEndedWithItsGroupAndRefuses) {
  // A deadline far off, so that only the departure can end pkcheck.
  config.pkcheckDeadline = std::chrono::seconds(60);
  fakes.setDelaySeconds("pkcheck", 60);
  Cancellation left;
  std::thread bus([&] {
    // Once pkcheck runs (its process id is written by then).
    for (int i = 0; i < 2000 && fakes.pkcheckRuns().empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    left.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(tools.authorized(":1.5", config.startAction, &left));
  bus.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
      << "it waited for pkcheck";
  EXPECT_TRUE(groupGone("pkcheck"));
}

TEST_F(ToolsFixture, CallerWhoLeftBeforeItsCheckIsRefusedWithoutAskingPolkit) {
  Cancellation left;
  left.cancel();
  EXPECT_FALSE(tools.authorized(":1.5", config.startAction, &left));
  EXPECT_THAT(fakes.calls(), IsEmpty());
}

TEST_F(ToolsFixture, AwgQuickPastItsDeadlineFailsAndItsGroupIsKilled) {
  fakes.setDelaySeconds("awg-quick-up", 60);
  const Status status = tools.runAWGQuick("up");
  EXPECT_FALSE(status.ok());
  EXPECT_TRUE(groupGone("awg-quick"));
}

TEST_F(ToolsFixture, AwgQuickRefusesAnyOtherOperationWithoutRunningAnything) {
  // The match is exact: other case or a trailing space is refused, as are save and strip, which
  // wg-quick itself knows.
  for (const char* op : {"", "UP", "save", "strip", "up "}) {
    EXPECT_EQ(tools.runAWGQuick(op).error, "invalid operation") << op;
  }
  EXPECT_THAT(fakes.calls(), IsEmpty());
}

TEST_F(ToolsFixture, StartRollsBackWhenAwgQuickHangsPastItsDeadline) {
  VpnService service(config);
  fakes.setDelaySeconds("awg-quick-up", 60);
  const Reply reply =
      service.StartTunnel(":1.5", "pilot", tarnivex::testing::validProfile(), "10.8.0.1");
  EXPECT_EQ(reply.errorName, "StartFailed");
  const auto awg = fakes.callsOf("awg-quick");
  // The killed "up" is the first call, and the rollback's "down" is the second.
  ASSERT_EQ(awg.size(), 2u);
  EXPECT_EQ(awg[1][0], "down");
  EXPECT_FALSE(tarnivex::testing::fileExists(config.profile));
}

}  // namespace
}  // namespace tarnivex::vpnd
