// What a child of the service gets, and how it is ended at a deadline.
#include "process.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cancellation.h"
#include "support/temp_dir.h"

namespace tarnivex::vpnd {
namespace {

using tarnivex::testing::readTextFile;
using tarnivex::testing::TempDir;
using tarnivex::testing::writeTextFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns the first word after "field:" in the status file of a process, or an empty string when
// the field or the process is not there.
std::string procField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon belongs to the match, so a field whose name merely begins with the wanted one is
    // passed over.
    if (line.rfind(field + ":", 0) == 0) {
      std::istringstream words(line.substr(field.size() + 1));
      std::string value;
      words >> value;
      return value;
    }
  }
  return {};
}

TEST(ChildProcess, GetsExactEnvironmentEmptyStdinResetSignalsAndNoInheritedDescriptors) {
  // Descriptors the service might hold: one opened without close-on-exec and a
  // blocked signal in the spawning thread.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  // A child inherits the signal mask of the thread that spawns it, so the block must be in place
  // before spawn. The old mask is restored right afterwards to leave the rest of the test run
  // unaffected.
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  ProcessSpec spec;
  spec.path = "/usr/bin/sleep";
  spec.args = {"30"};
  spec.environment = std::vector<std::string>{"PATH=/usr/bin", "LANG=C"};
  std::string error;
  auto child = ChildProcess::spawn(spec, &error);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(child) << error;

  // Descriptors the loader of the new program opens come and go; one we
  // leaked would stay. So wait for the set to settle, within a bound.
  const std::string proc = "/proc/" + std::to_string(child->pid());
  std::vector<std::string> fds;
  for (int i = 0; i < 2000; ++i) {
    fds.clear();
    std::error_code ec;
    // The overloads that take an error code are used because descriptors can vanish between
    // listing and reading them. Such a round just fails to match and the next one tries again.
    for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      fds.push_back(it->path().filename().string() + "->" +
                    std::filesystem::read_symlink(it->path(), ec).string());
    }
    std::sort(fds.begin(), fds.end());
    // Until the exec has happened, the exe link still names the test program. Three descriptors
    // alone could therefore be seen too early.
    if (fds.size() == 3 && std::filesystem::read_symlink(proc + "/exe", ec) == "/usr/bin/sleep") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Output was not captured, so stdout and stderr point to /dev/null just like stdin. A fourth
  // entry would be an inherited descriptor.
  EXPECT_THAT(fds, ElementsAre("0->/dev/null", "1->/dev/null", "2->/dev/null"));
  std::string environ = readTextFile(proc + "/environ");
  // The length must be given because the text contains NUL bytes: 13 + 1 for PATH and 6 + 1 for
  // LANG make 21. Without it the string would end after PATH.
  EXPECT_EQ(environ, std::string("PATH=/usr/bin\0LANG=C\0", 21));
  // These are bit masks in hex. All zeros means that the SIGUSR1 blocked by the spawning thread
  // did not reach the child.
  EXPECT_EQ(procField(child->pid(), "SigBlk"), "0000000000000000");
  EXPECT_EQ(procField(child->pid(), "SigIgn"), "0000000000000000");
  EXPECT_EQ(::getpgid(child->pid()), child->pid()) << "the child leads its own process group";
}

TEST(RunProcess, ReportsExitStatusOutputAndStartFailures) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.args = {"-c", "echo out; echo err >&2; exit 3"};
  spec.captureOutput = true;
  spec.captureErrorOutput = true;
  const auto failed = runProcess(spec);
  // A child that ran and failed counts as started. Only the exit status makes ok() false, and both
  // outputs are still delivered, each in its own field.
  EXPECT_TRUE(failed.started);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.exitStatus, 3);
  EXPECT_EQ(failed.error, "exit status 3");
  EXPECT_EQ(failed.output, "out\n");
  EXPECT_EQ(failed.errorOutput, "err\n");

  // The rest of the spec stays the same, so the path alone causes the failure, and the error must
  // name it.
  spec.path = "/nonexistent/tool";
  const auto missing = runProcess(spec);
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.ok());
  EXPECT_THAT(missing.error, HasSubstr("/nonexistent/tool"));
}

