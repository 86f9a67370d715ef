#include "api/json_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tarnivex::client {
namespace {

using engine::Value;
using engine::ValueList;
using engine::ValueMap;

// Value's == compares the held type too, so Value(1) never equals Value(1.0).
TEST(JsonValueTest, ConvertsEveryJsonKindToItsEngineType) {
  struct Case {
    const char* json;
    Value expected;
  };
  const Case cases[] = {
      {R"("wg0")", Value("wg0")},
      {R"("")", Value("")},
      {"0", Value(std::int64_t{0})},
      {"42", Value(std::int64_t{42})},
      {"-42", Value(std::int64_t{-42})},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max())},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", Value(9223372036854775808.0)},
      {"18446744073709551615", Value(18446744073709551615.0)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"1.5", Value(1.5)},
      {"1e2", Value(100.0)},
      {"-0.0", Value(-0.0)},
      {"true", Value(true)},
      {"false", Value(false)},
      {"null", Value()},
      {"[]", Value(ValueList{})},
      {"{}", Value(ValueMap{})},
      {R"([1, "a", [true, null]])",
       Value(ValueList{Value(1), Value("a"), Value(ValueList{Value(true), Value()})})},
      {R"({"Jc": 4, "H1": 1234567890, "S1": 15, "nested": {"b": 1, "a": [2.5]}})",
       Value(ValueMap{{"Jc", 4},
                      {"H1", 1234567890},
                      {"S1", 15},
                      {"nested", Value(ValueMap{{"b", 1}, {"a", Value(ValueList{2.5})}})}})},
      {R"({"z": 1, "a": 2, "m": 3})", Value(ValueMap{{"z", 1}, {"a", 2}, {"m", 3}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(JsonToValue(Json::parse(c.json)), c.expected);
  }
}

std::string Nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// The engine's codec refuses values nested deeper than kMaxDepth; the
// conversion refuses the same, and a hostile depth ends in an error, not a
// stack overflow.
TEST(JsonValueTest, RefusesNestingTheEngineCannotCarry) {
  EXPECT_NO_THROW(JsonToValue(Json::parse(Nested(64))));
  EXPECT_THROW(JsonToValue(Json::parse(Nested(65))), JsonValueError);
  EXPECT_THROW(JsonToValue(Json::parse(Nested(200000))), JsonValueError);
}

}  // namespace
}  // namespace tarnivex::client
