/*
 * Makes the folders of a private home and runtime directory, then returns the NAME=value list that
 * points a desktop program at them.
 */
#include "support/desktop_environment.h"

#include <sys/stat.h>

namespace tarnivex::testing {

std::vector<std::string> isolatedDesktopEnvironment(const std::filesystem::path& dir,
                                                    const std::string& display,
                                                    const std::string& sessionBusAddress,
                                                    const std::string& systemBusAddress) {
  // Parents are made along the way, so home/.local needs no entry. The runtime folder is then
  // narrowed to mode 0700, since the XDG rules want it open to its owner alone.
  for (const char* folder : {"home", "home/.config", "home/.local/share", "home/.cache",
                             "home/.local/state", "runtime"}) {
    std::filesystem::create_directories(dir / folder);
  }
  ::chmod((dir / "runtime").c_str(), 0700);
  const std::string home = dir / "home";
  // Nothing is taken from the caller's own environment: a variable not listed here is not in the
  // result.
  return {
      "PATH=/usr/bin:/bin",
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_CACHE_HOME=" + home + "/.cache",
      "XDG_STATE_HOME=" + home + "/.local/state",
      "XDG_RUNTIME_DIR=" + (dir / "runtime").string(),
      "LANG=C.UTF-8",
      "DISPLAY=" + display,
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "DBUS_SESSION_BUS_ADDRESS=" + sessionBusAddress,
      "DBUS_SYSTEM_BUS_ADDRESS=" + systemBusAddress,
  };
}

}  // namespace tarnivex::testing