TEST(RunProcess, DeadlineKillsTheWholeProcessGroup) {
  TempDir dir;
  const std::string script = dir / "slow";
  // A script with a child of its own, as awg-quick has.
  writeTextFile(script, "#!/bin/sh\n/usr/bin/sleep 30 &\necho $! > \"$0.grandchild\"\nwait\n",
                0755);
  ProcessSpec spec;
  spec.path = script;
  // Long enough for the script to write down its child's pid, far shorter than the 30 s it would
  // sleep.
  spec.deadline = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  const auto result = runProcess(spec);
  // The 10 s bound lies well below those 30 s, so a run that waited for the sleep to finish would
  // fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(result.timedOut);
  EXPECT_FALSE(result.ok());

  const pid_t grandchild = std::stoi(readTextFile(script + ".grandchild"));
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    // Signal 0 only asks whether the pid exists, and it still does for a killed process that
    // nobody has reaped. State Z in the stat file therefore counts as gone too. The loop gives it
    // up to 400 times 5 ms, or 2 s.
    gone = ::kill(grandchild, 0) != 0 ||
           readTextFile("/proc/" + std::to_string(grandchild) + "/stat").find(" Z ") !=
               std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "the script's own child survived the deadline";
}

// End of file on both pipes must not be taken for the end of the child: the run goes on waiting
// for the exit and has to notice a cancellation during that time as well.
TEST(RunProcess, CancellationEndsAChildThatClosedItsOutputButRunsOn) {
  TempDir dir;
  const std::string script = dir / "lingers";
  // Closes its pipes at once, then waits for nothing in particular: only the
  // cancellation may end the run.
  writeTextFile(script, "#!/bin/sh\nexec >&- 2>&-\n/usr/bin/sleep 30\n", 0755);
  Cancellation cancel;
  ProcessSpec spec;
  spec.path = script;
  spec.captureOutput = true;
  spec.captureErrorOutput = true;
  spec.cancellations = {&cancel};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.cancel();
  });
  const auto result = runProcess(spec);
  canceller.join();
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.error, "cancelled");
}

TEST(RunProcess, AnyOfItsCancellationsEndsTheRunWithItsGroup) {
  TempDir dir;
  const std::string script = dir / "waits";
  writeTextFile(script, "#!/bin/sh\n/usr/bin/sleep 30 &\necho $! > \"$0.child\"\nwait\n", 0755);
  Cancellation service, call;
  ProcessSpec spec;
  spec.path = script;
  // Two sources are given and only the second is ever cancelled, so a run that watched just the
  // first would sleep on.
  spec.cancellations = {&service, &call};
  std::thread canceller([&] {
    // Once the script's own child runs, so that there is a group to end.
    for (int i = 0; i < 2000 && !tarnivex::testing::fileExists(script + ".child"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    call.cancel();
  });
  const auto result = runProcess(spec);
  canceller.join();
  EXPECT_TRUE(result.cancelled);
  EXPECT_EQ(result.error, "cancelled");
  const std::string child = readTextFile(script + ".child");
  // An empty file would make std::stoi throw, so the test stops here with a clear failure instead.
  ASSERT_FALSE(child.empty());
  bool gone = false;
  for (int i = 0; i < 400 && !gone; ++i) {
    gone = ::kill(std::stoi(child), 0) != 0 ||
           readTextFile("/proc/" + std::to_string(std::stoi(child)) + "/stat").find(" Z ") !=
               std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(gone) << "the script's own child survived the cancellation";
}

TEST(RunProcess, RunCancelledBeforeItsStartNeverStartsTheChild) {
  TempDir dir;
  const std::string script = dir / "marks";
  writeTextFile(script, "#!/bin/sh\n: > \"$0.ran\"\n", 0755);
  Cancellation cancel;
  // Cancelled before the run begins. The script would leave a ".ran" file behind, and its absence
  // shows that no child was started, not merely that one was ended quickly.
  cancel.cancel();
  ProcessSpec spec;
  spec.path = script;
  spec.cancellations = {&cancel};
  const auto result = runProcess(spec);
  EXPECT_TRUE(result.cancelled);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error, "cancelled");
  EXPECT_FALSE(tarnivex::testing::fileExists(script + ".ran"));
}

TEST(RunProcess, ChildThatOutlivesItsParentIsNotKilledWithoutDeadline) {
  // awg-quick leaves the userspace tunnel daemon running in its group; a
  // normal exit must not take it down.
  TempDir dir;
  const std::string script = dir / "daemonizes";
  // The script does not wait for its background child, so it exits at once while the sleep stays
  // behind in its process group.
  writeTextFile(script, "#!/bin/sh\n/usr/bin/sleep 30 &\necho $! > \"$0.daemon\"\n", 0755);
  ProcessSpec spec;
  spec.path = script;
  // A deadline is set but never reached; ending the group belongs to the deadline and to
  // cancellation, not to a normal exit.
  spec.deadline = std::chrono::seconds(20);
  ASSERT_TRUE(runProcess(spec).ok());
  const pid_t daemon = std::stoi(readTextFile(script + ".daemon"));
  // Signal 0 only tests that the process is still alive. The test then ends it itself, since
  // nothing else would before its 30 s are over.
  EXPECT_EQ(::kill(daemon, 0), 0);
  ::kill(daemon, SIGKILL);
}

}  // namespace
}  // namespace tarnivex::vpnd
