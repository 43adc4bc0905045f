/*
 * Turns a decode error into text: ErrorPath prints its segments in order, joining keys with dots
 * and putting indexes in brackets. DecodeError writes that path before the message and its
 * position, unless the path holds only unnamed segments.
 */
#include "wire_types/json/decode_error.hpp"

#include <algorithm>

namespace wire_types {

bool ErrorPath::only_unnamed() const {
  return std::all_of(segments_.begin(), segments_.end(),
                     [](const Segment& s) { return s.kind == Segment::Kind::Unnamed; });
}

std::string ErrorPath::to_string() const {
  if (segments_.empty()) return ".";
  std::string out;
  bool first = true;
  for (const auto& s : segments_) {
    switch (s.kind) {
      // An index never takes a dot, so the keys a and b followed by index 2 print as a.b[2].
      case Segment::Kind::Index:
        out += '[';
        out += std::to_string(s.index);
        out += ']';
        break;
      case Segment::Kind::Key:
        if (!first) out += '.';
        out += s.key;
        break;
      case Segment::Kind::Unnamed:
        if (!first) out += '.';
        out += '?';
        break;
    }
    first = false;
  }
  return out;
}

std::string DecodeError::message_with_position() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string DecodeError::to_string() const {
  // all_of is true for an empty path, so an empty path is left out here rather than printed as
  // ".".
  if (path.only_unnamed()) return message_with_position();
  return path.to_string() + ": " + message_with_position();
}

}  // namespace wire_types
