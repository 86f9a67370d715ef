// Wiping the texts of a JSON value that carried secrets: a request body with
// a password or a refresh token, an answer with a session's tokens.
#pragma once

#include <optional>

#include "api/json_value.h"

namespace tarnivex::client {

// Wipes every string value in `json`, at any depth, and leaves it empty; the
// structure and the member names (the API's words, not secrets) stay.
void WipeStrings(Json& json);

// WipeOnExit (secret_memory.h) for a JSON answer: wipes its strings on every
// way out of the scope, if there is an answer by then.
class WipeStringsOnExit {
 public:
  explicit WipeStringsOnExit(std::optional<Json>& json) noexcept : json_(json) {}
  ~WipeStringsOnExit() {
    if (json_.has_value())
      WipeStrings(*json_);
  }
  WipeStringsOnExit(const WipeStringsOnExit&) = delete;
  WipeStringsOnExit& operator=(const WipeStringsOnExit&) = delete;

 private:
  std::optional<Json>& json_;
};

}  // namespace tarnivex::client
