// A Debian system booted with systemd-nspawn from a root file system of the
// lab's (scripts/system-lab-rootfs): its own systemd as PID 1, logind,
// polkitd, systemd-resolved, and no network but its loopback until a test
// makes one inside. Changes go to a volatile overlay, so the root file
// system on disk stays as it was built.
//
// nspawn runs with --keep-unit --register=no, so it needs a control group
// of its own on each hierarchy systemd uses; the container gets one named
// after it and removed with it. Commands run inside with nsenter, with a
// clean environment and a deadline. Whatever happens, the object's end
// powers the system off, kills what is left and removes its groups.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/run_command.h"

namespace tarnivex::testing {

class BootedContainer {
 public:
  struct Options {
    std::string rootfs;
    std::string name;  // the machine's name and its control groups'
    // Host folder -> folder inside, read-only.
    std::vector<std::pair<std::string, std::string>> readOnlyBinds;
    std::string logPath;  // nspawn's own output
  };
  static constexpr std::chrono::seconds kDefaultLimit{60};

  // Empty when this machine can boot the lab (root, systemd-nspawn, a
  // control-group layout nspawn accepts under --keep-unit); else why not.
  static std::string unavailableReason();

  // Removes every control group whose name starts with `prefix`, killing
  // what is still in it: the containers a killed run left.
  static void removeGroupsNamed(const std::string& prefix);

  // Boots and returns once systemd inside reports the system up (running
  // or degraded); throws with nspawn's output otherwise.
  explicit BootedContainer(const Options& options);
  ~BootedContainer();
  BootedContainer(const BootedContainer&) = delete;
  BootedContainer& operator=(const BootedContainer&) = delete;

  // The container's PID 1 as the host sees it.
  pid_t leader() const { return leader_; }
  const std::string& name() const { return options_.name; }

  // `argv` as run inside every namespace of the container, as root, with
  // only PATH and LANG set, ended after `limit`.
  std::vector<std::string> inside(const std::vector<std::string>& argv,
                                  std::chrono::seconds limit = kDefaultLimit) const;
  CommandOutput run(const std::vector<std::string>& argv, const std::string& input = "",
                    std::chrono::seconds limit = kDefaultLimit) const;
  // Throws with the command and all it printed when it fails.
  std::string runOrThrow(const std::vector<std::string>& argv, const std::string& input = "",
                         std::chrono::seconds limit = kDefaultLimit) const;

 private:
  void boot();
  void powerOff();
  std::string nspawnOutput() const;

  Options options_;
  std::vector<std::string> groups_;
  pid_t nspawn_ = -1;
  pid_t leader_ = -1;
};

}  // namespace tarnivex::testing
