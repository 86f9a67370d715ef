#include "api/json_wipe.h"

#include <string>
#include <vector>

#include "secret_memory.h"

namespace tarnivex::client {

void WipeStrings(Json& json) {
  // A stack of our own rather than recursion: an answer may nest deeper
  // than the call stack has room for. Every value is visited once.
  std::vector<Json*> pending{&json};
  while (!pending.empty()) {
    Json* value = pending.back();
    pending.pop_back();
    if (value->is_string()) {
      Wipe(value->get_ref<std::string&>());
    } else if (value->is_structured()) {
      for (Json& member : *value)
        pending.push_back(&member);
    }
  }
}

}  // namespace tarnivex::client
