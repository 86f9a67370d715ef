/*
 * Finds a map entry by linear scan; the result points into the map's own storage and dies with it.
 */
#include "value.h"

namespace tarnivex::engine {

const Value* Value::find(std::string_view key) const {
  const ValueMap* map = as<ValueMap>();
  if (map == nullptr) {
    return nullptr;
  }
  for (const auto& [k, v] : *map) {
    if (const std::string* text = k.as<std::string>(); text != nullptr && *text == key) {
      return &v;
    }
  }
  return nullptr;
}

}  // namespace tarnivex::engine
