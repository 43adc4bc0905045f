/*
 * Reads environment variables: get copies a variable's bytes out of getenv's storage, and get_utf8
 * builds on it, sorting those bytes into unset, not valid UTF-8, or text.
 */
#include "common/env.hpp"

#include <cstdlib>

#include "common/text.hpp"

namespace env {

std::optional<std::string> get(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Value Value::of(std::string bytes) {
  Value v;
  v.kind = text::is_valid_utf8(bytes) ? Kind::Text : Kind::NotUnicode;
  v.bytes = std::move(bytes);
  return v;
}

Value get_utf8(std::string_view name) {
  auto raw = get(name);
  if (!raw) return Value::unset();
  return Value::of(std::move(*raw));
}

}  // namespace env
