/*
 * Reads JSON text as the caller asks for the value it expects: a string, bool, number, sequence,
 * record, enumeration or any value. Each read skips blanks, checks the grammar and advances p_. A
 * single error with its category, message and byte index is kept; a data error may leave its index
 * pending until end_map or end_seq closes the container. take_error turns the index into a line
 * and column and reverses rev_path_ into the path. charge and depth_left_ bound decoded memory and
 * nesting. One large plain string may take over a donor buffer instead of being copied.
 */
#include "wire_types/json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/text.hpp"
#include "wire_types/json/writer.hpp"

namespace wire_types {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kBadUtf8 = "invalid unicode code point";
constexpr std::string_view kControl = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingChars = "trailing characters";
constexpr std::string_view kKeyString = "key must be a string";
constexpr std::string_view kListSep = "expected `,` or `]`";
constexpr std::string_view kObjectSep = "expected `,` or `}`";
constexpr std::string_view kColon = "expected `:`";
constexpr std::string_view kRecursion = "recursion limit exceeded";

// Bytes that end a run inside a string: the quotation mark, the backslash and raw control bytes.
constexpr std::array<bool, 256> make_stop_table() {
  // Every byte below 0x20 plus the quote and the backslash; bytes 0x80 and up stay false, so UTF-8
  // passes through a run unchecked here.
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}
constexpr std::array<bool, 256> kStop = make_stop_table();

// Returns the first byte at or after p that ends a run, or end. The word loop only skips ahead;
// the byte loop below finds the exact stopping byte.
inline const unsigned char* scan_run(const unsigned char* p, const unsigned char* end) {
  // Eight bytes at a time while none of them can end the run.
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    // Bytes below 0x20, equal to '"' or equal to '\\' (a byte with its high bit set never matches).
    std::uint64_t lt = (w - ones * 0x20) & ~w;
    std::uint64_t q = w ^ (ones * '"');
    std::uint64_t b = w ^ (ones * '\\');
    // The (x - ones) & ~x pattern flags a byte that is zero in x, that is, equal to the quote or
    // the backslash in w. hit is nonzero when any of the eight bytes matches; a borrow may flag
    // the wrong byte, but a hit only stops the word loop, and the byte loop then decides.
    std::uint64_t hit = (lt | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
    if (hit) break;
    p += 8;
  }
  while (p < end && !kStop[*p]) ++p;
  return p;
}

inline bool is_blank(unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

// Well-formed UTF-8 with an ASCII fast path.
bool valid_utf8(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    // Continuation bytes are never ASCII, so each maximal run of bytes 0x80 and up holds whole
    // sequences and can be checked on its own.
    const unsigned char* start = p;
    while (p < end && *p >= 0x80) ++p;
    if (!text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(start),
                                              static_cast<std::size_t>(p - start)))) {
      return false;
    }
  }
  return true;
}

// Names a number in an invalid type or invalid value message, for example integer `5`, or floating
// point followed by the digits format_f64 writes.
std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::Float: break;
  }
  char buf[32];
  std::size_t len = format_f64(n.f, buf);
  return "floating point `" + std::string(buf, len) + "`";
}

}  // namespace

// The decoded values may take 16 bytes per input byte plus 1 MiB: a 1000-byte input allows 16000 +
// 1048576 bytes.
Reader::Reader(std::string_view input) noexcept
    : begin_(reinterpret_cast<const unsigned char*>(input.data())),
      p_(begin_),
      end_(begin_ + input.size()),
      budget_left_(input.size() * 16 + (std::size_t{1} << 20)) {}

bool Reader::fail_budget() {
  return fail_consumed(Category::Data, "decoded values exceed the memory budget of the input");
}

namespace {

// The length of the raw string that starts here (its opening quote consumed), up to the closing quote
// or the first byte that will end it with an error: an upper bound of its decoded length.
std::size_t raw_string_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char* start = p;
  for (;;) {
    p = scan_run(p, end);
    if (p == end || *p != '\\') return static_cast<std::size_t>(p - start);
    p += 2;
    if (p >= end) return static_cast<std::size_t>(end - start);
  }
}

}  // namespace

int Reader::skip_blanks() {
  while (p_ < end_ && is_blank(*p_)) ++p_;
  return peek();
}

// Sets the one kept error, overwriting any earlier one, and returns false so callers can return it
// directly. pending_ is cleared because the index is now fixed.
bool Reader::fail_at(Category c, std::string message, std::size_t index) {
  has_error_ = true;
  pending_ = false;
  err_category_ = c;
  err_message_ = std::move(message);
  err_index_ = index;
  return false;
}

bool Reader::fail_peeked(Category c, std::string message) {
  // Points just past the byte looked at, clamped to the input length: at offset 4 of a 10-byte
  // input the index is 5, and at offset 10 it stays 10.
  std::size_t len = static_cast<std::size_t>(end_ - begin_);
  return fail_at(c, std::move(message), std::min(len, offset() + 1));
}

// A data error found inside a container gets its index later: pending_ makes stamp_pending place
// it where the reader stands once end_map or end_seq has stepped over the closing bracket.
bool Reader::fail_data(std::string message) {
  fail_at(Category::Data, std::move(message), 0);
  pending_ = true;
  return false;
}

void Reader::stamp_pending() {
  if (has_error_ && pending_) {
    pending_ = false;
    err_index_ = offset();
  }
}

