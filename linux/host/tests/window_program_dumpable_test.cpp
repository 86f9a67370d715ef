// The desktop program's process keeps its memory to itself: it is not
// dumpable, so no other process of its user may read its memory or trace
// it, and it may write no core file. Seen from outside, the way the kernel
// shows it to other processes, with the real test variant of the program
// running on a private X server as the window tests run it.
//
// Dumpability has no line in /proc/<pid>/status. What it decides is who may
// open files such as /proc/<pid>/environ: a process of the same user
// holding no more capabilities than the target may, unless the target is
// not dumpable; then only a process with CAP_SYS_PTRACE may. So both the
// program and the probe run as the test's user without any capability: a
// test running as root drops them (the program through setpriv, which then
// execs it, so the pid stays the program's).
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "desktop_program_harness.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {
namespace {

constexpr char kSetpriv[] = "/usr/bin/setpriv";

enum class Probe { kOpened, kRefused, kBroken };

void PrintTo(Probe probe, std::ostream* out) {
  *out << (probe == Probe::kOpened ? "opened" : probe == Probe::kRefused ? "refused" : "broken");
}

// Whether a process of the test's own user that holds no capability can
// open `pid`'s environment. A child does it, having given up every
// capability it had.
Probe OpenEnvironWithoutCapabilities(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const pid_t child = ::fork();
  if (child < 0) {
    return Probe::kBroken;
  }
  if (child == 0) {
    // Only system calls between fork and _exit.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
      ::_exit(2);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return Probe::kBroken;
  }
  switch (WEXITSTATUS(status)) {
    case 0:
      return Probe::kOpened;
    case 1:
      return Probe::kRefused;
    default:
      return Probe::kBroken;
  }
}

// The soft and hard "Max core file size" in /proc/<pid>/limits.
std::optional<std::pair<std::string, std::string>> CoreLimits(pid_t pid) {
  const std::string limits = readTextFile("/proc/" + std::to_string(pid) + "/limits");
  std::smatch match;
  if (!std::regex_search(
          limits, match,
          std::regex(R"(^Max core file size +(\S+) +(\S+) +bytes *$)", std::regex::multiline))) {
    return std::nullopt;
  }
  return std::make_pair(match[1].str(), match[2].str());
}

// The program's own name once it runs (setpriv has exec'd it).
bool Runs(pid_t pid, const std::string& name) {
  return readTextFile("/proc/" + std::to_string(pid) + "/comm") == name + "\n";
}

class DesktopProcessTest : public ::testing::Test, protected DesktopProgramSandbox {
 protected:
  // Starts `program` with `args` as the test's user, holding no capability.
  std::unique_ptr<SpawnedProcess> startWithoutCapabilities(const std::string& program,
                                                           std::vector<std::string> args,
                                                           const std::string& stderrFile) {
    if (::geteuid() != 0) {
      return startProgram(program, args, stderrFile);
    }
    args.insert(args.begin(), {"--bounding-set=-all", "--inh-caps=-all", "--", program});
    return startProgram(kSetpriv, args, stderrFile);
  }
};

TEST_F(DesktopProcessTest, NeitherDumpableNorAllowedACoreFile) {
  // A process the kernel leaves dumpable, run the same way: the probe does
  // open its environment, so a refusal below is the program's own doing.
  auto control = startWithoutCapabilities("/usr/bin/sleep", {"600"}, "");
  ASSERT_TRUE(eventually([&] { return Runs(control->pid(), "sleep"); }, kWindowDeadline));
  ASSERT_EQ(OpenEnvironWithoutCapabilities(control->pid()), Probe::kOpened);

  const std::string errors = dir() / "program.err";
  auto program = startWithoutCapabilities(TARNIVEX_TEST_DESKTOP_PROGRAM, {}, errors);
  // With its window up, the program is well past the start of main.
  ASSERT_TRUE(waitForMappedWindow(*program)) << errorsOf(errors);

  EXPECT_EQ(OpenEnvironWithoutCapabilities(program->pid()), Probe::kRefused);
  // The test's own hard limit is left as the machine has it (unlimited on
  // ours); the program lowers both.
  EXPECT_EQ(CoreLimits(program->pid()), std::make_pair(std::string("0"), std::string("0")));
  EXPECT_TRUE(program->running());
}

}  // namespace
}  // namespace tarnivex::testing
