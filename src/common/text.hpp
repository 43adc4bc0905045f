#pragma once
// Small text helpers shared by every module: UTF-8 checks, Unicode White_Space trimming, ASCII case
// mapping and the debug form of texts used in log lines and decoding messages.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The longest prefix of whole, valid UTF-8 characters and what ends it: the end of the text
// (Complete), a character whose bytes so far could still be completed (Incomplete: the rest of the
// text), or `invalid_len` bytes that can never be part of a character (Invalid: the maximal subpart,
// one byte at least).
struct Utf8Prefix {
  enum class End { Complete, Incomplete, Invalid };
  End end = End::Complete;
  std::size_t valid = 0;
  std::size_t invalid_len = 0;
};
Utf8Prefix valid_utf8_prefix(std::string_view s);

// The text with every maximal invalid UTF-8 subsequence replaced by U+FFFD (the WHATWG and Unicode
// "maximal subpart" rule).
std::string from_utf8_lossy(std::string_view bytes);

// Decodes the code point that starts at s[i] of a valid UTF-8 text and advances i past it. A sequence
// cut short by the end of the text gives U+FFFD and leaves i at the end (never past it).
char32_t next_code_point(std::string_view s, std::size_t& i);
// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// Unicode White_Space.
bool is_unicode_whitespace(char32_t cp);
// Removes leading and trailing Unicode White_Space from a valid UTF-8 text.
std::string_view trim(std::string_view s);
// Removes leading and trailing ASCII white space (space, tab, LF, VT, FF, CR).
std::string_view trim_ascii(std::string_view s);
// `trim` for a valid UTF-8 text, `trim_ascii` for anything else (ids and names that may come from
// headers or stored bytes as well as from JSON texts).
std::string_view trim_lenient(std::string_view s);
// True when any of the words occurs in the text (plain substring tests).
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words);

// True when the text is empty or only Unicode White_Space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

// The value of an ASCII hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string ascii_lower(std::string_view s);
// A word read from a request as the embedding routes read their purpose texts: `trim_lenient`, then
// `ascii_lower`. (Role texts are read with `trim`, see `resource_plan::workload_role_from_text`.)
std::string lower_key(std::string_view s);
// The full Unicode lower-case mapping of a text (locale-independent, with the final-sigma rule);
// bytes that are not UTF-8 are replaced by U+FFFD first.
std::string to_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

// The debug form of a text: between double quotes, with \" \\ \t \r \n \0 escapes and \u{hex} for
// characters that are not printable (control, format, unassigned, private-use and surrogate
// characters, separators other than the space) and for grapheme extenders.
std::string debug_quoted(std::string_view s);

// The first `count` characters (code points) of a valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t count);

// A client text cut for a log line, so that no request can make a line as long as itself: at most
// kLogTextChars characters (a valid text is never cut inside a character), then "…" and the whole
// length in bytes in parentheses ("abc…(15728640 bytes)"). Shorter texts come back unchanged.
inline constexpr std::size_t kLogTextChars = 256;
std::string log_cut(std::string_view s);

// A client text for a log line: cut as `log_cut` does, with line feeds, carriage returns and tabs as
// \n, \r and \t and other ASCII control characters as \u{hex}, so that it cannot forge log lines;
// everything else unchanged.
std::string loggable(std::string_view s);

// The debug form of an optional value: None, or Some(<value>).
std::string debug_optional(const std::optional<std::string>& s);
std::string debug_optional(const std::optional<std::uint64_t>& v);

}  // namespace text
