// A private D-Bus session bus with a gnome-keyring-daemon of its own, for the
// secret store's tests. The bus has no service directories, so nothing is
// ever activated on it (in particular not the machine's own keyring); the
// keyring runs with a temporary HOME and XDG_RUNTIME_DIR, no DISPLAY (a
// prompter would wait forever), and is unlocked with a throwaway password,
// which makes its "login" collection the default one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/spawned_process.h"
#include "support/temp_dir.h"

namespace tarnivex::testing {

// Whether the secret service on the bus at `address` resolves the "default"
// alias to a collection: the keyring is up and unlocked.
bool defaultCollectionResolves(const std::string& address);

class PrivateKeyring {
 public:
  // Starts the bus only; startKeyring() adds the secret service.
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  // For DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // Starts the keyring and returns once the bus resolves the default
  // collection. The keyring's files stay in the temporary HOME, so a
  // keyring started again after stopKeyring() has the same items.
  void startKeyring();
  // Ends the keyring; the bus stays, now without a secret service.
  void stopKeyring();
  bool keyringRunning() const { return keyring_ != nullptr; }

 private:
  TempDir dir_;
  std::unique_ptr<SpawnedProcess> bus_;
  std::string address_;
  std::unique_ptr<SpawnedProcess> keyring_;
};

}  // namespace tarnivex::testing
