/*
 * Builds the exceptions for failed host calls, and through TakeResult turns a method response into
 * its value or into one of them.
 */
#include "vpn/platform_exception.h"

#include <utility>

namespace tarnivex::client {
namespace {

// what() is for logs: the code first, so an empty message still says
// something.
std::string Describe(const std::string& code, const std::string& message) {
  return message.empty() ? code : code + ": " + message;
}

}  // namespace

// The base class is initialised first, so Describe reads code and message before they are moved
// into the members.
PlatformException::PlatformException(std::string code, std::string message, engine::Value details)
    : std::runtime_error(Describe(code, message)),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

MissingPluginException::MissingPluginException(std::string_view channel, std::string_view method)
    : std::runtime_error("No implementation found for method " + std::string(method) +
                         " on channel " + std::string(channel)) {}

NullAnswerException::NullAnswerException(std::string_view method)
    : UnexpectedAnswerException("The host answered " + std::string(method) + " with null") {}

// The response is taken by value so that its parts can be moved out.
engine::Value TakeResult(engine::MethodResponse response, std::string_view channel,
                         std::string_view method) {
  switch (response.kind) {
    case engine::MethodResponse::Kind::kSuccess:
      return std::move(response.result);
    case engine::MethodResponse::Kind::kError:
      throw PlatformException(std::move(response.error.code), std::move(response.error.message),
                              std::move(response.error.details));
    case engine::MethodResponse::Kind::kNotImplemented:
      break;
  }
  // Throwing after the switch also covers a kind outside the three, so the function cannot end
  // without a value.
  throw MissingPluginException(channel, method);
}

}  // namespace tarnivex::client
