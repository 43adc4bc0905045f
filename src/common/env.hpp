#pragma once
// Access to the process environment.
//
// Names are looked up exactly as given: Linux environment names are case-sensitive, so
// `corvanti_port` and `CORVANTI_PORT` are two different variables.

#include <optional>
#include <string>
#include <string_view>

namespace env {

// The raw bytes of a variable, or nothing when it is unset.
std::optional<std::string> get(std::string_view name);

// A variable read as text.
struct Value {
  enum class Kind { Unset, NotUnicode, Text };
  Kind kind = Kind::Unset;
  std::string bytes;  // the value as set (also when it is not valid UTF-8); empty when unset

  bool is_text() const { return kind == Kind::Text; }
  // The text, or nothing when the variable is unset or not valid UTF-8.
  std::optional<std::string> text() const {
    if (kind != Kind::Text) return std::nullopt;
    return bytes;
  }
  static Value unset() { return Value{}; }
  // Classifies raw bytes (valid UTF-8 or not).
  static Value of(std::string bytes);
};

// The variable as text: unset, not valid UTF-8, or its text.
Value get_utf8(std::string_view name);

}  // namespace env
