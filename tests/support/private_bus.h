// A private D-Bus daemon of the system kind for one test: its policy lets the
// test user own any name and talk to anyone. Nothing touches the machine's
// own buses.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {

// Starts dbus-daemon with `configFile` and `environment` (the test's own
// when unset), standard error to `logFile`, and waits until it prints the
// address it listens on, which goes to `address`. Throws when it does not.
std::unique_ptr<SpawnedProcess> startDbusDaemon(
    const std::string& configFile, const std::optional<std::vector<std::string>>& environment,
    const std::string& logFile, std::string* address);

// A client connection of its own to the bus at `address`, as a message bus
// peer; null when it cannot be made. The caller owns it.
GDBusConnection* connectToBusAddress(const std::string& address);

class PrivateBus {
 public:
  PrivateBus();
  ~PrivateBus();

  // Address for DBUS_SYSTEM_BUS_ADDRESS or g_dbus_connection_new_for_address.
  const std::string& address() const { return address_; }
  // Stops the daemon, e.g. to show what a lost bus does.
  void stop();
  // Lets processes of other uids reach the socket, for tests that call as
  // other users; false when a folder above it keeps them out.
  bool openToOtherUsers();

 private:
  TempDir dir_;
  std::unique_ptr<SpawnedProcess> daemon_;
  std::string address_;
};

}  // namespace tarnivex::testing
