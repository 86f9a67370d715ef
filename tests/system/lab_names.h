// Names of what a lab run makes on the machine: its containers (and their
// control groups) are "tvx-lab-<pid of the tests' process>-<n>".
#pragma once

#include <sys/types.h>

#include <string>

namespace tarnivex::testing {

inline std::string labPrefixOf(pid_t testsProcess) {
  return "tvx-lab-" + std::to_string(testsProcess) + "-";
}

}  // namespace tarnivex::testing
