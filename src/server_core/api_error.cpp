/*
 * Serialises an ApiError into a JSON reply with its own status, adding retryable only when one was
 * set.
 */
#include "server_core/api_error.hpp"

#include "http/json_body.hpp"

namespace api_error {

http::Response ApiError::into_response() const {
  wire_types::JsonObject body;
  body.emplace("code", code);
  body.emplace("error", message);
  if (retryable) body.emplace("retryable", *retryable);
  return http::json_reply(wire_types::JsonValue(std::move(body)), status);
}

}  // namespace api_error
