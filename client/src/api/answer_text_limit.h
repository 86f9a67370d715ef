// How long one text in a provider's answer may be. No record the client
// reads holds anything near this; a longer text is a broken or hostile
// answer, and one that reached a label would stall the window laying it
// out.
#pragma once

#include <cstddef>

#include "api/json_value.h"

namespace tarnivex::client {

// In UTF-8 bytes, as the decoded answer holds the text.
inline constexpr std::size_t kMaxAnswerTextBytes = 64 * 1024;

// Whether any string value, or any object member's name, anywhere in
// `value` is longer than kMaxAnswerTextBytes. Walks the value with a stack
// of its own, so no nesting depth can run it off the call stack.
bool HoldsOverlongText(const Json& value);

}  // namespace tarnivex::client
