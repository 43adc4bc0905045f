#pragma once
// The JSON writer: compact and pretty layouts, string escaping, integer and float forms.
//
// Records are written by the generic record writer (record.hpp: to_compact / to_pretty), values by
// Writer::value. The text goes into one growable buffer that starts with room for 128 bytes; numbers
// are formatted into a scratch area on the stack.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/json/schema.hpp"

namespace wire_types {

// The failure of a record's own writer (none of the system's records reports one).
struct WriteError {
  std::string message;
};

enum class Layout : std::uint8_t { Compact, Pretty };

// Shortest round-trip text of a finite float into `buf` (at least kFloatBuffer bytes); returns the
// length. 64-bit: fixed notation for decimal exponents -5..15, else d.ddde+E / d.ddde-E; 32-bit: its
// own shortest digits, fixed for exponents -6..12. Whole numbers end in ".0"; zero is 0.0 or -0.0.
inline constexpr std::size_t kFloatBuffer = 32;
std::size_t format_f64(double v, char* buf);
std::size_t format_f32(float v, char* buf);

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact);

  // Room for `bytes` of text up front, so that a large document is written into one buffer instead
  // of one that grows (and is copied) as it fills.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  void begin_object();
  void key(std::string_view k);  // the key of the next member; its value follows
  void end_object();
  void begin_array();
  void end_array();

  void null_value();
  void bool_value(bool b);
  void uint_value(std::uint64_t v);
  void int_value(std::int64_t v);
  void f64_value(double v);  // null when not finite
  void f32_value(float v);   // null when not finite
  void string_value(std::string_view s);
  void value(const JsonValue& v);
  void record(const RecordInfo& info, const void* record);

  // Reported by a kind's own writer; the text written is then discarded.
  void fail(std::string message);
  bool failed() const { return failure_.has_value(); }

  // The text, or the first failure reported.
  corvanti::Result<std::string, WriteError> finish();

 private:
  void before_value();
  void newline_indent(std::size_t depth);
  void append_escaped(std::string_view s);

  std::string out_;
  Layout layout_;
  std::vector<bool> empty_;  // per open container: nothing written in it yet
  bool after_key_ = false;
  std::optional<std::string> failure_;
};

// Builds JsonValues from records (to_json_value); kinds may report a failure through it.
class Converter {
 public:
  void fail(std::string message) {
    if (!failure_) failure_ = std::move(message);
  }
  bool failed() const { return failure_.has_value(); }
  const std::optional<std::string>& failure() const { return failure_; }
  void record(const RecordInfo& info, const void* record, JsonValue& out);

 private:
  std::optional<std::string> failure_;
};

}  // namespace wire_types
