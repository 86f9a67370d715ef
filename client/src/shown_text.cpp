#include "shown_text.h"

namespace tarnivex::client {
namespace {

// Every byte but a UTF-8 continuation byte (10xxxxxx) starts a character.
bool StartsCharacter(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
}

}  // namespace

std::string ShownText(std::string_view text) {
  // Only as far as the first character past the limit: a long text costs
  // no more than a short one.
  std::size_t characters = 0;
  std::size_t keptEnd = text.size();
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (!StartsCharacter(text[at]))
      continue;
    if (characters == kMaxShownCharacters - 1)
      keptEnd = at;
    if (++characters > kMaxShownCharacters)
      return std::string(text.substr(0, keptEnd)) + "\u2026";
  }
  return std::string(text);
}

}  // namespace tarnivex::client
