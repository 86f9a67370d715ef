// The errors that come back from the host's channels (the VPN bridge and the
// secure store). Kept apart by kind, because the controller treats them
// differently: a PlatformException carries the host's code and Spanish
// message for the user; the others are unexpected failures.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "codec.h"

namespace tarnivex::client {

// The host answered with an error: its code and message, as sent.
class PlatformException : public std::runtime_error {
 public:
  PlatformException(std::string code, std::string message, engine::Value details = {});

  const std::string& code() const { return code_; }
  // May be empty: the host sent no text for the user.
  const std::string& message() const { return message_; }
  bool hasMessage() const { return !message_.empty(); }
  const engine::Value& details() const { return details_; }

 private:
  std::string code_;
  std::string message_;
  engine::Value details_;
};

// Nobody on the host side answers this method (or this channel).
class MissingPluginException : public std::runtime_error {
 public:
  MissingPluginException(std::string_view channel, std::string_view method);
};

// The host answered with a value of a type the operation cannot use.
class UnexpectedAnswerException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The host answered with nothing where the operation needs a value.
class NullAnswerException : public UnexpectedAnswerException {
 public:
  explicit NullAnswerException(std::string_view method);
};

// The result of a successful answer; an error answer is thrown as a
// PlatformException, "not implemented" as a MissingPluginException.
engine::Value TakeResult(engine::MethodResponse response, std::string_view channel,
                         std::string_view method);

}  // namespace tarnivex::client
