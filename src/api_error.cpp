/*
 * Turns an API error into a JSON reply carrying its status, code and message, plus the retryable
 * flag only when it holds a value.
 */
#include "api_error.hpp"

#include "wire_types/decode.hpp"

namespace api_error {

http::Response ApiError::into_response() const {
  wire_types::JsonObject body;
  body.emplace("code", std::string(code));
  body.emplace("error", message);
  if (retryable) body.emplace("retryable", *retryable);
  return wire_types::json_reply(wire_types::JsonValue(std::move(body)), status);
}

}  // namespace api_error
