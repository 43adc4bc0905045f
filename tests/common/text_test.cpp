#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>

TEST(Text, Utf8Validity) {
  struct Case { std::string bytes; bool valid; } cases[] = {
      {"", true}, {"abc", true}, {"\xc3\xa9", true}, {"\xf0\x9f\x98\x80", true},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc3", false},              // cut
      {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\xe3\x80\x80x\xe3\x80\x80"), "x");  // U+3000
  EXPECT_EQ(text::trim("\xc2\xa0"), "");                     // U+00A0
  EXPECT_TRUE(text::is_blank("\xe2\x80\xa8 "));              // U+2028
  EXPECT_EQ(text::trim("\xe2\x80\x8bx"), "\xe2\x80\x8bx");    // U+200B is not White_Space
}

// Text that is not valid UTF-8 must never make trimming step past its end: "\xe2\x85" would read as
// U+0085 (NEL, white space) if the missing byte were taken from beyond the text.
TEST(Text, TrimOfCutSequencesStaysInsideTheText) {
  for (std::string_view s : {std::string_view("\xe2\x85"), std::string_view("a\xe2\x85"), std::string_view("\xe2\x85 "),
                             std::string_view("\xf0"), std::string_view(" \xc2")}) {
    const std::string_view t = text::trim(s);
    EXPECT_GE(t.data(), s.data());
    EXPECT_LE(t.data() + t.size(), s.data() + s.size());
  }
  EXPECT_EQ(text::trim("\xe2\x85 "), "\xe2\x85");
  std::size_t i = 0;
  EXPECT_EQ(text::next_code_point("\xe2\x85", i), U'\uFFFD');
  EXPECT_EQ(i, 2u);
}

TEST(Text, AsciiCaseBlindEquality) {
  const std::string long_name(100, 'x');
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"X-CORVANTI-CLIENT", "x-corvanti-client", true},
      {"content-type", "content-typ", false},
      {"content-type", "content-typf", false},
      {"a", "b", false},
      // Only A-Z and a-z are one another's case; the bytes beside them and beyond ASCII are themselves.
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      {"\xc1", "\xe1", false},
      {"\xc9", "\xc9", true},
      {"Z", "z", true},
      {"A", "a", true},
      {long_name, long_name, true},
      {long_name + "A", long_name + "a", true},
      {long_name + "@", long_name + "`", false},
      {"@" + long_name, "`" + long_name, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(text::iequals_ascii(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Text, LenientTrimAndKeys) {
  // Unicode white space is trimmed from a valid UTF-8 text; from any other text only ASCII white space,
  // so bytes of a broken sequence next to a space are kept as they are.
  const struct {
    std::string in, trimmed, key;
  } cases[] = {
      {"  Index\t", "Index", "index"},
      {"\xe3\x80\x80" "Chat\xc2\xa0", "Chat", "chat"},
      {"\xe2\x80\x83 \xff", "\xe2\x80\x83 \xff", "\xe2\x80\x83 \xff"},
      {" \xff Q ", "\xff Q", "\xff q"},
      {"\xc2\xa0\xc0", "\xc2\xa0\xc0", "\xc2\xa0\xc0"},
      {" \t ", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::trim_lenient(c.in), c.trimmed) << text::debug_quoted(c.in);
    EXPECT_EQ(text::lower_key(c.in), c.key) << text::debug_quoted(c.in);
  }
}

TEST(Text, DebugQuoted) {
  EXPECT_EQ(text::debug_quoted("4096"), "\"4096\"");
  EXPECT_EQ(text::debug_quoted("a\"b'c\\"), "\"a\\\"b'c\\\\\"");
  EXPECT_EQ(text::debug_quoted("tab\there\n\r"), "\"tab\\there\\n\\r\"");
  EXPECT_EQ(text::debug_quoted(std::string("\x1f\0", 2)), "\"\\u{1f}\\0\"");
  EXPECT_EQ(text::debug_quoted("\xc2\xa0\xe2\x80\x8b\xc3\xa9"), "\"\\u{a0}\\u{200b}\xc3\xa9\"");
  EXPECT_EQ(text::debug_quoted("e\xcc\x81"), "\"e\\u{301}\"");  // combining acute accent
  EXPECT_EQ(text::debug_optional(std::optional<std::string>("RTX \"A\"")), "Some(\"RTX \\\"A\\\"\")");
  EXPECT_EQ(text::debug_optional(std::optional<std::uint64_t>()), "None");
  EXPECT_EQ(text::debug_optional(std::optional<std::uint64_t>(8192)), "Some(8192)");
}

TEST(Text, FullUnicodeLowerCase) {
  EXPECT_EQ(text::to_lower("Qwen3-VL:8B"), "qwen3-vl:8b");
  EXPECT_EQ(text::to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");          // ÉTÉ
  EXPECT_EQ(text::to_lower("\xc4\xb0"), "i\xcc\x87");                           // İ -> i + combining dot
  EXPECT_EQ(text::to_lower("\xce\x9f\xce\xa3"), "\xce\xbf\xcf\x82");            // ΟΣ: final sigma
  EXPECT_EQ(text::to_lower("\xce\xa3\xce\x9f"), "\xcf\x83\xce\xbf");            // ΣΟ
  EXPECT_EQ(text::to_lower("A\xff"), "a\xef\xbf\xbd");                          // not UTF-8
}

TEST(Text, ValidPrefixAndLossyDecoding) {
  using End = text::Utf8Prefix::End;
  struct Case {
    std::string bytes;
    End end;
    std::size_t valid, invalid_len;
    std::string lossy;
  } cases[] = {
      {"plain ascii text", End::Complete, 16, 0, "plain ascii text"},
      {"caf\xc3\xa9", End::Complete, 5, 0, "caf\xc3\xa9"},
      {"ab\xc3", End::Incomplete, 2, 0, "ab\xef\xbf\xbd"},
      {"\xf0\x9f\x98", End::Incomplete, 0, 0, "\xef\xbf\xbd"},
      {"a\xff" "b", End::Invalid, 1, 1, "a\xef\xbf\xbd" "b"},
      {"\xe0\x80\x80", End::Invalid, 0, 1, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong: byte by byte
      {"\xe2\x82x", End::Invalid, 0, 2, "\xef\xbf\xbdx"},                             // maximal subpart
      {"\xed\xa0\x80", End::Invalid, 0, 1, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const auto& c : cases) {
    auto p = text::valid_utf8_prefix(c.bytes);
    EXPECT_EQ(p.end, c.end) << c.bytes;
    EXPECT_EQ(p.valid, c.valid) << c.bytes;
    EXPECT_EQ(p.invalid_len, c.invalid_len) << c.bytes;
    EXPECT_EQ(text::from_utf8_lossy(c.bytes), c.lossy) << c.bytes;
  }
}

TEST(Text, FirstCharactersAndLoggableText) {
  EXPECT_EQ(text::first_chars("abc", 2), "ab");
  EXPECT_EQ(text::first_chars("abc", 5), "abc");
  EXPECT_EQ(text::first_chars("\u00e9\u20ac\U0001F600x", 3), "\u00e9\u20ac\U0001F600");
  EXPECT_EQ(text::first_chars("\u00e9", 0), "");
  EXPECT_EQ(text::loggable("a\nb\r\tc\x01\x7f\u00e9\""), "a\\nb\\r\\tc\\u{1}\\u{7f}\u00e9\"");
}

// Client texts in log lines are cut after 256 characters, never inside one, with the whole length.
TEST(Text, LogTextsAreCutAtACharacterBoundary) {
  const std::string a255(255, 'a');
  const std::string euro = "\u20ac";     // three bytes
  const std::string emoji = "\U0001F600";  // four bytes
  struct Case {
    const char* what;
    std::string text;
    std::string cut;
  } cases[] = {
      {"short", "abc", "abc"},
      {"exactly 256 characters", a255 + euro, a255 + euro},
      {"the 256th character is multi-byte", a255 + euro + "b", a255 + euro + "\u2026(259 bytes)"},
      {"multi-byte all along", [&] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += emoji;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += emoji;
         return s + "\u2026(1200 bytes)";
       }()},
      // Bytes that are not UTF-8 count one character each (a stray lead byte takes at most three
      // continuation bytes with it).
      {"invalid bytes", std::string(300, '\xff'), std::string(256, '\xff') + "\u2026(300 bytes)"},
      {"a lead byte and many continuation bytes", "\xc3" + std::string(2000, '\x80'),
       "\xc3" + std::string(255 * 4 + 3, '\x80') + "\u2026(2001 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::log_cut(c.text), c.cut) << c.what;

  // loggable cuts first, then escapes what it kept.
  const std::string lines = std::string(256, '\n') + "x";
  EXPECT_EQ(text::loggable(lines), [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "\\n";
    return s + "\u2026(257 bytes)";
  }());
  const std::string huge(15u << 20, 'l');
  const std::string logged = text::loggable(huge);
  EXPECT_EQ(logged, std::string(256, 'l') + "\u2026(15728640 bytes)");
}
