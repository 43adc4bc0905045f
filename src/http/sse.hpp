#pragma once
// Server-sent events: the reply headers and the text of one event. Routes build their own framing on
// top (which events they send, what the data holds); the server writes and flushes each piece that the
// stream returns as soon as it is returned.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace http::sse {

// A 200 reply that streams `stream`, with "content-type: text/event-stream" and
// "cache-control: no-cache".
Response response(std::shared_ptr<BodyStream> stream);

// One event: an optional "event: <name>" line, then the data split at line breaks ("\n", "\r\n" or
// "\r") into "data: <line>" lines, then an empty line.
std::string event(std::string_view data, std::optional<std::string_view> name = std::nullopt);

// A comment line (": <text>"), which clients ignore; used to keep a quiet stream alive.
std::string comment(std::string_view text);

}  // namespace http::sse
