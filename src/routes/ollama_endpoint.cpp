#include "routes/ollama_endpoint.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "ollama/client.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::ollama_endpoint {

namespace {

// The words of each endpoint kind in replies and log lines.
struct KindTexts {
  std::string_view tag;        // the log lines' prefix
  std::string_view busy_code;  // the 409's code
  std::string_view name;       // what the 409's message and the refusal's log line call the endpoint
};

KindTexts texts_of(EndpointKind kind) {
  if (kind == EndpointKind::Engine) return {"[ollama-url]", api_error::code::ollama_url_busy, "Ollama URL"};
  return {"[embed-ollama-url]", api_error::code::embed_ollama_url_busy, "embed Ollama URL"};
}

// The log of the route group that the endpoint belongs to.
const std::shared_ptr<spdlog::logger>& log_of(EndpointKind kind) {
  static const auto engine = logging::get("routes::ollama");
  static const auto embedding = logging::get("routes::embed");
  return kind == EndpointKind::Engine ? engine : embedding;
}

std::string_view without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

corvanti::Err<RefusedEndpoint> refused(http::Response reply) { return corvanti::err(RefusedEndpoint{std::move(reply), {}}); }

}  // namespace

bool endpoint_changes(std::string_view in_force, std::string_view requested) {
  return without_trailing_slashes(text::trim(requested)) != without_trailing_slashes(in_force);
}

asio::awaitable<corvanti::Result<AcceptedEndpoint, RefusedEndpoint>> check_endpoint_change(
    EndpointKind kind, const http::Headers& headers, asio::awaitable<std::string> in_force,
    std::function<bool()> generation_in_flight, EndpointRequest request, ::ollama::client::Resolver resolver) {
  if (auto allowed = traffic_controller::require_mutation_confirmation(headers); !allowed) {
    co_return refused(allowed.error().into_response());
  }
  const KindTexts words = texts_of(kind);
  const std::shared_ptr<spdlog::logger>& log = log_of(kind);
  const bool change = endpoint_changes(co_await std::move(in_force), request.url);
  if (change && generation_in_flight()) {
    if (!request.force) {
      log->warn("{} refused endpoint change while generative work is in flight (pass ?force=true to override)",
                words.tag);
      co_return refused(api_error::ApiError::conflict(
                            std::string(words.busy_code),
                            fmt::format("cannot change {} while generative work is in flight; retry when idle or pass "
                                        "?force=true",
                                        words.name))
                            .into_response());
    }
    log->warn("{} forcing endpoint change while generative work is in flight", words.tag);
  }

  // JSON texts are valid UTF-8, so the Unicode trim applies.
  AcceptedEndpoint accepted{std::string(kind == EndpointKind::Engine ? request.url : text::trim(request.url)), change};
  // Also for an unchanged endpoint: re-sending the endpoint in force checks it again.
  if (kind == EndpointKind::Engine || !accepted.url.empty()) {
    auto valid = co_await ::ollama::client::validate_ollama_url(accepted.url, request.allow_private, std::move(resolver));
    if (!valid) {
      const std::string_view reason = ::ollama::client::message(valid.error());
      log->warn("Rejected {}: <redacted> - {}", words.name, reason);
      co_return corvanti::err(RefusedEndpoint{std::nullopt, reason});
    }
  }
  co_return accepted;
}

}  // namespace routes::ollama_endpoint
