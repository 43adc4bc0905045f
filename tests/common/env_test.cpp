/*
 * Checks that env::get returns a variable's raw bytes, or nothing when it is unset, and that
 * env::get_utf8 sorts the same value into Unset, text or NotUnicode while keeping the bytes.
 */
#include "common/env.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

using env::Value;

TEST(PlatformEnv, ReadsBytesAndClassifiesText) {
  test_support::ScopedEnv env;
  env.unset("CORVANTI_TEST_UNSET");
  env.set("CORVANTI_TEST_EMPTY", "");
  env.set("CORVANTI_TEST_TEXT", "caf\xc3\xa9 ");
  // A lone 0xFF byte is never valid UTF-8, so this value must come back as NotUnicode with its
  // bytes intact.
  env.set("CORVANTI_TEST_BYTES", "a\xff");

  EXPECT_FALSE(env::get("CORVANTI_TEST_UNSET").has_value());
  EXPECT_EQ(env::get_utf8("CORVANTI_TEST_UNSET").kind, Value::Kind::Unset);

  EXPECT_EQ(env::get("CORVANTI_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env::get_utf8("CORVANTI_TEST_EMPTY").text(), std::optional<std::string>(""));

  EXPECT_EQ(env::get_utf8("CORVANTI_TEST_TEXT").text(), std::optional<std::string>("caf\xc3\xa9 "));

  const Value bytes = env::get_utf8("CORVANTI_TEST_BYTES");
  EXPECT_EQ(bytes.kind, Value::Kind::NotUnicode);
  EXPECT_EQ(bytes.bytes, "a\xff");
  EXPECT_FALSE(bytes.text().has_value());
}

TEST(PlatformEnv, NamesAreCaseSensitive) {
  test_support::ScopedEnv env;
  env.set("corvanti_test_case", "lower");
  env.unset("CORVANTI_TEST_CASE");
  // Only the lower-case name was set, so the upper-case lookup must find nothing.
  EXPECT_FALSE(env::get("CORVANTI_TEST_CASE").has_value());
  EXPECT_EQ(env::get("corvanti_test_case"), std::optional<std::string>("lower"));
}
