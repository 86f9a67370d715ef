// JSON answers of the provider API as the engine's values. Objects keep
// their member order (an AmneziaWG parameter set is written out in the order
// the API sent it), which is why everything here works on ordered_json.
#pragma once

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "value.h"

namespace tarnivex::client {

using Json = nlohmann::ordered_json;

// A JSON value that has no engine counterpart: nested deeper than the
// engine's codec could ever send, or a binary value (which no JSON text
// produces).
class JsonValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// strings → strings; integers → int64 when they fit, otherwise double;
// floats → double; booleans; null; arrays → ValueList; objects → ValueMap
// with string keys in member order. Throws JsonValueError.
engine::Value JsonToValue(const Json& json);

}  // namespace tarnivex::client
