/*
 * Searches a parsed answer for an overlong text, depth first, and stops at the first one found.
 */
#include "api/answer_text_limit.h"

#include <vector>

namespace tarnivex::client {

bool HoldsOverlongText(const Json& value) {
  // Holds pointers into `value`, which stays unchanged during the walk, so nothing is copied.
  std::vector<const Json*> pending{&value};
  while (!pending.empty()) {
    const Json& json = *pending.back();
    pending.pop_back();
    switch (json.type()) {
      case Json::value_t::string:
        // The limit itself still passes: 65536 bytes are accepted, 65537 are not.
        if (json.get_ref<const Json::string_t&>().size() > kMaxAnswerTextBytes) {
          return true;
        }
        break;
      case Json::value_t::array:
        for (const Json& element : json.get_ref<const Json::array_t&>()) {
          pending.push_back(&element);
        }
        break;
      case Json::value_t::object:
        for (const auto& [name, member] : json.get_ref<const Json::object_t&>()) {
          // Names are not values of their own and would never reach the string case.
          if (name.size() > kMaxAnswerTextBytes) {
            return true;
          }
          pending.push_back(&member);
        }
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace tarnivex::client
