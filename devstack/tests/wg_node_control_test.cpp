// The real node seam against stand-ins of wg and ip that record what they
// were given: the exact argument vectors and environment, failures with
// their reason, and a hanging wg ended with its whole group.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "wg_node_control.h"

namespace tarnivex::devstack::testing {
namespace {

using tarnivex::testing::fileExists;
using tarnivex::testing::readTextFile;
using tarnivex::testing::TempDir;
using tarnivex::testing::writeTextFile;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos;
       start = end + 1, end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A process that is gone or a zombie no longer runs.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  if (!(stat >> pidText >> name >> state)) {
    return false;
  }
  return state != "Z" && state != "X";
}

class WgNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // wg: records its argv, one per line, and its environment; then does
    // what the test put in `wg-does`.
    writeTextFile(dir_ / "wg-does", "exit 0\n");
    writeTextFile(dir_ / "wg",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > '" +
                      (dir_ / "wg-argv") +
                      "'\n"
                      "env > '" +
                      (dir_ / "wg-env") +
                      "'\n"
                      ". '" +
                      (dir_ / "wg-does") + "'\n",
                  0755);
    // ip: records its argv, then runs what follows `netns exec <name>`.
    writeTextFile(dir_ / "ip",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > '" +
                      (dir_ / "ip-argv") +
                      "'\n"
                      "shift 3\n"
                      "exec \"$@\"\n",
                  0755);
    settings_.wgPath = dir_ / "wg";
    settings_.ipPath = dir_ / "ip";
    settings_.interfaceName = "wg-node";
    settings_.deadline = std::chrono::milliseconds(5000);
  }

  TempDir dir_;
  WgNodeSettings settings_;
};

TEST_F(WgNode, AddsAndRemovesPeersWithExactArgumentsAndEnvironment) {
  WgNodeControl node(settings_);
  const std::string key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAUA=";
  ASSERT_TRUE(node.AddPeer(key, "10.66.0.2/32").ok);
  EXPECT_EQ(
      Lines(readTextFile(dir_ / "wg-argv")),
      (std::vector<std::string>{"set", "wg-node", "peer", key, "allowed-ips", "10.66.0.2/32"}));
  std::vector<std::string> environment = Lines(readTextFile(dir_ / "wg-env"));
  // The shell adds PWD (and nothing from the stand-in's own environment).
  std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("PWD="); });
  std::sort(environment.begin(), environment.end());
  EXPECT_EQ(environment,
            (std::vector<std::string>{"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}));

  ASSERT_TRUE(node.RemovePeer(key).ok);
  EXPECT_EQ(Lines(readTextFile(dir_ / "wg-argv")),
            (std::vector<std::string>{"set", "wg-node", "peer", key, "remove"}));
  EXPECT_FALSE(fileExists(dir_ / "ip-argv"));
}

TEST_F(WgNode, InANamespaceWgRunsThroughIpNetnsExec) {
  settings_.netns = "tarnivex-node";
  WgNodeControl node(settings_);
  const std::string key = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAkA=";
  ASSERT_TRUE(node.RemovePeer(key).ok);
  EXPECT_EQ(Lines(readTextFile(dir_ / "ip-argv")),
            (std::vector<std::string>{"netns", "exec", "tarnivex-node", dir_ / "wg", "set",
                                      "wg-node", "peer", key, "remove"}));
  EXPECT_EQ(Lines(readTextFile(dir_ / "wg-argv")),
            (std::vector<std::string>{"set", "wg-node", "peer", key, "remove"}));
}

TEST_F(WgNode, RefusalCarriesTheExitStatusAndTheFirstErrorLine) {
  writeTextFile(dir_ / "wg-does",
                "echo 'Unable to modify interface: No such device' >&2\n"
                "echo 'second line' >&2\n"
                "exit 1\n");
  const NodeResult result = WgNodeControl(settings_).AddPeer("k", "10.66.0.2/32");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.detail, "exit status 1: Unable to modify interface: No such device");

  settings_.wgPath = dir_ / "missing";
  const NodeResult missing = WgNodeControl(settings_).RemovePeer("k");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.detail.find("could not start"), std::string::npos) << missing.detail;
}

TEST_F(WgNode, HangingWgIsKilledWithItsWholeGroupAtTheDeadline) {
  // wg leaves a child of its own behind and waits for it.
  writeTextFile(dir_ / "wg-does",
                "sleep 30 &\n"
                "echo $! > '" +
                    (dir_ / "sleeper") +
                    "'\n"
                    "wait\n");
  settings_.deadline = std::chrono::milliseconds(300);
  const NodeResult result = WgNodeControl(settings_).AddPeer("k", "10.66.0.2/32");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.detail, "timed out after 300 ms");
  const pid_t sleeper = std::stoi(readTextFile(dir_ / "sleeper"));
  // Killed with the group; whoever adopted it reaps it shortly.
  for (int i = 0; i < 200 && Running(sleeper); ++i) {
    poll(nullptr, 0, 10);
  }
  EXPECT_FALSE(Running(sleeper));
  if (Running(sleeper)) {
    kill(sleeper, SIGKILL);
  }
}

}  // namespace
}  // namespace tarnivex::devstack::testing
