/*
 * Reads a URL query into a record. The text is split into decoded name/value pairs, and each name
 * is matched against the record's fields. Each matched value goes to that field's own from_query
 * conversion, and the kinds functions give that conversion for booleans and integers. A bit per
 * field index marks the fields already given, so repeated keys and missing required fields are
 * found.
 */
#include "wire_types/json/query.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "wire_types/json/record.hpp"

namespace wire_types {

namespace {

std::string decode_component(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && text::hex_digit(s[i + 1]) >= 0 && text::hex_digit(s[i + 2]) >= 0) {
      // Fewer than two hex digits after a percent sign leave it as a literal byte, so "%4" at the
      // end or "%zz" passes through unchanged.
      bytes.push_back(static_cast<char>(text::hex_digit(s[i + 1]) * 16 + text::hex_digit(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  // Escapes are decoded as raw bytes first and may form bytes that are not UTF-8; only the
  // finished byte string is then made valid, with bad sequences replaced.
  return text::from_utf8_lossy(bytes);
}

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The <= lets the loop look at the piece after a final "&": for "a&" the second pass sees an
  // empty piece and drops it. An empty text gives no pairs.
  while (start <= text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      std::string_view name = eq == std::string_view::npos ? piece : piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      pairs.emplace_back(decode_component(name), decode_component(value));
    }
    start = amp + 1;
  }
  return pairs;
}

bool read_query(const RecordInfo& info, std::string_view query, void* record, std::string& message) {
  // Bit i is set once field i has been given.
  std::uint64_t seen = 0;
  for (auto& [key, value] : parse_form_urlencoded(query)) {
    std::size_t idx = info.count;
    for (std::size_t i = 0; i < info.count; ++i) {
      if (info.fields[i].matches(key)) {
        idx = i;
        break;
      }
    }
    // An unknown key is dropped without its value being looked at.
    if (idx == info.count) continue;
    // A repeated key fails before its second value is converted, so the duplicate message wins
    // even when that value is invalid.
    if (seen & (std::uint64_t{1} << idx)) {
      message = "duplicate field `" + std::string(info.fields[idx].key) + "`";
      return false;
    }
    seen |= std::uint64_t{1} << idx;
    if (!info.fields[idx].from_query(value, record, message)) return false;
  }
  // Required fields are checked only after all pairs, in field order; the first one not given
  // names the message.
  for (std::size_t i = 0; i < info.count; ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && info.fields[i].presence == Presence::Required) {
      message = "missing field `" + std::string(info.fields[i].key) + "`";
      return false;
    }
  }
  return true;
}

namespace kinds {

bool Bool::from_query(std::string_view text, bool& v, std::string& error) {
  if (text == "true") {
    v = true;
    return true;
  }
  if (text == "false") {
    v = false;
    return true;
  }
  error = "provided string was not `true` or `false`";
  return false;
}

namespace {

// Splits off an optional sign ("-" only when allowed) and accumulates the digits up to `limit`, left to
// right: a non-digit or an overflow, whichever comes first, decides the message.
bool parse_query_digits(std::string_view text, bool allow_minus, std::uint64_t max, std::uint64_t min_magnitude,
                        bool& negative, std::uint64_t& out, std::string& error) {
  // Empty text is its own message; a lone sign is an invalid digit.
  negative = false;
  if (text.empty()) {
    error = kEmpty;
    return false;
  }
  // A plus is always accepted, a minus only for signed targets: "-1" for an unsigned field reaches
  // the digit loop and is an invalid digit.
  if (text.front() == '+' || (allow_minus && text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) {
      error = kInvalidDigit;
      return false;
    }
  }
  // A negative number may reach the magnitude of the minimum, which can be one more than the
  // maximum: with min -128 and max 127, "-128" fits and "128" is too large.
  std::uint64_t limit = negative ? min_magnitude : max;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      error = kInvalidDigit;
      return false;
    }
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests whether v * 10 + d would pass the limit. With limit 255 and v 25: for d 6, (255 - 6) /
    // 10 = 24 < 25, too large; for d 5, 250 / 10 = 25, accepted as 255.
    if (v > (limit - d) / 10) {
      error = negative ? kTooSmall : kTooLarge;
      return false;
    }
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

bool parse_query_uint(std::string_view text, std::uint64_t max, std::uint64_t& out, std::string& error) {
  bool negative = false;
  return parse_query_digits(text, false, max, 0, negative, out, error);
}

bool parse_query_int(std::string_view text, std::int64_t min, std::int64_t max, std::int64_t& out,
                     std::string& error) {
  bool negative = false;
  std::uint64_t v = 0;
  // The magnitude of min, taken as -(min + 1) + 1 so that the lowest int64 value never has to be
  // negated directly: min -128 gives 127 + 1 = 128.
  std::uint64_t min_magnitude = static_cast<std::uint64_t>(-(min + 1)) + 1;
  if (!parse_query_digits(text, true, static_cast<std::uint64_t>(max), min_magnitude, negative, v, error)) {
    return false;
  }
  // 0 - v wraps in unsigned arithmetic, and the cast gives the negative value, including the
  // lowest int64 value when v is 2^63.
  out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

}  // namespace kinds

}  // namespace wire_types
