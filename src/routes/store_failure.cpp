/*
 * Builds the JSON reply for a failed store call from the route's fixed status, code and prefix
 * followed by the store's own text. When a logger is passed, that same message is logged first.
 */
#include "routes/store_failure.hpp"

#include <string>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "server_core/api_error.hpp"

namespace routes {

http::Response store_failure(const StoreFailure& reply, std::string_view failure, spdlog::logger* warn) {
  std::string message = std::string(reply.prefix);
  message += failure;
  if (warn) warn->warn("{}", text::loggable(message));
  return api_error::ApiError{reply.status, std::string(reply.code), std::move(message), std::nullopt}.into_response();
}

}  // namespace routes
