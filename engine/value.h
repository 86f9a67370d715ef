// The values that cross the engine's channels: null, booleans, 64-bit
// integers, doubles, strings, lists and maps. A map keeps its entries in the
// order they were added, since some receivers (a tunnel profile's
// AmneziaWG parameters) write them out in that order; its keys are values
// too, so a receiver must check that a key is a string before it uses it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarnivex::engine {

class Value;

using ValueList = std::vector<Value>;
// Entries in insertion order; a key may occur more than once.
using ValueMap = std::vector<std::pair<Value, Value>>;

class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, std::int64_t, double, std::string, ValueList, ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : storage_(b) {}
  Value(std::int64_t i) : storage_(i) {}
  Value(int i) : storage_(static_cast<std::int64_t>(i)) {}
  Value(double d) : storage_(d) {}
  Value(std::string s) : storage_(std::move(s)) {}
  Value(const char* s) : storage_(std::string(s)) {}
  Value(ValueList l) : storage_(std::move(l)) {}
  Value(ValueMap m) : storage_(std::move(m)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(storage_);
  }
  // The held value, or nullptr when the value holds another type.
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&storage_);
  }
  template <typename T>
  T* as() {
    return std::get_if<T>(&storage_);
  }

  const Storage& storage() const { return storage_; }

  // The value of the first entry whose key is the string `key`, or nullptr
  // when this is not a map or has no such entry.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

}  // namespace tarnivex::engine