DecodeError Reader::take_error() {
  stamp_pending();
  DecodeError e;
  e.category = err_category_;
  e.message = std::move(err_message_);
  std::size_t i = std::min(err_index_, static_cast<std::size_t>(end_ - begin_));
  const unsigned char* upto = begin_ + i;
  std::size_t line = 1;
  const unsigned char* line_start = begin_;
  for (const unsigned char* q = begin_; q < upto; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  e.line = line;
  e.column = static_cast<std::size_t>(upto - line_start);
  auto& segs = e.path.segments();
  // rev_path_ holds the innermost segment first, so it is copied in reverse to run from the
  // outermost value inward, then cleared for the next error.
  segs.assign(std::make_move_iterator(rev_path_.rbegin()), std::make_move_iterator(rev_path_.rend()));
  rev_path_.clear();
  return e;
}

bool Reader::expect_end() {
  if (skip_blanks() != -1) return fail_peeked(Category::Syntax, std::string(kTrailingChars));
  return true;
}

// depth_left_ counts the levels still allowed. Reaching zero undoes the decrement before failing,
// because the callers shown return at once without calling leave().
bool Reader::enter() {
  if (--depth_left_ == 0) {
    ++depth_left_;
    return fail_peeked(Category::Syntax, std::string(kRecursion));
  }
  return true;
}

// ----- literals and numbers -------------------------------------------------------------------

bool Reader::parse_ident(std::string_view rest) {
  // Compares the rest of a literal byte by byte: "nul" at the end of input is an EOF error, and
  // "nulx" is an expected-ident error at the x.
  for (char expected : rest) {
    if (p_ == end_) return fail_consumed(Category::Eof, std::string(kEofValue));
    unsigned char c = *p_++;
    if (c != static_cast<unsigned char>(expected)) return fail_consumed(Category::Syntax, std::string(kExpectedIdent));
  }
  return true;
}

// Reads one number whose minus, if any, is already consumed. Integers that fit 64 bits stay
// integers: UInt when positive, Int when negative. Everything else is converted by from_chars from
// the whole token. A value too large is an out-of-range error, and one too small becomes a zero
// with the token's sign.
bool Reader::scan_number(bool positive, Number& out) {
  // The token starts at the sign, which the caller has consumed when the number is negative.
  const unsigned char* token = positive ? p_ : p_ - 1;
  if (p_ == end_) return fail_consumed(Category::Eof, std::string(kEofValue));
  unsigned c = *p_++;
  std::uint64_t sig = 0;
  bool is_float = false;
  bool nonzero = false;
  if (c == '0') {
    // A leading zero may not be followed by a digit: "01" fails at the 1, while "0" and "0.5"
    // pass.
    if (is_digit(peek())) return fail_peeked(Category::Syntax, std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    nonzero = true;
    sig = c - '0';
    while (is_digit(peek())) {
      unsigned d = *p_ - '0';
      // Tests whether sig * 10 + d would pass 2^64 - 1: 18446744073709551615 still fits, while
      // 18446744073709551616 finishes as a float.
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        // Beyond 64 bits: the integer is read as a floating-point number.
        is_float = true;
        while (is_digit(peek())) ++p_;
        break;
      }
      sig = sig * 10 + d;
      ++p_;
    }
  } else {
    return fail_consumed(Category::Syntax, std::string(kInvalidNumber));
  }
  if (peek() == '.') {
    ++p_;
    const unsigned char* frac = p_;
    while (is_digit(peek())) {
      // nonzero records whether any significant digit appeared, so a zero with a huge positive
      // exponent can still be read as zero.
      if (*p_ != '0') nonzero = true;
      ++p_;
    }
    // A dot needs at least one digit after it: "1." at the end of input is an EOF error, and "1.x"
    // is an invalid number.
    if (p_ == frac) {
      if (p_ == end_) return fail_peeked(Category::Eof, std::string(kEofValue));
      return fail_peeked(Category::Syntax, std::string(kInvalidNumber));
    }
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++p_;
    bool positive_exp = true;
    if (peek() == '+') {
      ++p_;
    } else if (peek() == '-') {
      ++p_;
      positive_exp = false;
    }
    if (p_ == end_) return fail_consumed(Category::Eof, std::string(kEofValue));
    unsigned e = *p_++;
    if (!is_digit(static_cast<int>(e))) return fail_consumed(Category::Syntax, std::string(kInvalidNumber));
    std::int32_t exp = static_cast<std::int32_t>(e - '0');
    while (is_digit(peek())) {
      std::int32_t d = *p_++ - '0';
      constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
      // Tests whether exp * 10 + d would pass INT32_MAX before multiplying: with exp at 214748364,
      // the next digit may be at most 7.
      if (exp >= kMax / 10 && (exp > kMax / 10 || d > kMax % 10)) {
        // An exponent beyond 32 bits: too large, or zero.
        if (nonzero && positive_exp) return fail_consumed(Category::Syntax, std::string(kOutOfRange));
        while (is_digit(peek())) ++p_;
        // A huge negative exponent, or any exponent on a zero value, gives zero with the sign of
        // the token; the remaining exponent digits are skipped.
        out.kind = Number::Kind::Float;
        out.f = positive ? 0.0 : -0.0;
        return true;
      }
      exp = exp * 10 + d;
    }
    is_float = true;
  }
  if (!is_float) {
    if (positive) {
      out.kind = Number::Kind::UInt;
      out.u = sig;
      return true;
    }
    // Negative integers reach down to -2^63. Negating 2^63 as int64 would overflow, so it maps
    // directly to the lowest value. sig 0 ("-0") falls through to become the double -0.0.
    if (sig != 0 && sig <= (std::uint64_t{1} << 63)) {
      out.kind = Number::Kind::Int;
      out.i = sig == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                               : -static_cast<std::int64_t>(sig);
      return true;
    }
    // -0 and negative integers beyond 64 bits are floating-point numbers.
  }
  double v = 0.0;
  // from_chars reads the whole token, the minus included, and rounds to the nearest double.
  auto r = std::from_chars(reinterpret_cast<const char*>(token), reinterpret_cast<const char*>(p_), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal exponent of the first significant digit.
    const unsigned char* q = positive ? token : token + 1;
    long e10 = 0;
    long int_digits = 0;
    bool seen = false;
    long frac_pos = 0;
    while (q < p_ && is_digit(*q)) {
      if (*q != '0') seen = true;
      if (seen) ++int_digits;
      ++q;
    }
    if (q < p_ && *q == '.') {
      ++q;
      while (q < p_ && is_digit(*q)) {
        ++frac_pos;
        if (!seen && *q != '0') {
          seen = true;
          e10 = -frac_pos;
        }
        ++q;
      }
    }
    if (int_digits > 0) e10 = int_digits - 1;
    // The exponent of the first significant digit: 123.4 gives 2 and 0.005 gives -3. The written
    // exponent is added to it, and the exponent loop above already kept that to 32 bits.
    long exp = 0;
    if (q < p_ && (*q == 'e' || *q == 'E')) {
      ++q;
      bool neg = false;
      if (*q == '+' || *q == '-') neg = *q++ == '-';
      while (q < p_) exp = exp * 10 + (*q++ - '0');
      if (neg) exp = -exp;
    }
    // A total of zero or more means the value was too large, as in 1e400 (0 + 400). Below zero it
    // was too small, as in 1e-400, and it becomes a signed zero.
    if (e10 + exp >= 0) return fail_consumed(Category::Syntax, std::string(kOutOfRange));
    v = positive ? 0.0 : -0.0;
  }
  out.kind = Number::Kind::Float;
  out.f = v;
  return true;
}

// ----- strings ----------------------------------------------------------------------------------

bool Reader::decode_hex4(std::uint16_t& value) {
  // With fewer than four bytes left, the reader moves to the end so the EOF error points there.
  if (end_ - p_ < 4) {
    p_ = end_;
    return fail_consumed(Category::Eof, std::string(kEofString));
  }
  int a = hex_value(p_[0]), b = hex_value(p_[1]), c = hex_value(p_[2]), d = hex_value(p_[3]);
  p_ += 4;
  // All four bytes are consumed before the check; ORing the values is negative when any digit was
  // invalid.
  if ((a | b | c | d) < 0) return fail_consumed(Category::Syntax, std::string(kInvalidEscape));
  value = static_cast<std::uint16_t>((a << 12) | (b << 8) | (c << 4) | d);
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (p_ == end_) return fail_consumed(Category::Eof, std::string(kEofString));
  unsigned char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail_consumed(Category::Syntax, std::string(kInvalidEscape));
  }
  std::uint16_t n = 0;
  if (!decode_hex4(n)) return false;
  // A trailing surrogate may not come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_consumed(Category::Syntax, std::string(kLoneSurrogate));
  if (n < 0xD800 || n > 0xDBFF) {
    text::append_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by \u and a trailing surrogate.
  if (p_ == end_) return fail_consumed(Category::Eof, std::string(kEofString));
  if (*p_++ != '\\') return fail_consumed(Category::Syntax, std::string(kEndOfHex));
  if (p_ == end_) return fail_consumed(Category::Eof, std::string(kEofString));
  if (*p_++ != 'u') return fail_consumed(Category::Syntax, std::string(kEndOfHex));
  std::uint16_t n2 = 0;
  if (!decode_hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_consumed(Category::Syntax, std::string(kLoneSurrogate));
  char32_t cp = ((static_cast<char32_t>(n - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000;
  text::append_utf8(out, cp);
  return true;
}

// Reads the rest of a string whose opening quote is consumed, strictly: escapes decoded, surrogate
// pairs checked, the raw bytes required to be UTF-8 (reported after the closing quote, once nothing
// else failed first).
bool Reader::parse_string(std::string& out) {
  bool bad_utf8 = false;
  for (;;) {
    const unsigned char* run = p_;
    p_ = scan_run(p_, end_);
    if (p_ != run) {
      // Once a run has failed the check, later runs are not checked; the flag is acted on only at
      // the closing quote.
      if (!bad_utf8 && !valid_utf8(run, p_)) bad_utf8 = true;
      out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    }
    if (p_ == end_) return fail_consumed(Category::Eof, std::string(kEofString));
    unsigned char c = *p_++;
    if (c == '"') {
      if (bad_utf8) return fail_consumed(Category::Syntax, std::string(kBadUtf8));
      return true;
    }
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    // The quote and the backslash are handled above, so only a raw control byte can stop a run
    // here.
    return fail_consumed(Category::Syntax, std::string(kControl));
  }
}

// A key without escapes is returned as a view into the input, with no copy. Otherwise it is
// decoded into owned, and the view lasts only until owned is next changed.
bool Reader::read_key(std::string& owned, std::string_view& key) {
  ++p_;  // the opening quote
  const unsigned char* start = p_;
  const unsigned char* q = scan_run(p_, end_);
  if (q < end_ && *q == '"') {
    p_ = q + 1;
    if (!valid_utf8(start, q)) return fail_consumed(Category::Syntax, std::string(kBadUtf8));
    key = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(q - start));
    return true;
  }
  // The fast path stopped at an escape or a control byte. p_ is still just after the quote, so
  // parse_string decodes from the start.
  owned.clear();
  if (!parse_string(owned)) return false;
  key = owned;
  return true;
}

// Skipped strings: escapes are checked (letter, four hex digits), UTF-8 and surrogates are not.
bool Reader::skip_string() {
  for (;;) {
    p_ = scan_run(p_, end_);
    if (p_ == end_) return fail_consumed(Category::Eof, std::string(kEofString));
    unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      ++p_;
      if (p_ == end_) return fail_consumed(Category::Eof, std::string(kEofString));
      // Only the escape letter and the four hex digits are checked; surrogate pairing is not.
      unsigned char e = *p_++;
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint16_t v = 0;
          if (!decode_hex4(v)) return false;
          break;
        }
        default: return fail_consumed(Category::Syntax, std::string(kInvalidEscape));
      }
      continue;
    }
    return fail_consumed(Category::Syntax, std::string(kControl));  // the control byte is not counted
  }
}

// ----- scalar kinds -----------------------------------------------------------------------------

bool Reader::fail_invalid_type(Expected exp) {
  // The unexpected value is read in full before the message is built. A malformed value therefore
  // reports its own syntax error instead of the invalid type.
  std::string unexpected;
  switch (peek()) {
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      unexpected = "null";
      break;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      unexpected = "boolean `true`";
      break;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      unexpected = "boolean `false`";
      break;
    case '-': {
      ++p_;
      Number n;
      if (!scan_number(false, n)) return false;
      unexpected = describe_number(n);
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      Number n;
      if (!scan_number(true, n)) return false;
      unexpected = describe_number(n);
      break;
    }
    case '"':
      ++p_;
      scratch_.clear();
      if (!parse_string(scratch_)) return false;
      unexpected = "string " + text::debug_quoted(scratch_);
      break;
    // Arrays and objects are named without being read.
    case '[': unexpected = "sequence"; break;
    case '{': unexpected = "map"; break;
    default: return fail_peeked(Category::Syntax, std::string(kExpectedValue));
  }
  std::string msg = "invalid type: ";
  msg += unexpected;
  msg += ", expected ";
  msg += exp.prefix;
  msg += exp.body;
  return fail_consumed(Category::Data, std::move(msg));
}

bool Reader::read_string(std::string& out, Expected exp) {
  int c = skip_blanks();
  if (c == -1) return fail_peeked(Category::Eof, std::string(kEofValue));
  if (c != '"') return fail_invalid_type(exp);
  ++p_;
  out.clear();
  if (adopted_ == &out) adopted_ = nullptr;  // read again: this value is the one kept
  // Sized once: the decoded text is never longer than the raw one. A text that the first run ends
  // (no escape, no control character) is as long as that run.
  const unsigned char* run_end = scan_run(p_, end_);
  const bool plain = run_end < end_ && *run_end == '"';
  // For the escaped text a\"b, the first run is 1 byte, and raw_string_length adds 3 from the
  // backslash to the quote: 4 in all, against a decoded length of 3.
  std::size_t raw = static_cast<std::size_t>(run_end - p_) + (plain ? 0 : raw_string_length(run_end, end_));
  // The raw length is charged before anything is allocated, even when the text will be adopted.
  if (!charge(raw)) return false;
  // An adopted string is left empty here. Its bytes stay in the input, where adopted_at_ and
  // adopted_size_ record them, until finish_adoption moves them in.
  if (plain && adoptable(out, raw)) {
    // No escape and no control character before the closing quote: the text is the raw bytes, checked
    // as parse_string checks them.
    const unsigned char* start = p_;
    p_ += raw + 1;
    if (!valid_utf8(start, start + raw)) return fail_consumed(Category::Syntax, std::string(kBadUtf8));
    adopted_ = &out;
    adopted_at_ = static_cast<std::size_t>(start - begin_);
    adopted_size_ = raw;
    return true;
  }
  // Not adopted: reserved once to the raw length, which the decoded text never passes.
  out.reserve(raw);
  return parse_string(out);
}

bool Reader::adoptable(const std::string& out, std::size_t raw) const {
  // Adoption needs a donor, no earlier adoption, and a non-empty text. The text must be at least
  // smallest_adopted_ bytes and at least half the input: for a 1000-byte input, at least 500
  // bytes.
  if (donor_ == nullptr || adopted_ != nullptr || raw == 0 || raw < smallest_adopted_ ||
      raw < static_cast<std::size_t>(end_ - begin_) / 2) {
    return false;
  }
  // The string object itself must lie within the record's bytes. A string whose object lives
  // outside that range, such as an element in a vector's storage, does not qualify.
  const auto at = reinterpret_cast<std::uintptr_t>(&out);
  return at >= record_begin_ && at + sizeof(std::string) <= record_end_;
}

// input becomes the donor whose storage one string lying within the size bytes at record may later
// take over; smallest is the least text length that may be adopted.
void Reader::allow_adoption(std::string& input, const void* record, std::size_t size, std::size_t smallest) noexcept {
  donor_ = &input;
  smallest_adopted_ = smallest;
  record_begin_ = reinterpret_cast<std::uintptr_t>(record);
  record_end_ = record_begin_ + size;
}

void Reader::finish_adoption() {
  // Nothing happens when no text was adopted, or when the adopted string has since been given a
  // value, because it is empty only while it waits.
  if (adopted_ == nullptr || !adopted_->empty()) return;
  std::string& text = *donor_;
  // Slides the text to the front of the donor and cuts the donor to it. The donor's buffer is then
  // moved into the string, so the text is never copied into new storage.
  std::memmove(text.data(), text.data() + adopted_at_, adopted_size_);
  text.resize(adopted_size_);
  *adopted_ = std::move(text);
  adopted_ = nullptr;
  donor_ = nullptr;
}

bool Reader::read_bool(bool& out, Expected exp) {
  int c = skip_blanks();
  if (c == -1) return fail_peeked(Category::Eof, std::string(kEofValue));
  if (c == 't') {
    ++p_;
    if (!parse_ident("rue")) return false;
    out = true;
    return true;
  }
  if (c == 'f') {
    ++p_;
    if (!parse_ident("alse")) return false;
    out = false;
    return true;
  }
  return fail_invalid_type(exp);
}

bool Reader::read_number(Number& out, Expected exp) {
  int c = skip_blanks();
  if (c == -1) return fail_peeked(Category::Eof, std::string(kEofValue));
  if (c == '-') {
    ++p_;
    return scan_number(false, out);
  }
  if (is_digit(c)) return scan_number(true, out);
  return fail_invalid_type(exp);
}

bool Reader::read_uint(std::uint64_t max, std::uint64_t& out, std::string_view name) {
  Number n;
  if (!read_number(n, {name})) return false;
  switch (n.kind) {
    case Number::Kind::UInt:
      if (n.u <= max) {
        out = n.u;
        return true;
      }
      break;
    // A negative integer for an unsigned target is an invalid value, whereas a float is an invalid
    // type.
    case Number::Kind::Int: break;
    case Number::Kind::Float:
      return fail_consumed(Category::Data, "invalid type: " + describe_number(n) + ", expected " + std::string(name));
  }
  return fail_consumed(Category::Data, "invalid value: " + describe_number(n) + ", expected " + std::string(name));
}

bool Reader::read_int(std::int64_t min, std::int64_t max, std::int64_t& out, std::string_view name) {
  Number n;
  if (!read_number(n, {name})) return false;
  switch (n.kind) {
    case Number::Kind::UInt:
      // A UInt above max is an invalid value, like an Int below min: for max 127, reading 200
      // fails.
      if (n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      break;
    case Number::Kind::Int:
      if (n.i >= min) {
        out = n.i;
        return true;
      }
      break;
    case Number::Kind::Float:
      return fail_consumed(Category::Data, "invalid type: " + describe_number(n) + ", expected " + std::string(name));
  }
  return fail_consumed(Category::Data, "invalid value: " + describe_number(n) + ", expected " + std::string(name));
}

bool Reader::read_f64(double& out, Expected exp) {
  Number n;
  if (!read_number(n, exp)) return false;
  out = n.as_double();
  return true;
}

bool Reader::read_null(bool& is_null) {
  is_null = false;
  // Only looks ahead: any other value is left unread with is_null false, for the caller to read.
  if (skip_blanks() == 'n') {
    ++p_;
    if (!parse_ident("ull")) return false;
    is_null = true;
  }
  return true;
}

// ----- sequences --------------------------------------------------------------------------------

bool Reader::begin_seq(Expected exp) {
  int c = skip_blanks();
  if (c == -1) return fail_peeked(Category::Eof, std::string(kEofValue));
  if (c != '[') return fail_invalid_type(exp);
  if (!enter()) return false;
  ++p_;
  return true;
}

bool Reader::next_element(Seq& seq, bool& has) {
  int c = skip_blanks();
  if (c == ']') {
    has = false;
    return true;
  }
  // A comma is taken only between elements, so in "[,1]" the comma is left for the element reader,
  // which fails on it.
  if (c == ',' && !seq.first) {
    ++p_;
    c = skip_blanks();
  } else if (c != -1) {
    if (!seq.first) return fail_peeked(Category::Syntax, std::string(kListSep));
    seq.first = false;
  } else {
    return fail_peeked(Category::Eof, std::string(kEofList));
  }
  // A `]` right after a comma is a trailing comma; a closing `]` with no comma before it is left
  // for end_seq.
  if (c == ']') return fail_peeked(Category::Syntax, std::string(kTrailingComma));
  if (c == -1) return fail_peeked(Category::Eof, std::string(kEofValue));
  has = true;
  return true;
}

bool Reader::end_seq(bool ok) {
  leave();
  int c = skip_blanks();
  // After an inner failure, it only steps over a following `]` or `,`, so that stamp_pending
  // places a pending data error just after that byte, and it returns false.
  if (!ok) {
    if (c == ']') {
      ++p_;
    } else if (c == ',') {
      ++p_;
      skip_blanks();
    }
    stamp_pending();
    return false;
  }
  switch (c) {
    case ']': ++p_; return true;
    // Reached when the caller stopped reading while elements remain, as with a record in array
    // form given too many elements: a comma then a `]` is still a trailing comma.
    case ',':
      ++p_;
      if (skip_blanks() == ']') return fail_peeked(Category::Syntax, std::string(kTrailingComma));
      return fail_peeked(Category::Syntax, std::string(kTrailingChars));
    case -1: return fail_peeked(Category::Eof, std::string(kEofList));
    // Only an array-form record or a fixed-length array gets here with something else than "]":
    // whatever is left over after its last element is trailing.
    default: return fail_peeked(Category::Syntax, std::string(kTrailingChars));
  }
}

// ----- objects ----------------------------------------------------------------------------------

// Moves to the next key of an object: `has` false at "}" (not consumed), else at the key's quote.
bool Reader::next_key(bool& first, bool& has) {
  int c = skip_blanks();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first) {
    ++p_;
    c = skip_blanks();
  } else if (c != -1) {
    if (!first) return fail_peeked(Category::Syntax, std::string(kObjectSep));
    first = false;
  } else {
    return fail_peeked(Category::Eof, std::string(kEofObject));
  }
  // has is true only at a key's opening quote, which is not consumed; read_key consumes it.
  if (c == '"') {
    has = true;
    return true;
  }
  if (c == '}') return fail_peeked(Category::Syntax, std::string(kTrailingComma));
  if (c == -1) return fail_peeked(Category::Eof, std::string(kEofValue));
  return fail_peeked(Category::Syntax, std::string(kKeyString));
}

bool Reader::parse_object_colon() {
  int c = skip_blanks();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c == -1) return fail_peeked(Category::Eof, std::string(kEofObject));
  return fail_peeked(Category::Syntax, std::string(kColon));
}

