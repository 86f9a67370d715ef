// The signed-in session's access token, held in memory only (the refresh
// token lives in the secure store). However it ends, the old text is wiped
// first: replaced by a refreshed or new session, dropped at sign-out, or
// destroyed with its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnivex::client {

class AccessToken {
 public:
  AccessToken() = default;
  ~AccessToken();
  AccessToken(const AccessToken&) = delete;
  AccessToken& operator=(const AccessToken&) = delete;

  bool has_value() const { return held_; }
  // The text itself, empty when there is none. Valid until the next change.
  std::string_view text() const { return text_; }
  // A copy for one request, or nothing without a token. The API client
  // wipes its copy once the request is built.
  std::optional<std::string> bearer() const;
  // Counts the tokens this holder has been given: a call that started under
  // another count was made with a token that has been replaced since.
  std::uint64_t generation() const { return generation_; }

  // Wipes the old token, then keeps a copy of `token`.
  void replace(std::string_view token);
  // Wipes the token; there is none afterwards.
  void reset();

 private:
  std::string text_;
  bool held_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace tarnivex::client
