/*
 * Checks, repairs, decodes, trims, lower-cases and quotes UTF-8 text, with ICU supplying Unicode
 * properties and case mapping; no state is kept between calls. valid_utf8_prefix is the strict
 * scanner: from_utf8_lossy loops over it, and to_lower runs it (through from_utf8_lossy) before
 * handing text to ICU. next_code_point reads sequence lengths from lead bytes without checking the
 * rest, so trim_lenient sends text to trim only after is_valid_utf8 accepts it. log_cut and
 * loggable share one cut point, log_cut_end, so both stop at the same character and report the
 * full byte count.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace text {

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
    i += len;
  }
  return true;
}

// Returns where the valid part ends, how it ends and, for Invalid, how many bytes to skip: 1 for a
// bad lead byte, k when continuation byte k is out of range. Incomplete means a sequence whose
// bytes are valid so far was cut by the end of the text.
Utf8Prefix valid_utf8_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      // A word with no high bit set is eight ASCII bytes.
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // The narrowed second-byte ranges do the work of is_valid_utf8's checks after decoding: E0
    // needs A0..BF (no overlong form), ED needs 80..9F (no surrogate), F0 needs 90..BF, and F4
    // needs 80..8F (nothing above U+10FFFF).
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return {Utf8Prefix::End::Invalid, i, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return {Utf8Prefix::End::Incomplete, i, 0};
      const unsigned char d = p[i + k];
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return {Utf8Prefix::End::Invalid, i, k};
    }
    i += len;
  }
  return {Utf8Prefix::End::Complete, n, 0};
}

std::string from_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (;;) {
    const Utf8Prefix prefix = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, prefix.valid));
    if (prefix.end == Utf8Prefix::End::Complete) return out;
    out.append(kReplacement);
    if (prefix.end == Utf8Prefix::End::Incomplete) return out;
    bytes.remove_prefix(prefix.valid + prefix.invalid_len);
  }
}

// Requires i < s.size(). The length comes from the lead byte alone, and continuation bytes are not
// checked, so the result is meaningful only on valid UTF-8.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (len > s.size() - i) {
    // A sequence cut short by the end of the text: one replacement character, never a step past it.
    i = s.size();
    return 0xFFFD;
  }
  char32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

// Encodes cp in the shortest form: U+20AC gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_unicode_whitespace(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

// Returns a view into s. Expects valid UTF-8, as trim_lenient ensures.
std::string_view trim(std::string_view s) {
  // Leading.
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t j = start;
    char32_t cp = next_code_point(s, j);
    if (!is_unicode_whitespace(cp)) break;
    start = j;
  }
  s.remove_prefix(start);
  // Trailing: step back over one code point at a time.
  std::size_t end = s.size();
  while (end > 0) {
    // Walks back from the last byte over continuation bytes to the lead byte of the last code
    // point.
    std::size_t b = end - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    std::size_t j = b;
    char32_t cp = next_code_point(s, j);
    if (!is_unicode_whitespace(cp)) break;
    end = b;
  }
  return s.substr(0, end);
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// On text that is not UTF-8, only the six ASCII whitespace bytes are trimmed.
std::string_view trim_lenient(std::string_view s) { return is_valid_utf8(s) ? trim(s) : trim_ascii(s); }

// Trims Unicode whitespace but lower-cases ASCII letters only, so "Ä" stays as it is.
std::string lower_key(std::string_view s) { return ascii_lower(trim_lenient(s)); }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string to_lower(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(s);
  // Invalid input is first made lossy, so ICU always gets valid UTF-8. Any ICU failure below falls
  // back to ASCII lowering of that text.
  const std::string valid = is_valid_utf8(s) ? std::string(s) : from_utf8_lossy(s);
  // UTF-8 -> UTF-16 -> lower case (root locale: no language-specific rules) -> UTF-8.
  UErrorCode status = U_ZERO_ERROR;
  int32_t len16 = 0;
  // The preflight call only measures the length and reports an overflow status, which is why the
  // status is reset before the real conversion.
  u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(len16) + 1);
  u_strFromUTF8(src.data(), len16 + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(valid);
  // Lower-casing can lengthen a text (U+0130 becomes two code units): retry with the size ICU asks.
  std::vector<UChar> lower(static_cast<std::size_t>(len16) + 8);
  status = U_ZERO_ERROR;
  int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lower.resize(static_cast<std::size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), src.data(), len16, "", &status);
  }
  if (U_FAILURE(status)) return ascii_lower(valid);
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, lower.data(), lower_len, &status);
  std::string out(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  // out has exactly len8 bytes. ICU reports the missing terminator as a warning, not a failure, so
  // the text is kept.
  u_strToUTF8(out.data(), len8, nullptr, lower.data(), lower_len, &status);
  if (U_FAILURE(status)) return ascii_lower(valid);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Through the whole text without stopping at the first difference, which lets the compiler compare
  // many bytes at a time: the texts compared are short header names and tokens.
  auto lower = [](unsigned char c) { return static_cast<unsigned char>(c - 'A') < 26 ? c | 0x20 : c; };
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    differ |= static_cast<unsigned char>(lower(static_cast<unsigned char>(a[i])) ^ lower(static_cast<unsigned char>(b[i])));
  }
  return differ == 0;
}

namespace {

bool is_printable(char32_t cp) {
  // A plain space prints as itself, but other space separators such as U+00A0 fall under
  // U_SPACE_SEPARATOR and are escaped.
  if (cp == ' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    switch (cp) {
      case '\0': out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    bool extend = u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
    if (extend || !is_printable(cp)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  out.push_back('"');
  return out;
}

// Counts characters by lead bytes, and continuation bytes join the character before them with no
// limit. first_chars("héllo", 2) gives "hé", three bytes.
std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return s.substr(0, i);
}

namespace {

// Where a client text is cut for a log line: after its first kLogTextChars characters. A character is
// a lead byte with the continuation bytes after it (at most three), so a valid text is never cut
// inside a character and bytes that are not UTF-8 still count, each run of them bounded.
std::size_t log_cut_end(std::string_view s) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < kLogTextChars && i < s.size(); ++n) {
    const std::size_t lead = i++;
    while (i < s.size() && i - lead < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

void append_cut_note(std::string& out, std::size_t bytes) {
  // The note gives the size of the whole text, not of the part kept: a cut 1000-byte text ends in
  // "…(1000 bytes)".
  out += "\u2026(";
  out += std::to_string(bytes);
  out += " bytes)";
}

}  // namespace

std::string log_cut(std::string_view s) {
  const std::size_t end = log_cut_end(s);
  std::string out(s.substr(0, end));
  if (end < s.size()) append_cut_note(out, s.size());
  return out;
}

std::string loggable(std::string_view s) {
  const std::size_t end = log_cut_end(s);
  std::string out;
  out.reserve(end + 24);
  for (unsigned char c : s.substr(0, end)) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  if (end < s.size()) append_cut_note(out, s.size());
  return out;
}

std::string debug_optional(const std::optional<std::string>& s) {
  // Gives Some("…") with the text quoted as debug_quoted does, or None when the optional is empty.
  return s ? "Some(" + debug_quoted(*s) + ")" : "None";
}

std::string debug_optional(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

}  // namespace text