bool Reader::end_map(bool ok) {
  leave();
  int c = skip_blanks();
  if (!ok) {
    // A `}` right here is consumed first, so a pending data error such as a missing field points
    // just past the object.
    if (c == '}') ++p_;
    stamp_pending();
    return false;
  }
  switch (c) {
    case '}': ++p_; return true;
    case ',': return fail_peeked(Category::Syntax, std::string(kTrailingComma));
    case -1: return fail_peeked(Category::Eof, std::string(kEofObject));
    default: return fail_peeked(Category::Syntax, std::string(kTrailingChars));
  }
}

// ----- records ----------------------------------------------------------------------------------

bool Reader::read_record(const RecordInfo& info, void* record) {
  int c = skip_blanks();
  if (c == -1) return fail_peeked(Category::Eof, std::string(kEofValue));
  // A record may come as an object of its fields, or as an array of them in field order.
  if (c != '{' && c != '[') return fail_invalid_type({"struct ", info.name});
  if (!enter()) return false;
  ++p_;
  // skips_nest_ is saved and restored, so a record that counts skipped nesting affects only the
  // values skipped inside it and its nested records.
  const bool outer_skips_nest = skips_nest_;
  skips_nest_ = skips_nest_ || info.skipped_values_nest;
  // The inner result goes to end_map or end_seq, which close the container and, on failure, stamp
  // any pending error.
  const bool ok = c == '{' ? end_map(read_object_form(info, record)) : end_seq(read_array_form(info, record));
  skips_nest_ = outer_skips_nest;
  return ok;
}

