#include "api/json_value.h"

#include <cstdint>
#include <limits>
#include <string>

#include "codec.h"

namespace tarnivex::client {
namespace {

// `depth` counts the arrays and objects around `json`. Bounded by the
// codec's own limit: deeper values could never cross a channel, and a
// hostile answer must not run the recursion off the stack.
engine::Value Convert(const Json& json, int depth) {
  switch (json.type()) {
    case Json::value_t::null:
      return engine::Value();
    case Json::value_t::boolean:
      return engine::Value(json.get<bool>());
    case Json::value_t::string:
      return engine::Value(json.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return engine::Value(json.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      // The parser stores every non-negative integer as unsigned.
      const auto value = json.get<std::uint64_t>();
      if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return engine::Value(static_cast<std::int64_t>(value));
      }
      return engine::Value(static_cast<double>(value));
    }
    case Json::value_t::number_float:
      return engine::Value(json.get<double>());
    case Json::value_t::array:
    case Json::value_t::object:
      break;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      throw JsonValueError(std::string("a JSON ") + json.type_name() +
                           " value has no engine value");
  }
  if (depth >= engine::kMaxDepth) {
    throw JsonValueError("arrays and objects nested deeper than " +
                         std::to_string(engine::kMaxDepth));
  }
  if (json.is_array()) {
    engine::ValueList list;
    list.reserve(json.size());
    for (const auto& element : json) {
      list.push_back(Convert(element, depth + 1));
    }
    return engine::Value(std::move(list));
  }
  engine::ValueMap map;
  map.reserve(json.size());
  for (const auto& [key, member] : json.items()) {
    map.emplace_back(engine::Value(key), Convert(member, depth + 1));
  }
  return engine::Value(std::move(map));
}

}  // namespace

engine::Value JsonToValue(const Json& json) {
  return Convert(json, 0);
}

}  // namespace tarnivex::client
