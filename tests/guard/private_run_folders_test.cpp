// openWayTo (support/private_run_folders.h): a folder below one that other
// users cannot enter becomes reachable for them in the caller's mount
// namespace, with nothing else of the closed folder in sight and nothing
// changed on disk. Each case runs in a child with a mount namespace of its
// own, so that the test's namespace stays as it was; needs root and the
// private /run/wireguard the guard gives every test.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/private_run_folders.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

constexpr uid_t kNobody = 65534;

// Whether an ordinary user can read `path`.
bool readableByNobody(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const bool dropped = ::setgroups(0, nullptr) == 0 &&
                         ::setresgid(kNobody, kNobody, kNobody) == 0 &&
                         ::setresuid(kNobody, kNobody, kNobody) == 0;
    ::_exit(dropped && ::access(path.c_str(), R_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct Seen {
  std::string error;
  std::string covered;
  bool targetFile = false;  // the target's file, read by nobody
  bool hiddenFile = false;  // a file beside the way down, read by root
};

// openWayTo(`target`) in a child of its own namespace, and what came of it.
Seen openWayInChild(const std::string& target, const std::string& targetFile,
                    const std::string& besideTheWay) {
  int fds[2];
  if (::pipe(fds) != 0) {
    Seen failed;
    failed.error = "no pipe";
    return failed;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
      report = "error=no mount namespace\n";
    } else {
      std::string covered;
      const std::string error = openWayTo(target, &covered);
      report = "error=" + error + "\ncovered=" + covered +
               "\ntarget=" + (readableByNobody(targetFile) ? "1" : "0") +
               "\nbeside=" + (::access(besideTheWay.c_str(), F_OK) == 0 ? "1" : "0") + "\n";
    }
    ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  Seen seen;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    const std::string key = line.substr(0, line.find('='));
    const std::string value = line.substr(line.find('=') + 1);
    if (key == "error") {
      seen.error = value;
    } else if (key == "covered") {
      seen.covered = value;
    } else if (key == "target") {
      seen.targetFile = value == "1";
    } else if (key == "beside") {
      seen.hiddenFile = value == "1";
    }
  }
  return seen;
}

struct OpenWayTo : ::testing::Test {
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root for mount namespaces";
    }
    if (!machineWideWireGuardFolder().empty()) {
      GTEST_SKIP() << "needs the private /run/wireguard of the test guard";
    }
    // A temporary folder is the caller's alone; here it stands for an open
    // folder above a checkout.
    ::chmod(root_.path().c_str(), 0755);
  }
  // `relative` below the root, with `mode`.
  std::string folder(const std::string& relative, mode_t mode) {
    const std::string path = root_ / relative;
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), mode);
    return path;
  }
  TempDir root_;
};

TEST_F(OpenWayTo, LeadsOthersDownAClosedFolderToTheTargetAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> folders;  // from the top down
    std::string covered;                                  // relative, empty: none
  };
  for (const Case& c : {
           Case{"every folder open", {{"a", 0755}, {"a/b", 0755}, {"a/b/tree", 0755}}, ""},
           Case{"a closed parent", {{"a", 0755}, {"a/b", 0700}, {"a/b/tree", 0755}}, "a/b"},
           Case{"two closed folders", {{"a", 0700}, {"a/b", 0700}, {"a/b/tree", 0755}}, "a"},
       }) {
    SCOPED_TRACE(c.name);
    for (const auto& [relative, mode] : c.folders) {
      folder(relative, mode);
    }
    const std::string tree = root_ / "a/b/tree";
    writeTextFile(tree + "/program", "", 0644);
    writeTextFile(root_ / "a/b/sources", "", 0644);

    const Seen seen = openWayInChild(tree, tree + "/program", root_ / "a/b/sources");
    EXPECT_EQ(seen.error, "");
    // A checkout in a closed folder (a mode-0700 temporary folder, root's
    // home) has that folder, higher up, covered whatever the case.
    std::filesystem::path above;
    ASSERT_TRUE(topmostClosedFolderAbove(root_.path(), &above));
    const std::string covered =
        !above.empty() ? above.string() : (c.covered.empty() ? "" : root_ / c.covered);
    EXPECT_EQ(seen.covered, covered);
    EXPECT_TRUE(seen.targetFile) << "an ordinary user cannot read the target's file";
    // Beside the way down, under the covered folder, nothing is left.
    EXPECT_EQ(seen.hiddenFile, covered.empty());
    // The disk, and this namespace, are as they were.
    for (const auto& [relative, mode] : c.folders) {
      EXPECT_EQ(fileMode(root_ / relative), static_cast<int>(mode)) << relative;
    }
    EXPECT_TRUE(fileExists(root_ / "a/b/sources"));
    removeTree(root_ / "a");
  }
}

TEST_F(OpenWayTo, NamesATargetThatIsMissing) {
  folder("a", 0700);
  const Seen seen = openWayInChild(root_ / "a/none", root_ / "a/none/program", root_ / "a");
  EXPECT_THAT(seen.error, ::testing::HasSubstr(root_ / "a/none"));
  EXPECT_EQ(seen.covered, "");
}

}  // namespace
}  // namespace tarnivex::testing
