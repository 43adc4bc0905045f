#pragma once
// The one error value that route handlers return when a request fails, and its JSON reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace api_error {

struct ApiError {
  std::uint16_t status = 500;
  std::string_view code;  // always a string constant of the program
  std::string message;
  std::optional<bool> retryable;

  static ApiError bad_request(std::string_view code, std::string message) {
    return ApiError{400, code, std::move(message), std::nullopt};
  }
  static ApiError conflict(std::string_view code, std::string message) {
    return ApiError{409, code, std::move(message), std::nullopt};
  }

  // The reply: status, content-type "application/json" and the compact body
  // {"code":..,"error":..[,"retryable":..]} (keys in byte order; "retryable" only when set).
  http::Response into_response() const;
};

}  // namespace api_error
