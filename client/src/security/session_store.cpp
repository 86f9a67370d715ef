/*
 * Turns each session operation into one call on the secure store, under a key that _key builds
 * from the prefix and the item's fixed name. The methods are plain functions rather than
 * coroutines, and neither member changes after construction.
 */
#include "security/session_store.h"

#include <utility>

namespace tarnivex::client {

SessionStore::SessionStore(std::shared_ptr<SecureStorage> storage, std::string keyPrefix)
    : storage_(std::move(storage)), keyPrefix_(std::move(keyPrefix)) {}

// With prefix "linux.test", the device id is kept under "linux.test.tarnivex.device-id.v1". Reads,
// writes and removals must all build the same string, so changing this format would leave items
// already stored unfindable.
std::string SessionStore::_key(std::string_view name) const {
  if (keyPrefix_.empty())
    return std::string(name);
  std::string key = keyPrefix_;
  key += '.';
  key += name;
  return key;
}

// The store's own tasks are returned as they are: the key is computed now,
// so nothing here has to live until they run.
Task<std::optional<std::string>> SessionStore::readRefreshToken() {
  return storage_->read(_key(kRefreshTokenKey));
}

Task<std::optional<std::string>> SessionStore::readDeviceId() {
  return storage_->read(_key(kDeviceIdKey));
}

Task<std::optional<std::string>> SessionStore::readAccountId() {
  return storage_->read(_key(kBoundAccountKey));
}

Task<std::optional<std::string>> SessionStore::readLeftDevices() {
  return storage_->read(_key(kLeftDevicesKey));
}

Task<void> SessionStore::writeRefreshToken(std::string value) {
  return storage_->write(_key(kRefreshTokenKey), std::move(value));
}

Task<void> SessionStore::writeDeviceId(std::string value) {
  return storage_->write(_key(kDeviceIdKey), std::move(value));
}

Task<void> SessionStore::writeAccountId(std::string value) {
  return storage_->write(_key(kBoundAccountKey), std::move(value));
}

Task<void> SessionStore::writeLeftDevices(std::string value) {
  return storage_->write(_key(kLeftDevicesKey), std::move(value));
}

// Only this item goes; the device id, bound account and left devices stay stored.
Task<void> SessionStore::clearRefreshToken() {
  return storage_->remove(_key(kRefreshTokenKey));
}

Task<void> SessionStore::clearDeviceId() {
  return storage_->remove(_key(kDeviceIdKey));
}

}  // namespace tarnivex::client
