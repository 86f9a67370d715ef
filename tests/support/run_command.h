// Runs a helper program from a test to completion and returns what it
// printed. For set-up steps (ip, wg), never for the code under test.
#pragma once

#include <string>
#include <vector>

namespace tarnivex::testing {

struct CommandOutput {
  int exitStatus = -1;  // -1 when it did not exit normally or could not start
  std::string out;
  std::string err;
  bool ok() const { return exitStatus == 0; }
  // The exit status and all the command printed, both streams, for a
  // failure message.
  std::string describe() const;
};

CommandOutput runCommand(const std::vector<std::string>& argv, const std::string& input = "");

// Like runCommand, but throws with the command, its exit status and all it
// printed (standard output and error) when it fails: set-up that fails must
// stop the test, not mislead it.
std::string runOrThrow(const std::vector<std::string>& argv, const std::string& input = "");

}  // namespace tarnivex::testing
