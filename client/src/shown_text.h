// A text the provider chose (an account or device name, a device state) as
// the window shows it. The answer's own limit still lets through tens of
// thousands of characters, far more than a label can lay out without
// stalling the window, and more than anyone reads on a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnivex::client {

// Characters, not bytes: a name in any script gets the same room.
inline constexpr std::size_t kMaxShownCharacters = 128;

// `text` itself when it has at most kMaxShownCharacters characters (code
// points); otherwise its first kMaxShownCharacters - 1 characters and "…",
// so what is shown never has more than kMaxShownCharacters. A cut never
// splits a UTF-8 sequence.
std::string ShownText(std::string_view text);

}  // namespace tarnivex::client
