/*
 * Checks JsonValue construction and objects. Non-negative integers are kept as unsigned and
 * negative ones as signed, infinity becomes null, and 0.0 and -0.0 compare unequal. Object keys
 * iterate in byte order, and a later duplicate key replaces the earlier one.
 */
#include "wire_types/json/json_value.hpp"

#include <gtest/gtest.h>

#include <limits>

using wire_types::JsonValue;

TEST(JsonValue, IntegersKeepTheirKind) {
  EXPECT_TRUE(JsonValue(0).is_uint());
  EXPECT_TRUE(JsonValue(std::numeric_limits<std::uint64_t>::max()).is_uint());
  EXPECT_TRUE(JsonValue(-1).is_int());
  EXPECT_EQ(JsonValue(std::numeric_limits<std::int64_t>::min()).as_int(), std::numeric_limits<std::int64_t>::min());
  EXPECT_TRUE(JsonValue(std::numeric_limits<double>::infinity()).is_null());
  EXPECT_NE(JsonValue(0.0), JsonValue(-0.0));
}

TEST(JsonValue, ObjectKeysInByteOrder) {
  JsonValue o = JsonValue::object({{"b", 1}, {"_", 2}, {"Z", 3}, {"a", 4}, {"ab", 5}, {"\xc3\xa9", 6}, {"a", 7}});
  std::string order;
  for (const auto& [k, v] : o.as_object()) order += k + ",";
  EXPECT_EQ(order, "Z,_,a,ab,b,\xc3\xa9,");
  EXPECT_EQ(*o.find("a"), JsonValue(7));
}
