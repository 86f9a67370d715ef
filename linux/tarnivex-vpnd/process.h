// Children of the service: started by absolute path with an argv vector
// (never a shell), an empty standard input, a reset signal mask and default
// signal handlers, no descriptor of ours beyond 0-2, in a process group of
// their own, and ended deliberately when a deadline passes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnivex::vpnd {

class Cancellation;

struct ProcessSpec {
  std::string path;               // absolute
  std::vector<std::string> args;  // after the program name
  // The exact "NAME=value" list the child gets; std::nullopt hands on the
  // service's own environment.
  std::optional<std::vector<std::string>> environment;
  // When set, the child's whole process group is killed once it passes.
  std::optional<std::chrono::milliseconds> deadline;
  // Standard output is read into ProcessResult::output, standard error into
  // ProcessResult::errorOutput; otherwise each goes to /dev/null.
  bool captureOutput = false;
  bool captureErrorOutput = false;
  // When any of them fires, the child's whole process group is killed and
  // the run fails, like a passed deadline; one that fired before the start
  // keeps the child from being started at all.
  std::vector<const Cancellation*> cancellations;
};

struct ProcessResult {
  bool started = false;
  bool timedOut = false;   // killed at its deadline
  bool cancelled = false;  // a cancellation fired: killed, or never started
  int exitStatus = -1;     // -1 when the child did not exit normally
  std::string output;
  std::string errorOutput;
  std::string error;  // why it failed, e.g. "exit status 1"; empty on success

  bool ok() const { return started && !timedOut && exitStatus == 0; }
};

// Runs the child to completion (or to its deadline).
ProcessResult runProcess(const ProcessSpec& spec);

// A running child whose standard output the caller reads as a stream. The
// destructor kills the child's process group and reaps it if it still runs.
class ChildProcess {
 public:
  // With captureOutput set, outputFd() is the read end of its standard
  // output; with captureErrorOutput, errorFd() that of its standard error.
  static std::optional<ChildProcess> spawn(const ProcessSpec& spec, std::string* error);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int outputFd() const { return outputFd_; }
  int errorFd() const { return errorFd_; }

  // Waits until the child exits, at most `timeout` (forever when unset).
  // Returns false when the timeout passed first.
  bool waitForExit(std::optional<std::chrono::milliseconds> timeout);
  // Reaps the child when it has exited; never blocks.
  bool hasExited() { return reap(false); }
  // Kills the whole process group with SIGKILL.
  void killGroup();
  // The raw wait status once the child has exited and been reaped.
  std::optional<int> waitStatus() const { return waitStatus_; }

 private:
  ChildProcess(pid_t pid, int outputFd, int errorFd);
  bool reap(bool block);

  pid_t pid_ = -1;
  int outputFd_ = -1;
  int errorFd_ = -1;
  std::optional<int> waitStatus_;
};

// "exit status N" / "signal: N" for a raw wait status.
std::string describeWaitStatus(int status);

}  // namespace tarnivex::vpnd
