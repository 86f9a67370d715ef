// A program started by a test, killed (with its process group) and reaped
// when the object goes away, also when the test fails.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnivex::testing {

// One line (without its end) read from `fd`, e.g. a child's standard
// output, within `timeout`; empty when no whole line came.
std::string readLineWithin(int fd, std::chrono::milliseconds timeout);

class SpawnedProcess {
 public:
  // Starts `path` with `args`; `environment` replaces the test's own when
  // given. Standard error goes to `stderrPath` when set, else /dev/null;
  // standard input comes from `stdinPath` when set, else /dev/null.
  SpawnedProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::optional<std::vector<std::string>>& environment = std::nullopt,
                 const std::string& stderrPath = "", int* stdoutReadFd = nullptr,
                 const std::string& stdinPath = "");
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int signo) const;
  // The raw wait status once the process exits within `timeout`.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  bool running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The environment of the test process plus/overriding `extra` entries.
std::vector<std::string> environmentWith(const std::vector<std::string>& extra);

}  // namespace tarnivex::testing
