// Runs a helper program to completion within a deadline: absolute path and
// argument vector (never a shell), the exact environment given, standard
// input and output on /dev/null, a reset signal mask and default handlers,
// a process group of its own that is killed whole at the deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tarnivex::devstack {

struct CommandResult {
  bool ok = false;
  std::string failure;  // "exit status 1: <first line of its error output>", "timed out", ...
};

// argv[0] is the program's absolute path.
CommandResult RunWithDeadline(const std::vector<std::string>& argv,
                              const std::vector<std::string>& environment,
                              std::chrono::milliseconds deadline);

}  // namespace tarnivex::devstack
