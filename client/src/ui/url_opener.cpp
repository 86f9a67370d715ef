/*
 * Turns a request to open an address into one method call on the launcher's channel, and the reply
 * into true, false or a UrlOpenerError.
 */
#include "ui/url_opener.h"

#include <string_view>

#include "async/channel_awaitable.h"

namespace tarnivex::client {

namespace {
constexpr char kUrlLauncherChannel[] = "com.tarnivex.engine/url_launcher";
constexpr char kLaunch[] = "launch";
// The plug-in's answer when no handler could be started.
constexpr char kLaunchFailed[] = "LAUNCH_FAILED";
}  // namespace

ChannelUrlOpener::ChannelUrlOpener(engine::Messenger& messenger)
    : channel_(messenger, kUrlLauncherChannel,
               std::make_shared<const engine::StandardMethodCodec>()) {}

// Taken by value so that the coroutine owns the text and doesn't depend on the caller's string.
Task<bool> ChannelUrlOpener::open(std::string url) {
  engine::ValueMap arguments;
  arguments.emplace_back(engine::Value(std::string("url")), engine::Value(std::move(url)));
  auto call = InvokeMethod(channel_, std::string(kLaunch), engine::Value(std::move(arguments)));
  engine::MethodResponse response = co_await std::move(call);
  switch (response.kind) {
    case engine::MethodResponse::Kind::kSuccess:
      co_return true;
    case engine::MethodResponse::Kind::kError:
      // This one code is an ordinary "no"; other errors are thrown, so callers must handle both
      // outcomes.
      if (response.error.code == std::string_view(kLaunchFailed))
        co_return false;
      throw UrlOpenerError(std::string("The page could not be opened: ") + response.error.code +
                           " " + response.error.message);
    case engine::MethodResponse::Kind::kNotImplemented:
      break;
  }
  // Reached only through kNotImplemented, when nothing answered the call.
  throw UrlOpenerError(std::string("Nothing here opens web pages"));
}

}  // namespace tarnivex::client
