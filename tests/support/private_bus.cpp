/*
 * Runs a dbus-daemon on a socket inside a temporary folder and connects clients to it. PrivateBus
 * writes the configuration, and startDbusDaemon returns only after it has read the address the
 * daemon prints, so address() can be used once the constructor is done.
 */
#include "support/private_bus.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace tarnivex::testing {

// The message bus flag makes GIO say Hello to the daemon and obtain a unique name; without it the
// connection would be plain peer to peer. The error details are not collected.
GDBusConnection* connectToBusAddress(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}
namespace {

constexpr char kConfig[] =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

}  // namespace

std::unique_ptr<SpawnedProcess> startDbusDaemon(
    const std::string& configFile, const std::optional<std::vector<std::string>>& environment,
    const std::string& logFile, std::string* address) {
  int out = -1;
  auto daemon = std::make_unique<SpawnedProcess>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--config-file=" + configFile, "--nofork", "--nopidfile",
                               "--print-address=1"},
      environment, logFile, &out);
  // The daemon prints its address once it listens.
  std::string line;
  char c;
  // Reading byte by byte stops exactly at the line end. The 10 seconds apply to each wait, and a
  // daemon that exits early ends the loop through end of file.
  pollfd p{out, POLLIN, 0};
  while (::poll(&p, 1, 10'000) > 0 && ::read(out, &c, 1) == 1 && c != '\n') {
    line += c;
  }
  ::close(out);
  if (line.empty()) {
    throw std::runtime_error("dbus-daemon did not start");
  }
  *address = line;
  return daemon;
}

PrivateBus::PrivateBus() {
  std::string config = kConfig;
  const std::string socket = dir_ / "system_bus_socket";
  // 8 is the length of "@SOCKET@", so the whole placeholder is replaced by the path.
  config.replace(config.find("@SOCKET@"), 8, socket);
  writeTextFile(dir_ / "bus.conf", config);

  daemon_ = startDbusDaemon(dir_ / "bus.conf", std::nullopt, dir_ / "daemon.log", &address_);
}

PrivateBus::~PrivateBus() {
  stop();
}

// Resetting an empty pointer does nothing, so the destructor may follow an earlier stop.
void PrivateBus::stop() {
  daemon_.reset();
}

bool PrivateBus::openToOtherUsers() {
  // Search permission only: the folder's other files stay unreadable.
  if (::chmod(dir_.path().c_str(), 0711) != 0) {
    return false;
  }
  // Reaching a socket needs search permission on every folder above it. For /tmp/x this checks
  // /tmp/x and /tmp, then ends at the root, which has no relative part.
  for (std::filesystem::path folder = dir_.path(); folder.has_relative_path();
       folder = folder.parent_path()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
      return false;
    }
  }
  return true;
}

}  // namespace tarnivex::testing