bool Reader::read_object_form(const RecordInfo& info, void* record) {
  std::uint64_t seen = 0;
  bool first = true;
  std::string owned;
  for (;;) {
    bool has = false;
    if (!next_key(first, has)) {
      on_error_unnamed();
      return false;
    }
    if (!has) break;
    std::string_view key;
    if (!read_key(owned, key)) {
      on_error_unnamed();
      return false;
    }
    std::size_t idx = info.count;
    for (std::size_t i = 0; i < info.count; ++i) {
      if (info.fields[i].matches(key)) {
        idx = i;
        break;
      }
    }
    // The duplicate check runs before the colon, and only known keys are checked; an unknown key
    // may repeat.
    if (idx < info.count && (seen & (std::uint64_t{1} << idx))) {
      return fail_data("duplicate field `" + std::string(info.fields[idx].key) + "`");
    }
    if (!parse_object_colon()) return false;
    // The value of an unknown key is skipped with its grammar checked, and the key joins the path
    // if the skip fails.
    if (idx == info.count) {
      if (!skip_value()) {
        on_error_key(key);
        return false;
      }
      continue;
    }
    seen |= std::uint64_t{1} << idx;
    if (!info.fields[idx].read(*this, record)) {
      on_error_key(key);
      return false;
    }
  }
  // Checked only after `}`, in field order: the first required field not given names the message.
  for (std::size_t i = 0; i < info.count; ++i) {
    if (!(seen & (std::uint64_t{1} << i)) && info.fields[i].presence == Presence::Required) {
      return fail_data("missing field `" + std::string(info.fields[i].key) + "`");
    }
  }
  return true;
}

