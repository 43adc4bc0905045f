#pragma once
// The error of a failed JSON decoding: its category, message, position and the path of the value
// where it arose.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wire_types {

// Data errors are answered 422 for a request body; syntax and end-of-input errors 400.
enum class Category : std::uint8_t { Data, Syntax, Eof };

// The segments from the outermost value inward to the value where an error arose.
class ErrorPath {
 public:
  struct Segment {
    enum class Kind : std::uint8_t { Key, Index, Unnamed };
    Kind kind = Kind::Unnamed;
    std::string key;        // Key: the key as it came in (after unescaping)
    std::size_t index = 0;  // Index: 0-based position in an array
    friend bool operator==(const Segment&, const Segment&) = default;
  };

  void push_key(std::string_view key) { segments_.push_back({Segment::Kind::Key, std::string(key), 0}); }
  void push_index(std::size_t i) { segments_.push_back({Segment::Kind::Index, {}, i}); }
  void push_unnamed() { segments_.push_back({Segment::Kind::Unnamed, {}, 0}); }

  const std::vector<Segment>& segments() const { return segments_; }
  std::vector<Segment>& segments() { return segments_; }
  bool empty() const { return segments_.empty(); }
  void clear() { segments_.clear(); }
  // True when the path is empty or holds only unnamed segments (the written prefix is then left out).
  bool only_unnamed() const;

  // The written form: keys joined with ".", indexes as "[i]" without a dot, unnamed segments as "?";
  // an empty path is ".".
  std::string to_string() const;

  friend bool operator==(const ErrorPath&, const ErrorPath&) = default;

 private:
  std::vector<Segment> segments_;
};

struct DecodeError {
  Category category = Category::Syntax;
  std::string message;
  std::size_t line = 0;    // 0: no position
  std::size_t column = 0;  // bytes from the start of the line up to the last byte looked at
  ErrorPath path;          // empty for stored documents and engine replies

  // The message followed by " at line L column C" (left out when line is 0).
  std::string message_with_position() const;
  // "<path>: " (left out when the path is empty or only unnamed) + message_with_position().
  std::string to_string() const;
};

}  // namespace wire_types
