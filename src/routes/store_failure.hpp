#pragma once
// How the route groups over a store (history, conversations, memory, code graph) answer a store call
// that failed: each route keeps its own status, code and message prefix, the store's text follows.

#include <cstdint>
#include <string_view>

#include "http/message.hpp"

namespace spdlog {
class logger;
}

namespace routes {

// The reply a route gives for a failed store call.
struct StoreFailure {
  std::uint16_t status = 500;
  std::string_view code;
  std::string_view prefix;  // before the store's text in the message
};

// {"code":<code>,"error":<prefix><failure>} with the status. With `warn`, the message is also logged
// there at WARN (as loggable text).
http::Response store_failure(const StoreFailure& reply, std::string_view failure, spdlog::logger* warn = nullptr);

}  // namespace routes
