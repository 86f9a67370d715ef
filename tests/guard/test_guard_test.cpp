// The test guard as CTest runs it: the limit ends a test that hangs, with
// everything it started, and what a test leaves behind never outlives it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_command.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kBash[] = "/usr/bin/bash";

struct GuardRun {
  CommandOutput output;
  std::chrono::steady_clock::duration took;
};

class TestGuardTest : public ::testing::Test {
 protected:
  // `script` runs under the guard; it writes the pids it wants checked to
  // $TMPDIR/pids before it blocks or ends.
  GuardRun guard(int limitSeconds, const std::string& script) {
    const auto start = std::chrono::steady_clock::now();
    GuardRun run{runCommand({TARNIVEX_TEST_GUARD, "--limit=" + std::to_string(limitSeconds),
                             "--scratch=" + scratch_.path(), kBash, "-c", script, name()}),
                 {}};
    run.took = std::chrono::steady_clock::now() - start;
    return run;
  }

  static std::string name() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // The one folder the guard made for the test, if it is still there.
  std::vector<std::filesystem::path> scratchFolders() const {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(scratch_.path())) {
      folders.push_back(entry.path());
    }
    return folders;
  }

  TempDir scratch_;
};

bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

TEST_F(TestGuardTest, AHangingTestIsEndedAtItsLimitWithEverythingItStarted) {
  // A daemon in a session of its own, a child that ignores SIGTERM, and the
  // test itself blocked for far longer than its limit.
  const GuardRun run = guard(2,
                             "setsid sleep 300 & echo $! >> \"$TMPDIR/pids\"\n"
                             "(trap '' TERM; sleep 300) & echo $! >> \"$TMPDIR/pids\"\n"
                             "echo $$ >> \"$TMPDIR/pids\"\n"
                             "sleep 300\n");
  EXPECT_EQ(run.output.exitStatus, 124) << run.output.describe();
  EXPECT_THAT(run.output.err, HasSubstr("ran past its limit of 2 s"));
  EXPECT_LT(run.took, std::chrono::seconds(30));

  // The folder stays for a look after a failure, and names the test.
  const auto folders = scratchFolders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_THAT(readTextFile(folders.front() / ".test"), HasSubstr("bash"));
  const std::string pids = readTextFile(folders.front() / "pids");
  std::istringstream listed(pids);
  int count = 0;
  for (pid_t pid; listed >> pid; ++count) {
    EXPECT_FALSE(alive(pid)) << "pid " << pid << " outlived the guard";
  }
  EXPECT_EQ(count, 3);
}

TEST_F(TestGuardTest, WhatAPassingTestLeftRunningEndsWithItAndItsFolderGoes) {
  const GuardRun run = guard(60,
                             "setsid sleep 300 < /dev/null > /dev/null 2>&1 &\n"
                             "echo $! > \"" +
                                 scratch_.path() + "/daemon\"\n");
  EXPECT_EQ(run.output.exitStatus, 0) << run.output.describe();
  EXPECT_FALSE(alive(std::stoi(readTextFile(scratch_ / "daemon"))));
  EXPECT_EQ(scratchFolders().size(), 1u);  // only the file written outside
}

TEST_F(TestGuardTest, TheTestsExitStatusAndTemporaryFolderAreItsOwn) {
  const GuardRun run = guard(60, "test \"$TMPDIR\" != /tmp && test -d \"$TMPDIR\" && exit 3");
  EXPECT_EQ(run.output.exitStatus, 3) << run.output.describe();
}

TEST_F(TestGuardTest, AsRootNetworkNamespacesAndWireGuardSocketsStayInside) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root for mount and network namespaces";
  }
  const std::string ns = "tvx-guard-" + std::to_string(::getpid());
  const GuardRun run = guard(60, "ip netns add " + ns + " && ip netns list | grep -qx " + ns +
                                     " && touch /run/wireguard/" + ns + ".sock");
  EXPECT_EQ(run.output.exitStatus, 0) << run.output.describe();
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns));
  EXPECT_FALSE(std::filesystem::exists("/run/wireguard/" + ns + ".sock"));
}

}  // namespace
}  // namespace tarnivex::testing
