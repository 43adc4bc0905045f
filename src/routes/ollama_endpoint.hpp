#pragma once
// The checks that replacing an engine endpoint goes through, for the engine endpoint (POST
// /ollama-url) and the embedding endpoint (POST /embed-ollama-url) alike; each route then stores the
// accepted text and answers in its own way.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/message.hpp"
#include "ollama/url.hpp"

namespace routes::ollama_endpoint {

namespace asio = boost::asio;

enum class EndpointKind {
  Engine,     // stored and validated as received
  Embedding,  // stored and validated trimmed; a blank text (not validated) follows the engine endpoint
};

// Whether `requested` names another endpoint than `in_force`: the requested text trimmed of white
// space, both stripped of every trailing "/", then compared byte for byte (letter case counts; the
// endpoint in force is not trimmed).
bool endpoint_changes(std::string_view in_force, std::string_view requested);

// What is asked for: the body's URL and allow_private, and the query's force.
struct EndpointRequest {
  std::string_view url;
  bool allow_private = false;
  bool force = false;
};

// An endpoint change that passed the checks.
struct AcceptedEndpoint {
  std::string url;  // the text to store
  bool change = false;
};

// A refused endpoint change: the reply to give as it is, or, when the URL was refused, its reason
// (which the route answers 200 with "ok" false).
struct RefusedEndpoint {
  std::optional<http::Response> reply;
  std::string_view reason;
};

// The checks in their order: the mutate guard (its refusal); the change against the endpoint in force
// (`in_force`, awaited after the guard); while `generation_in_flight`, a change refused with 409
// "OLLAMA_URL_BUSY" / "EMBED_OLLAMA_URL_BUSY" unless forced (both logged, with "[ollama-url]" or
// "[embed-ollama-url]"); the validation of the URL, names looked up with `resolver` (a refusal logged
// "Rejected Ollama URL: <redacted> - {reason}" / "Rejected embed Ollama URL: ..."). Also an unchanged
// endpoint is validated again. The log lines go to the route group's target ("routes::ollama" or
// "routes::embed").
asio::awaitable<corvanti::Result<AcceptedEndpoint, RefusedEndpoint>> check_endpoint_change(
    EndpointKind kind, const http::Headers& headers, asio::awaitable<std::string> in_force,
    std::function<bool()> generation_in_flight, EndpointRequest request, ::ollama::client::Resolver resolver);

}  // namespace routes::ollama_endpoint