bool Reader::read_array_form(const RecordInfo& info, void* record) {
  Seq seq;
  bool ended = false;
  for (std::size_t i = 0; i < info.count; ++i) {
    bool has = false;
    if (!ended) {
      // Once `]` has been seen, no more elements are read, and every remaining field must be
      // Defaulted.
      if (!next_element(seq, has)) return false;
      ended = !has;
    }
    if (ended) {
      if (info.fields[i].presence == Presence::Defaulted) continue;
      // For a record of 3 fields given one element, with its second field not defaulted: "invalid
      // length 1, expected struct <name> with 3 elements".
      std::string msg = "invalid length " + std::to_string(i) + ", expected struct ";
      msg += info.name;
      msg += " with " + std::to_string(info.count) + (info.count == 1 ? " element" : " elements");
      return fail_data(std::move(msg));
    }
    if (!info.fields[i].read(*this, record)) {
      on_error_index(i);
      return false;
    }
  }
  // Elements beyond the last field are left for end_seq, which reports them as trailing
  // characters, or as a trailing comma.
  return true;
}

// ----- enumerations -----------------------------------------------------------------------------

bool Reader::read_enum(const EnumInfo& info, std::size_t& index) {
  auto lookup = [&](std::string_view name) -> bool {
    for (std::size_t i = 0; i < info.count; ++i) {
      if (info.names[i] == name) {
        index = i;
        return true;
      }
    }
    auto quoted = [](std::string& out, std::string_view s) {
      out += '`';
      out += s;
      out += '`';
    };
    std::string msg = "unknown variant ";
    quoted(msg, name);
    msg += ", expected ";
    // One allowed name is written as `a`, two as `a` or `b`, and more as one of `a`, `b`, `c`.
    if (info.count == 1) {
      quoted(msg, info.names[0]);
    } else if (info.count == 2) {
      quoted(msg, info.names[0]);
      msg += " or ";
      quoted(msg, info.names[1]);
    } else {
      msg += "one of ";
      for (std::size_t i = 0; i < info.count; ++i) {
        if (i) msg += ", ";
        quoted(msg, info.names[i]);
      }
    }
    fail_consumed(Category::Data, std::move(msg));
    on_error_key(name);
    return false;
  };
  std::string owned;
  std::string_view name;
  int c = skip_blanks();
  // A variant is accepted as its quoted name or as an object holding that name, a colon and null.
  if (c == '"') {
    if (!read_key(owned, name)) {
      on_error_unnamed();
      return false;
    }
    return lookup(name);
  }
  if (c == -1) return fail_peeked(Category::Eof, std::string(kEofValue));
  if (c != '{') return fail_peeked(Category::Syntax, std::string(kExpectedValue));
  if (!enter()) return false;
  ++p_;
  // The variant's name, a colon and null.
  bool ok = [&] {
    int k = skip_blanks();
    if (k == -1) {
      fail_peeked(Category::Eof, std::string(kEofValue));
      on_error_unnamed();
      return false;
    }
    if (k != '"') {
      fail_invalid_type({"variant identifier"});
      on_error_unnamed();
      return false;
    }
    if (!read_key(owned, name)) {
      on_error_unnamed();
      return false;
    }
    if (!lookup(name)) return false;
    bool is_null = false;
    if (!parse_object_colon()) {
      on_error_key(name);
      return false;
    }
    int v = skip_blanks();
    if (v == -1) {
      fail_peeked(Category::Eof, std::string(kEofValue));
      on_error_key(name);
      return false;
    }
    if (v != 'n') {
      fail_invalid_type({"unit"});
      on_error_key(name);
      return false;
    }
    if (!read_null(is_null)) {
      on_error_key(name);
      return false;
    }
    return true;
  }();
  // leave() pairs with the enter() above whether or not the inner part succeeded.
  leave();
  if (!ok) return false;
  int e = skip_blanks();
  if (e == '}') {
    ++p_;
    return true;
  }
  // Only `}` may follow the variant; a second member is an expected-value error.
  if (e == -1) return fail_consumed(Category::Eof, std::string(kEofObject));
  return fail_consumed(Category::Syntax, std::string(kExpectedValue));
}

