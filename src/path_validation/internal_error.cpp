#include "path_validation/internal_error.hpp"

#include "common/logging.hpp"
#include "common/text.hpp"

namespace path_validation {

std::string internal_error(std::string_view operation, std::string_view detail) {
  static const auto logger = logging::get("path_validation");
  // The detail often carries text from outside (an engine's reply): escaped so it cannot forge lines.
  logger->warn("[{}] internal error: {}", operation, text::loggable(detail));
  return fmt::format("{} failed: internal error", operation);
}

}  // namespace path_validation
