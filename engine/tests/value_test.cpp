// The engine's value type: maps keep their order and may hold keys of any
// type, which a reader must not mistake for strings.
#include "value.h"

#include <gtest/gtest.h>

namespace tarnivex::engine {
namespace {

TEST(Value, MapKeepsInsertionOrderAndFindsOnlyStringKeys) {
  const Value map(ValueMap{{"Jmin", 40}, {"Jc", 4}, {Value(int64_t{7}), "seven"}, {"Jc", 5}});
  const ValueMap& entries = *map.as<ValueMap>();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(*entries[0].first.as<std::string>(), "Jmin");
  EXPECT_EQ(*entries[1].first.as<std::string>(), "Jc");
  ASSERT_NE(map.find("Jc"), nullptr);
  EXPECT_EQ(*map.find("Jc")->as<std::int64_t>(), 4) << "the first of two equal keys";
  EXPECT_EQ(map.find("7"), nullptr);
  EXPECT_EQ(Value("text").find("Jc"), nullptr);
}

TEST(Value, HoldsEachTypeApartAndComparesByContent) {
  EXPECT_TRUE(Value().isNull());
  EXPECT_TRUE(Value(nullptr).isNull());
  EXPECT_TRUE(Value(true).is<bool>());
  EXPECT_TRUE(Value(3).is<std::int64_t>());
  EXPECT_TRUE(Value(0.5).is<double>());
  EXPECT_TRUE(Value("a").is<std::string>());
  EXPECT_EQ(Value(ValueList{1, "a"}), Value(ValueList{1, "a"}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_EQ(Value(1).as<double>(), nullptr);
}

}  // namespace
}  // namespace tarnivex::engine
