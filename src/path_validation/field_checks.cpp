/*
 * Validates engine model names and bounded text fields, returning the message of the first rule
 * broken. validate_model_name checks in a fixed order (empty, length, NUL, UTF-8, then each code
 * point through is_allowed_model_char), so a name gets the message of the earliest rule it fails.
 */
#include "path_validation/field_checks.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>

#include "common/text.hpp"

namespace path_validation {

namespace {

bool is_allowed_model_char(char32_t cp) {
  // ASCII takes only a fixed set: a space or '@' fails here, while 'é' goes on to the Unicode
  // properties below.
  if (cp < 0x80) {
    char c = static_cast<char>(cp);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '/' || c == ':' || c == '_';
  }
  UChar32 u = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

corvanti::Status<std::string> validate_model_name(std::string_view name) {
  using corvanti::err;
  if (name.empty()) return err(std::string("model name must not be empty"));
  if (name.size() > kMaxModelNameBytes) {
    return err(fmt::format("model name exceeds maximum length of {} bytes", kMaxModelNameBytes));
  }
  if (name.find('\0') != std::string_view::npos) return err(std::string("model name contains NUL bytes"));
  if (!text::is_valid_utf8(name)) return err(std::string("model name contains invalid characters"));
  // The loop has no increment of its own: next_code_point moves i past each code point it decodes.
  for (std::size_t i = 0; i < name.size();) {
    if (!is_allowed_model_char(text::next_code_point(name, i))) {
      return err(std::string("model name contains invalid characters"));
    }
  }
  return corvanti::ok_unit;
}

corvanti::Status<std::string> validate_text_field(std::string_view field, std::string_view value,
                                                  std::size_t max_bytes) {
  using corvanti::err;
  // The length is counted in bytes, not code points, and is checked before NUL.
  if (value.size() > max_bytes) return err(fmt::format("{} exceeds maximum length of {} bytes", field, max_bytes));
  if (value.find('\0') != std::string_view::npos) return err(fmt::format("{} contains NUL bytes", field));
  return corvanti::ok_unit;
}

}  // namespace path_validation
