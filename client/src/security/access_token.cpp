#include "security/access_token.h"

#include "secret_memory.h"

namespace tarnivex::client {

AccessToken::~AccessToken() {
  Wipe(text_);
}

std::optional<std::string> AccessToken::bearer() const {
  if (!held_)
    return std::nullopt;
  return text_;
}

void AccessToken::replace(std::string_view token) {
  // Wiping keeps the buffer, so a token no longer than the old one is
  // written into the same bytes and no unwiped copy goes back to the heap.
  Wipe(text_);
  text_.assign(token);
  held_ = true;
  ++generation_;
}

void AccessToken::reset() {
  Wipe(text_);
  held_ = false;
}

}  // namespace tarnivex::client
