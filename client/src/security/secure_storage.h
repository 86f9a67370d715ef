// The client's secure key-value store: the three operations the session
// store needs, and their production form over the host's secure-storage
// plug-in (engine/plugins/secure_storage_plugin.h).
#pragma once

#include <optional>
#include <string>

#include "async/task.h"
#include "messenger.h"
#include "method_channel.h"

namespace tarnivex::client {

// Each operation completes when the store has answered. A failure of the
// store is thrown as a PlatformException (code and message); a store that
// is not there at all as a MissingPluginException (vpn/platform_exception.h).
class SecureStorage {
 public:
  virtual ~SecureStorage() = default;
  // The stored text, or nothing when the key has no item.
  virtual Task<std::optional<std::string>> read(std::string key) = 0;
  // Stores `value` under `key`, replacing an existing item.
  virtual Task<void> write(std::string key, std::string value) = 0;
  // Deletes the item; a key without one is no error.
  virtual Task<void> remove(std::string key) = 0;
};

class ChannelSecureStorage final : public SecureStorage {
 public:
  // `messenger` must outlive this object.
  explicit ChannelSecureStorage(engine::Messenger& messenger);

  Task<std::optional<std::string>> read(std::string key) override;
  Task<void> write(std::string key, std::string value) override;
  Task<void> remove(std::string key) override;

 private:
  engine::MethodChannelClient channel_;
};

}  // namespace tarnivex::client
