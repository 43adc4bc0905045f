/*
 * Checks the text helpers: which byte strings count as valid UTF-8, trimming and blank tests that
 * use the Unicode White_Space set rather than only ASCII spaces, and debug quoting that escapes
 * quotes, backslashes, control, invisible and combining characters while leaving other characters
 * as they are.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

TEST(Text, Utf8Validity) {
  struct Case { std::string bytes; bool valid; } cases[] = {
      {"", true}, {"abc", true}, {"\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // cut
      {"\x80", false},
  };
  // Streaming the bytes into the failure message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\xe3\x80\x80x\xe3\x80\x80"), "x");  // U+3000
  EXPECT_EQ(text::trim("\xc2\xa0"), "");                     // U+00A0
  EXPECT_TRUE(text::is_blank("\xe2\x80\xa8 "));              // U+2028
  EXPECT_EQ(text::trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");    // U+200B is not White_Space
}

TEST(Text, DebugQuoted) {
  EXPECT_EQ(text::debug_quoted("4096"), "\"4096\"");
  EXPECT_EQ(text::debug_quoted("a\"b'c\\"), "\"a\\\"b'c\\\\\"");
  EXPECT_EQ(text::debug_quoted("tab\there\n\r"), "\"tab\\there\\n\\r\"");
  EXPECT_EQ(text::debug_quoted(std::string("\x1f\0", 2)), "\"\\u{1f}\\0\"");
  // The two invisible characters are escaped by code point in lowercase hex, while the final
  // two-byte character passes through unchanged.
  EXPECT_EQ(text::debug_quoted("\xc2\xa0\xe2\x80\x8b\xc3\xa9"), "\"\\u{a0}\\u{200b}\xc3\xa9\"");
  EXPECT_EQ(text::debug_quoted("e\xcc\x81"), "\"e\\u{301}\"");  // combining acute accent
  EXPECT_EQ(text::debug_optional(std::optional<std::string>("RTX \"A\"")), "Some(\"RTX \\\"A\\\"\")");
  EXPECT_EQ(text::debug_optional(std::optional<std::uint64_t>()), "None");
  EXPECT_EQ(text::debug_optional(std::optional<std::uint64_t>(8192)), "Some(8192)");
}
