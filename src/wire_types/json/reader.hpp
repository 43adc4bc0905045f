#pragma once
// The pull reader: a cursor over one input buffer that reads JSON values by kind, with the exact
// messages, categories, positions and error paths of the decoding rules.
//
// Record and kind code calls it; route handlers never do (they use decode_body, decode_query and
// decode_document). Every reading function skips blanks first and returns false after recording the
// error; the caller then returns false too, adding its own path segment on the way out
// (on_error_key / on_error_index / on_error_unnamed), so the path is built only when decoding fails.
//
// Positions: an error stands either after the bytes consumed so far, or one byte further when the
// offending byte was only looked at. A data error raised without a position (fail_data) is stamped by
// the enclosing record or list after its closing check has skipped what follows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire_types/json/decode_error.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/json/schema.hpp"

namespace wire_types {

// A JSON number as classified by the reader: non-negative integers are UInt, negative integers that
// fit 64 bits are Int, every other number (fraction, exponent, -0, beyond 64 bits) is Float.
struct Number {
  enum class Kind : std::uint8_t { UInt, Int, Float };
  Kind kind = Kind::UInt;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  double as_double() const {
    return kind == Kind::UInt ? static_cast<double>(u) : kind == Kind::Int ? static_cast<double>(i) : f;
  }
};

class Reader {
 public:
  static constexpr int kDepthBudget = 128;

  explicit Reader(std::string_view input) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // --- values ---------------------------------------------------------------------------------
  bool read_string(std::string& out, Expected exp = {"a string"});
  bool read_bool(bool& out, Expected exp = {"a boolean"});
  // Any number; another token is an invalid-type error naming `exp`.
  bool read_number(Number& out, Expected exp);
  // Integer kinds: `name` is the kind's text ("u32", "i64", "usize", ...).
  bool read_uint(std::uint64_t max, std::uint64_t& out, std::string_view name);
  bool read_int(std::int64_t min, std::int64_t max, std::int64_t& out, std::string_view name);
  bool read_f64(double& out, Expected exp = {"f64"});
  // Any JSON value, nested containers charged to the depth budget.
  bool read_any(JsonValue& out);
  // Verifies and skips one value without building it and without using the depth budget (inside a
  // record that asks for it, its containers are charged to the budget like those of values read).
  bool skip_value();
  // For optional kinds: consumes the literal null and sets `is_null`, or consumes nothing (but
  // blanks) and clears it. A literal beginning with n that is not null fails with "expected ident".
  bool read_null(bool& is_null);
  // A record in object or array form.
  bool read_record(const RecordInfo& info, void* record);
  // An enumeration: a string naming a variant, or {"name": null}. Sets the variant's index.
  bool read_enum(const EnumInfo& info, std::size_t& index);

  // --- sequences (for list and array kinds) -----------------------------------------------------
  struct Seq {
    bool first = true;
  };
  // Expects "[" (else an invalid-type error naming `exp`); takes one unit of the depth budget.
  bool begin_seq(Expected exp);
  // Moves to the next element: `has` false when "]" is next (not consumed).
  bool next_element(Seq& seq, bool& has);
  // Closes the sequence begun by begin_seq. With ok == true it checks the closing bracket (and what
  // an array-form record forbids after its last element); with ok == false it only skips what the
  // closing check would and stamps a pending data error. Returns ok && the check passed.
  bool end_seq(bool ok);

  // --- errors -----------------------------------------------------------------------------------
  // Charges `bytes` of decoded values to the budget (16 times the input plus 1 MiB): hostile input
  // such as millions of tiny list elements fails instead of making decoding allocate without bound.
  bool charge(std::size_t bytes) {
    if (bytes <= budget_left_) {
      budget_left_ -= bytes;
      return true;
    }
    return fail_budget();
  }

  // A data error of a kind's own (for example a custom field reader); positioned by the enclosing
  // record after its closing check.
  bool fail_data(std::string message);
  bool failed() const { return has_error_; }
  // The recorded error with its path (innermost segments were added first) and position.
  DecodeError take_error();

  // Path segments added while an error unwinds, innermost first.
  void on_error_key(std::string_view key) {
    rev_path_.push_back({ErrorPath::Segment::Kind::Key, std::string(key), 0});
  }
  void on_error_index(std::size_t i) { rev_path_.push_back({ErrorPath::Segment::Kind::Index, {}, i}); }
  void on_error_unnamed() { rev_path_.push_back({ErrorPath::Segment::Kind::Unnamed, {}, 0}); }

  // After a stored document's value: only blanks may follow, else "trailing characters".
  bool expect_end();

  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // --- taking over the input's buffer -----------------------------------------------------------
  static constexpr std::size_t kSmallestAdopted = 64 * 1024;
  // For a reader over the whole of `input`, which the caller owns and gives up: one string of at
  // least half the input (and `smallest` bytes) without escapes, read into storage that lies inside
  // [record, record + size) (the members of the value being decoded, never a list's elements), is
  // only checked while it is read; finish_adoption() then moves it to the front of `input` and moves
  // `input` into that string, so that a large body is not held twice. Until then the string is empty.
  void allow_adoption(std::string& input, const void* record, std::size_t size,
                      std::size_t smallest = kSmallestAdopted) noexcept;
  // After a successful read: hands the string its text. `input` is left unspecified.
  void finish_adoption();

 private:
  int peek() const { return p_ < end_ ? *p_ : -1; }
  int skip_blanks();
  bool fail_at(Category c, std::string message, std::size_t index);
  bool fail_consumed(Category c, std::string message) { return fail_at(c, std::move(message), offset()); }
  bool fail_peeked(Category c, std::string message);
  bool fail_invalid_type(Expected exp);
  bool fail_budget();
  void stamp_pending();

  bool parse_ident(std::string_view rest);
  bool scan_number(bool positive, Number& out);
  bool parse_string(std::string& out);
  // True when `out`, about to receive a text of `raw` bytes without escapes, takes the input's buffer.
  bool adoptable(const std::string& out, std::size_t raw) const;
  bool read_key(std::string& owned, std::string_view& key);
  bool parse_escape(std::string& out);
  bool decode_hex4(std::uint16_t& value);
  bool skip_string();
  bool skip_number();
  bool parse_object_colon();

  bool read_object_form(const RecordInfo& info, void* record);
  bool read_array_form(const RecordInfo& info, void* record);
  bool end_map(bool ok);
  bool next_key(bool& first, bool& has);
  bool enter();
  void leave() { ++depth_left_; }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  int depth_left_ = kDepthBudget;
  bool skips_nest_ = false;  // skipped containers are charged to the depth budget
  std::size_t budget_left_;

  bool has_error_ = false;
  bool pending_ = false;  // the error's position is still to be stamped
  Category err_category_ = Category::Syntax;
  std::string err_message_;
  std::size_t err_index_ = 0;
  std::vector<ErrorPath::Segment> rev_path_;

  std::string* donor_ = nullptr;  // the input's owner, when a string may take over its buffer
  std::uintptr_t record_begin_ = 0, record_end_ = 0;
  std::string* adopted_ = nullptr;  // the string that takes it, its text at adopted_at_
  std::size_t adopted_at_ = 0, adopted_size_ = 0, smallest_adopted_ = kSmallestAdopted;

  std::string scratch_;             // strings described in messages
  std::vector<std::uint64_t> skip_stack_;  // one bit per open container of a skipped value
};

}  // namespace wire_types
