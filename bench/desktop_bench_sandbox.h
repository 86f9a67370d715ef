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
    for (const char* folder : {"home", "home/.config", "home/.local/share", "home/.cache",
                               "home/.local/state", "runtime"}) {
      std::filesystem::create_directories(dir_ / folder);
    }
    ::chmod((dir_ / "runtime").c_str(), 0700);
    const std::string home = dir_ / "home";
    environment_ = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/.config",
        "XDG_DATA_HOME=" + home + "/.local/share",
        "XDG_CACHE_HOME=" + home + "/.cache",
        "XDG_STATE_HOME=" + home + "/.local/state",
        "XDG_RUNTIME_DIR=" + (dir_ / "runtime"),
        "LANG=C.UTF-8",
        "DISPLAY=" + xvfb_.display(),
        "GDK_BACKEND=x11",
        // Neither an accessibility bus nor dconf exists here; without these
        // GTK would spend its start-up looking for them and warn.
        "NO_AT_BRIDGE=1",
        "GSETTINGS_BACKEND=memory",
        "DBUS_SESSION_BUS_ADDRESS=" + keyring_.address(),
        "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus_.address(),
    };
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