// ----- any JSON value ---------------------------------------------------------------------------

bool Reader::read_any(JsonValue& out) {
  int c = skip_blanks();
  switch (c) {
    case -1: return fail_peeked(Category::Eof, std::string(kEofValue));
    case 'n':
      ++p_;
      if (!parse_ident("ull")) return false;
      out = JsonValue();
      return true;
    case 't':
      ++p_;
      if (!parse_ident("rue")) return false;
      out = JsonValue(true);
      return true;
    case 'f':
      ++p_;
      if (!parse_ident("alse")) return false;
      out = JsonValue(false);
      return true;
    case '"': {
      ++p_;
      std::string s;
      // Charged with the raw length, an upper bound of the decoded one.
      std::size_t raw = raw_string_length(p_, end_);
      if (!charge(raw)) return false;
      s.reserve(raw);
      if (!parse_string(s)) return false;
      out = JsonValue(std::move(s));
      return true;
    }
    case '[': {
      if (!enter()) return false;
      ++p_;
      JsonArray arr;
      Seq seq;
      bool ok = true;
      for (std::size_t i = 0;; ++i) {
        bool has = false;
        if (!next_element(seq, has)) {
          ok = false;
          break;
        }
        if (!has) break;
        // Each element is charged its JsonValue size before it is added.
        if (!charge(sizeof(JsonValue))) {
          ok = false;
          break;
        }
        arr.emplace_back();
        if (!read_any(arr.back())) {
          on_error_index(i);
          ok = false;
          break;
        }
      }
      if (!end_seq(ok)) return false;
      out = JsonValue(std::move(arr));
      return true;
    }
    case '{': {
      if (!enter()) return false;
      ++p_;
      JsonObject obj;
      bool first = true;
      bool ok = true;
      std::string owned;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!next_key(first, has) || (has && !read_key(owned, key))) {
          on_error_unnamed();
          ok = false;
          break;
        }
        if (!has) break;
        // A map node holds the key, the value and the tree's links.
        if (!charge(key.size() + sizeof(JsonValue) + 64)) {
          ok = false;
          break;
        }
        std::string k(key);
        if (!parse_object_colon()) {
          ok = false;
          break;
        }
        JsonValue v;
        if (!read_any(v)) {
          on_error_key(k);
          ok = false;
          break;
        }
        // A repeated key keeps its last value, whereas records refuse duplicates.
        obj.insert_or_assign(std::move(k), std::move(v));
      }
      if (!end_map(ok)) return false;
      out = JsonValue(std::move(obj));
      return true;
    }
    case '-': {
      ++p_;
      Number n;
      if (!scan_number(false, n)) return false;
      // A negative number is an Int or a double; "-0" becomes the double -0.0.
      out = n.kind == Number::Kind::Int ? JsonValue(n.i) : JsonValue(n.f);
      return true;
    }
    default:
      if (is_digit(c)) {
        Number n;
        if (!scan_number(true, n)) return false;
        // A positive integer beyond 64 bits, such as 18446744073709551616, is kept as a double.
        out = n.kind == Number::Kind::UInt ? JsonValue(n.u) : JsonValue(n.f);
        return true;
      }
      return fail_peeked(Category::Syntax, std::string(kExpectedValue));
  }
}

