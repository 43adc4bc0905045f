#pragma once
// The checks applied to engine model names and bounded text fields from the editor before they reach
// the engine, a store or a log. Pure, no state, any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace path_validation {

inline constexpr std::size_t kMaxModelNameBytes = 256;

// "model name must not be empty", "model name exceeds maximum length of 256 bytes",
// "model name contains NUL bytes" or "model name contains invalid characters". Allowed characters:
// ASCII letters and digits, Unicode Alphabetic, general categories Nd, Nl and No, and + - . / : _
corvanti::Status<std::string> validate_model_name(std::string_view name);

// "<field> exceeds maximum length of <max> bytes" when the value is longer than `max_bytes`, else
// "<field> contains NUL bytes" when it holds a zero byte. The empty value passes.
corvanti::Status<std::string> validate_text_field(std::string_view field, std::string_view value,
                                                  std::size_t max_bytes);

}  // namespace path_validation
