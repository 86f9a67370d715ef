/*
 * Carries each store operation as one method call over the secure-storage channel: the arguments
 * go out as a map, the coroutine suspends until the answer arrives, and TakeResult unpacks it or
 * throws the failure.
 */
#include "security/secure_storage.h"

#include <memory>
#include <utility>

#include "async/channel_awaitable.h"
#include "plugins/secure_storage_plugin.h"
#include "vpn/platform_exception.h"

namespace tarnivex::client {
namespace {

constexpr char kRead[] = "read";
constexpr char kWrite[] = "write";
constexpr char kDelete[] = "delete";

engine::Value KeyArguments(std::string key) {
  return engine::ValueMap{{"key", std::move(key)}};
}

}  // namespace

ChannelSecureStorage::ChannelSecureStorage(engine::Messenger& messenger)
    : channel_(messenger, engine::kSecureStorageChannel,
               std::make_shared<const engine::StandardMethodCodec>()) {}

Task<std::optional<std::string>> ChannelSecureStorage::read(std::string key) {
  engine::Value result =
      TakeResult(co_await InvokeMethod(channel_, kRead, KeyArguments(key)), channel_.name(), kRead);
  // Null means the key has no item; an empty string is still a stored value and goes on below.
  if (result.isNull())
    co_return std::nullopt;
  std::string* text = result.as<std::string>();
  // Throwing here keeps a malformed answer from passing for a missing item.
  if (!text)
    throw UnexpectedAnswerException("The secure store answered read with a value that is not text");
  std::optional<std::string> value(std::move(*text));
  co_return value;
}

Task<void> ChannelSecureStorage::write(std::string key, std::string value) {
  engine::Value arguments = engine::ValueMap{{"key", std::move(key)}, {"value", std::move(value)}};
  // The answer's value is dropped, but TakeResult still has to run, or a failed write would look
  // like success.
  TakeResult(co_await InvokeMethod(channel_, kWrite, std::move(arguments)), channel_.name(),
             kWrite);
}

Task<void> ChannelSecureStorage::remove(std::string key) {
  TakeResult(co_await InvokeMethod(channel_, kDelete, KeyArguments(std::move(key))),
             channel_.name(), kDelete);
}

}  // namespace tarnivex::client
