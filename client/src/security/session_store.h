// What must survive a restart of the client: the refresh token, this
// computer's device id and the account its device identity is bound to,
// kept in the secure store under keys of this build's environment. Nothing
// is cached: every operation asks the store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/task.h"
#include "security/secure_storage.h"

namespace tarnivex::client {

class SessionStore {
 public:
  static constexpr std::string_view kRefreshTokenKey = "tarnivex.refresh-token.v1";
  static constexpr std::string_view kDeviceIdKey = "tarnivex.device-id.v1";
  static constexpr std::string_view kBoundAccountKey = "tarnivex.bound-account.v1";
  // Devices this computer left behind when another account signed in: a
  // JSON object from account id to device id.
  static constexpr std::string_view kLeftDevicesKey = "tarnivex.left-devices.v1";

  // `keyPrefix` is "linux." followed by the environment name.
  SessionStore(std::shared_ptr<SecureStorage> storage, std::string keyPrefix);

  const std::string& keyPrefix() const { return keyPrefix_; }

  // Store failures reach the caller as they come (PlatformException).
  Task<std::optional<std::string>> readRefreshToken();
  Task<std::optional<std::string>> readDeviceId();
  Task<std::optional<std::string>> readAccountId();
  Task<std::optional<std::string>> readLeftDevices();

  Task<void> writeRefreshToken(std::string value);
  Task<void> writeDeviceId(std::string value);
  Task<void> writeAccountId(std::string value);
  Task<void> writeLeftDevices(std::string value);

  // Deleting an absent item is no error. The bound account is never
  // cleared: it outlives every sign-out on purpose.
  Task<void> clearRefreshToken();
  Task<void> clearDeviceId();

  // The stored key of an item: "<prefix>.<name>", or the bare name with an
  // empty prefix.
  std::string _key(std::string_view name) const;

 private:
  std::shared_ptr<SecureStorage> storage_;
  std::string keyPrefix_;
};

}  // namespace tarnivex::client
