#pragma once
// The one error value that route handlers return when a request fails, and its JSON reply.

#include <cstdint>
#include <optional>
#include <string>

#include "http/message.hpp"

namespace api_error {

struct ApiError {
  std::uint16_t status = 500;
  std::string code;
  std::string message;
  std::optional<bool> retryable;

  static ApiError bad_request(std::string code, std::string message) {
    return ApiError{400, std::move(code), std::move(message), std::nullopt};
  }
  static ApiError conflict(std::string code, std::string message) {
    return ApiError{409, std::move(code), std::move(message), std::nullopt};
  }

  // The reply: status, content-type "application/json" and the compact body
  // {"code":..,"error":..[,"retryable":..]} (keys in byte order; "retryable" only when set).
  http::Response into_response() const;
};

}  // namespace api_error
