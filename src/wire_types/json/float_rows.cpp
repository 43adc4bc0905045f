#include "wire_types/json/float_rows.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <system_error>

#include "wire_types/json/record.hpp"
#include "wire_types/json/writer.hpp"

namespace wire_types {

namespace {

// Powers of ten that doubles hold exactly.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;  // integers up to here are exact doubles
constexpr int kMaxSigDigits = 19;                              // fit 64 bits whatever they are
constexpr int kMaxExponentDigits = 9;                          // the record reader's exponent stays in 32 bits

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Cursor {
 public:
  Cursor(const char* p, const char* end) : p_(p), end_(end) {}

  bool at_end() const { return p_ == end_; }
  // The next byte after blanks, or 0 at the end (0 is never valid JSON outside a text).
  char peek_token() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
    return p_ != end_ ? *p_ : '\0';
  }
  // Consumes `ch` when it is the next byte after blanks.
  bool take(char ch) {
    if (peek_token() != ch) return false;
    ++p_;
    return true;
  }

  // A text of printable ASCII without escapes; `p_` is at the opening quote.
  bool plain_text(std::string_view& out) {
    const char* start = ++p_;
    while (p_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++p_;
    }
    return false;
  }

  // One number token, converted as the record reader converts it; false for what it leaves to the
  // record reader.
  bool number(double& out) {
    const char* token = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    std::uint64_t sig = 0;
    int digits = 0;       // significant digits gathered in sig
    int e10 = 0;          // value = sig * 10^e10 while `exact`
    bool exact = true;    // every significant digit is in sig
    bool integer = true;  // no fraction, no exponent
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && is_digit(*p_)) return false;  // leading zero
    } else if (is_digit(*p_)) {
      while (p_ != end_ && is_digit(*p_)) {
        if (digits < kMaxSigDigits) {
          sig = sig * 10 + static_cast<unsigned>(*p_ - '0');
          ++digits;
        } else {
          exact = false;
        }
        ++p_;
      }
    } else {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) {
        const unsigned d = static_cast<unsigned>(*p_ - '0');
        if (sig != 0 || d != 0) {
          if (digits < kMaxSigDigits) {
            sig = sig * 10 + d;
            ++digits;
          } else {
            exact = false;
          }
        }
        if (exact) --e10;
        ++p_;
      }
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      bool negative_exp = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
        negative_exp = *p_ == '-';
        ++p_;
      }
      if (p_ == end_ || !is_digit(*p_)) return false;
      int exp = 0;
      int exp_digits = 0;
      while (p_ != end_ && is_digit(*p_)) {
        if (++exp_digits > kMaxExponentDigits) return false;
        exp = exp * 10 + (*p_ - '0');
        ++p_;
      }
      e10 += negative_exp ? -exp : exp;
    }
    if (exact && sig <= kExactLimit && e10 >= -22 && e10 <= 22) {
      // One operation on exact operands, rounded once: the nearest double, as the record reader's
      // conversion gives it (for integers it converts the exact integer, which is the same).
      double v = static_cast<double>(sig);
      if (e10 < 0) {
        v /= kPow10[-e10];
      } else if (e10 > 0) {
        v *= kPow10[e10];
      }
      out = negative ? -v : v;
      return true;
    }
    // Integers beyond 2^53 are converted by the record reader from their 64-bit value; leave them.
    if (integer) return false;
    double v = 0;
    const auto r = std::from_chars(token, p_, v);
    if (r.ec != std::errc() || r.ptr != p_) return false;  // out of range: the record reader decides
    out = v;
    return true;
  }

 private:
  const char* p_;
  const char* end_;
};

// The array of arrays of numbers at the cursor.
bool read_rows(Cursor& c, FloatRows& rows) {
  if (!c.take('[')) return false;
  if (c.take(']')) return true;
  std::size_t hint = 0;
  for (;;) {
    if (!c.take('[')) return false;
    std::vector<float>& row = rows.emplace_back();
    row.reserve(hint);
    if (!c.take(']')) {
      for (;;) {
        double d = 0;
        if (!c.number(d)) return false;
        row.push_back(kinds::F32::narrow(d));
        if (c.take(']')) break;
        if (!c.take(',')) return false;
        c.peek_token();
      }
    }
    // The next row is sized like this one (the engine's rows are all of one length). Never the
    // longest so far: rows that stay short after a long one would each hold the long one's room.
    hint = row.size();
    if (c.take(']')) return true;
    if (!c.take(',')) return false;
  }
}

// A member value other than the rows: a plain text or a number.
bool skip_other(Cursor& c) {
  const char first = c.peek_token();
  if (first == '"') {
    std::string_view ignored;
    return c.plain_text(ignored);
  }
  if (first == '-' || is_digit(first)) {
    double ignored = 0;
    return c.number(ignored);
  }
  return false;
}

}  // namespace

void append_float_rows(std::string& out, const FloatRows& rows, bool continued) {
  // Each row is formatted into a scratch area and appended whole: one copy per row, not per number.
  std::vector<char> scratch;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::vector<float>& row = rows[r];
    // A comma and the brackets, and per number a comma and the room format_f32 asks for.
    scratch.resize(3 + row.size() * (kFloatBuffer + 1));
    char* p = scratch.data();
    if (r || continued) *p++ = ',';
    *p++ = '[';
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i) *p++ = ',';
      const float v = row[i];
      if (std::isfinite(v)) {
        p += format_f32(v, p);
      } else {
        std::memcpy(p, "null", 4);
        p += 4;
      }
    }
    *p++ = ']';
    out.append(scratch.data(), static_cast<std::size_t>(p - scratch.data()));
  }
}

std::optional<double> read_plain_number(std::string_view text) {
  Cursor c(text.data(), text.data() + text.size());
  double v = 0;
  if (!c.number(v) || !c.at_end()) return std::nullopt;
  return v;
}

std::optional<FloatRows> read_float_rows(std::string_view document, std::string_view key) {
  Cursor c(document.data(), document.data() + document.size());
  FloatRows rows;
  bool seen = false;
  if (!c.take('{')) return std::nullopt;
  for (;;) {
    if (c.peek_token() != '"') return std::nullopt;  // also an empty object or a trailing comma
    std::string_view name;
    if (!c.plain_text(name)) return std::nullopt;
    if (!c.take(':')) return std::nullopt;
    if (name == key) {
      if (seen) return std::nullopt;  // a duplicate field
      seen = true;
      if (!read_rows(c, rows)) return std::nullopt;
    } else if (!skip_other(c)) {
      return std::nullopt;
    }
    if (c.take('}')) break;
    if (!c.take(',')) return std::nullopt;
  }
  c.peek_token();
  if (!c.at_end() || !seen) return std::nullopt;
  // Within the record reader's allowance for decoded values (16 bytes per input byte) by construction:
  // a row takes at least two input bytes and a number at least one, each with its separator.
  return rows;
}

}  // namespace wire_types
