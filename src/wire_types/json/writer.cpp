#include "wire_types/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace wire_types {

namespace {

template <class F>
std::size_t format_float(F v, char* buf, int fixed_lo, int fixed_hi) {
  char* p = buf;
  if (std::signbit(v)) {
    *p++ = '-';
    v = -v;
  }
  if (v == 0) {
    std::memcpy(p, "0.0", 3);
    return static_cast<std::size_t>(p + 3 - buf);
  }
  // Shortest digits that read back to the same value, nearest on ties: d[.ddd]e(+|-)XX.
  char sci[kFloatBuffer];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* q = sci;
  char digits[20];
  int n = 0;
  digits[n++] = *q++;
  if (*q == '.') {
    ++q;
    while (*q != 'e') digits[n++] = *q++;
  }
  ++q;  // 'e'
  bool neg_exp = *q++ == '-';
  int e = 0;
  while (q < res.ptr) e = e * 10 + (*q++ - '0');
  if (neg_exp) e = -e;

  if (e >= fixed_lo && e <= fixed_hi) {
    if (e >= n - 1) {
      std::memcpy(p, digits, static_cast<std::size_t>(n));
      p += n;
      for (int i = 0; i < e - n + 1; ++i) *p++ = '0';
      *p++ = '.';
      *p++ = '0';
    } else if (e >= 0) {
      std::memcpy(p, digits, static_cast<std::size_t>(e + 1));
      p += e + 1;
      *p++ = '.';
      std::memcpy(p, digits + e + 1, static_cast<std::size_t>(n - e - 1));
      p += n - e - 1;
    } else {
      *p++ = '0';
      *p++ = '.';
      for (int i = 0; i < -e - 1; ++i) *p++ = '0';
      std::memcpy(p, digits, static_cast<std::size_t>(n));
      p += n;
    }
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    *p++ = e > 0 ? '+' : '-';
    auto r = std::to_chars(p, buf + kFloatBuffer, e > 0 ? e : -e);
    p = r.ptr;
  }
  return static_cast<std::size_t>(p - buf);
}

// Bytes that a string writes escaped; 0 for bytes copied unchanged, else the letter after the
// backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

}  // namespace

std::size_t format_f64(double v, char* buf) { return format_float(v, buf, -5, 15); }
std::size_t format_f32(float v, char* buf) { return format_float(v, buf, -6, 12); }

Writer::Writer(Layout layout) : layout_(layout) { out_.reserve(128); }

void Writer::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (layout_ == Layout::Pretty) newline_indent(empty_.size());
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(true);
}

void Writer::key(std::string_view k) {
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (layout_ == Layout::Pretty) newline_indent(empty_.size());
  append_escaped(k);
  out_.push_back(':');
  if (layout_ == Layout::Pretty) out_.push_back(' ');
  after_key_ = true;
}

void Writer::end_object() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty && layout_ == Layout::Pretty) newline_indent(empty_.size());
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(true);
}

void Writer::end_array() {
  bool was_empty = empty_.back();
  empty_.pop_back();
  if (!was_empty && layout_ == Layout::Pretty) newline_indent(empty_.size());
  out_.push_back(']');
}

void Writer::null_value() {
  before_value();
  out_.append("null", 4);
}

void Writer::bool_value(bool b) {
  before_value();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::uint_value(std::uint64_t v) {
  before_value();
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::int_value(std::int64_t v) {
  before_value();
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f64_value(double v) {
  if (!std::isfinite(v)) return null_value();
  before_value();
  char buf[kFloatBuffer];
  out_.append(buf, format_f64(v, buf));
}

void Writer::f32_value(float v) {
  if (!std::isfinite(v)) return null_value();
  before_value();
  char buf[kFloatBuffer];
  out_.append(buf, format_f32(v, buf));
}

void Writer::append_escaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (!e) continue;
    out_.append(run, static_cast<std::size_t>(p - run));
    run = p + 1;
    if (e == 'u') {
      unsigned char c = static_cast<unsigned char>(*p);
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out_.append(u, 6);
    } else {
      char esc[2] = {'\\', e};
      out_.append(esc, 2);
    }
  }
  out_.append(run, static_cast<std::size_t>(end - run));
  out_.push_back('"');
}

void Writer::string_value(std::string_view s) {
  before_value();
  append_escaped(s);
}

void Writer::value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return null_value();
    case JsonValue::Kind::Bool: return bool_value(v.as_bool());
    case JsonValue::Kind::UInt: return uint_value(v.as_uint());
    case JsonValue::Kind::Int: return int_value(v.as_int());
    case JsonValue::Kind::Float: return f64_value(v.as_float());
    case JsonValue::Kind::String: return string_value(v.as_string());
    case JsonValue::Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      return end_array();
    case JsonValue::Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      return end_object();
  }
}

void Writer::record(const RecordInfo& info, const void* rec) {
  begin_object();
  for (std::size_t i = 0; i < info.count; ++i) {
    const FieldInfo& f = info.fields[i];
    if (f.omit_when_absent && f.is_absent && f.is_absent(rec)) continue;
    key(f.key);
    f.write(*this, rec);
  }
  end_object();
}

void Writer::fail(std::string message) {
  if (!failure_) failure_ = std::move(message);
}

corvanti::Result<std::string, WriteError> Writer::finish() {
  if (failure_) return corvanti::err(WriteError{*failure_});
  return std::move(out_);
}

void Converter::record(const RecordInfo& info, const void* rec, JsonValue& out) {
  JsonObject obj;
  for (std::size_t i = 0; i < info.count; ++i) {
    const FieldInfo& f = info.fields[i];
    if (f.omit_when_absent && f.is_absent && f.is_absent(rec)) continue;
    JsonValue v;
    f.to_value(*this, rec, v);
    obj.insert_or_assign(std::string(f.key), std::move(v));
  }
  out = JsonValue(std::move(obj));
}

}  // namespace wire_types