// ----- skipping ---------------------------------------------------------------------------------

// A skipped number: its grammar is checked, its range is not; a number cut short by the end of the
// input is "invalid number" here.
bool Reader::skip_number() {
  unsigned c = 0;
  // At the end of input c stays 0, which is not a digit, so a lone "-" is an invalid number rather
  // than an EOF error.
  if (p_ < end_) c = *p_++;
  if (c == '0') {
    if (is_digit(peek())) return fail_peeked(Category::Syntax, std::string(kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek())) ++p_;
  } else {
    return fail_consumed(Category::Syntax, std::string(kInvalidNumber));
  }
  if (peek() == '.') {
    ++p_;
    const unsigned char* digits = p_;
    while (is_digit(peek())) ++p_;
    if (p_ == digits) return fail_peeked(Category::Syntax, std::string(kInvalidNumber));
  }
  if (peek() == 'e' || peek() == 'E') {
    ++p_;
    if (peek() == '+' || peek() == '-') ++p_;
    unsigned e = 0;
    if (p_ < end_) e = *p_++;
    if (!is_digit(static_cast<int>(e))) return fail_consumed(Category::Syntax, std::string(kInvalidNumber));
    while (is_digit(peek())) ++p_;
  }
  return true;
}

// Iterative: the open containers are kept as one bit each ('{' = 1), never on the call stack.
bool Reader::skip_value() {
  std::size_t depth = 0;
  // Inside a record that counts skipped nesting, the open containers of the value being skipped stand
  // on top of those being read: one more than the budget leaves is refused.
  const std::size_t depth_room = skips_nest_ ? static_cast<std::size_t>(depth_left_)
                                             : std::numeric_limits<std::size_t>::max();
  // Bit depth % 64 of word depth / 64 holds the container at that depth, 1 for an object and 0 for
  // an array. Words are added when a depth first reaches them and are kept for later calls.
  // Without skips_nest_, depth_room is the largest size_t, so only this stack grows.
  auto push = [&](bool object) {
    std::size_t word = depth / 64, bit = depth % 64;
    if (word >= skip_stack_.size()) skip_stack_.push_back(0);
    if (object) {
      skip_stack_[word] |= std::uint64_t{1} << bit;
    } else {
      skip_stack_[word] &= ~(std::uint64_t{1} << bit);
    }
    ++depth;
  };
  // The kind of the innermost open container.
  auto top_is_object = [&] { return (skip_stack_[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1; };

  for (;;) {
    // A value is due.
    int c = skip_blanks();
    bool opened = false;
    switch (c) {
      case -1: return fail_peeked(Category::Eof, std::string(kEofValue));
      case 'n': ++p_; if (!parse_ident("ull")) return false; break;
      case 't': ++p_; if (!parse_ident("rue")) return false; break;
      case 'f': ++p_; if (!parse_ident("alse")) return false; break;
      case '"': ++p_; if (!skip_string()) return false; break;
      case '[':
      case '{':
        ++p_;
        // With depth_left_ 3, two nested containers may be open: the third makes depth + 1 reach 3
        // and fails.
        if (depth + 1 >= depth_room) return fail_consumed(Category::Syntax, std::string(kRecursion));
        push(c == '{');
        opened = true;
        break;
      case '-': ++p_; if (!skip_number()) return false; break;
      default:
        if (is_digit(c)) {
          if (!skip_number()) return false;
          break;
        }
        return fail_peeked(Category::Syntax, std::string(kExpectedValue));
    }
    // A scalar at the top level ends the skip at once.
    if (depth == 0) return true;
    // After an opening bracket an immediate close is allowed; after a value a comma or a close.
    bool accept_comma = !opened;
    for (;;) {
      int k = skip_blanks();
      bool object = top_is_object();
      if (k == ',' && accept_comma) {
        ++p_;
        break;
      }
      if ((k == ']' && !object) || (k == '}' && object)) {
        ++p_;
        --depth;
        if (depth == 0) return true;
        accept_comma = true;
        continue;
      }
      if (k == -1) return fail_peeked(Category::Eof, std::string(object ? kEofObject : kEofList));
      if (accept_comma) return fail_peeked(Category::Syntax, std::string(object ? kObjectSep : kListSep));
      break;  // the first element or member of a container just opened
    }
    // Inside an object, each value follows a key and a colon; the key's grammar is checked, but it
    // is not decoded.
    if (top_is_object()) {
      int k = skip_blanks();
      if (k == -1) return fail_peeked(Category::Eof, std::string(kEofObject));
      if (k != '"') return fail_peeked(Category::Syntax, std::string(kKeyString));
      ++p_;
      if (!skip_string()) return false;
      k = skip_blanks();
      if (k == -1) return fail_peeked(Category::Eof, std::string(kEofObject));
      if (k != ':') return fail_peeked(Category::Syntax, std::string(kColon));
      ++p_;
    }
  }
}

}  // namespace wire_types
