// The desktop benchmarks' private session: an X server, a system bus with no
// service on it, a session bus with gnome-keyring (unlocked, throwaway
// password) and a temporary HOME, as a person's session has them. The
// product and its baseline run in turn in the same one, with the same
// environment, so that GTK makes the same choices for both.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/desktop_environment.h"
#include "support/private_bus.h"
#include "support/private_keyring.h"
#include "support/spawned_process.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace tarnivex::bench {

class DesktopBenchSandbox {
 public:
  DesktopBenchSandbox() {
    keyring_.startKeyring();
    environment_ = testing::isolatedDesktopEnvironment(dir_.path(), xvfb_.display(),
                                                       keyring_.address(), systemBus_.address());
  }

  const testing::TempDir& dir() const { return dir_; }
  const std::string& display() const { return xvfb_.display(); }
  pid_t serverPid() const { return xvfb_.pid(); }

  std::unique_ptr<testing::SpawnedProcess> startProgram(const std::string& program,
                                                        const std::vector<std::string>& args,
                                                        const std::string& stderrFile) const {
    return std::make_unique<testing::SpawnedProcess>(program, args, environment_, stderrFile);
  }

 private:
  testing::TempDir dir_;
  testing::Xvfb xvfb_;
  testing::PrivateBus systemBus_;
  testing::PrivateKeyring keyring_;
  std::vector<std::string> environment_;
};

}  // namespace tarnivex::bench
