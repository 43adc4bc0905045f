#pragma once
// The neutral reply text of an unexpected internal failure, whose detail goes to the log only.

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace path_validation {

// Logs "[<operation>] internal error: <detail>" at WARN (target path_validation) and returns the
// reply text "<operation> failed: internal error"; the detail never reaches the reply.
std::string internal_error(std::string_view operation, std::string_view detail);

inline std::string internal_error(std::string_view operation, const std::exception& e) {
  return internal_error(operation, std::string_view(e.what()));
}

// Any other failure that fmt can display (error codes, error records with a formatter, ...).
template <class E,
          class = std::enable_if_t<!std::is_convertible_v<const E&, std::string_view> &&
                                   !std::is_base_of_v<std::exception, E> && fmt::is_formattable<E>::value>>
std::string internal_error(std::string_view operation, const E& detail) {
  return internal_error(operation, std::string_view(fmt::format("{}", detail)));
}

}  // namespace path_validation
