/*
 * Guards the backend's HTTP surface with two middleware layers. The token layer compares the
 * x-corvanti-token header with the configured token byte by byte over a fixed length, hiding each
 * result from the optimiser, and answers 401 on a mismatch. The CORS layer checks the Origin
 * header, echoes it back only when allowed, answers OPTIONS preflights itself and adds headers to
 * every other reply after the inner handler has run. The configured token is read from the
 * environment, and the process exits when there is none.
 */
#include "server_core/local_auth.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"

namespace local_auth {

namespace {

// Hides a value from the optimiser, so that a comparison loop cannot be cut short or turned into an
// early exit.
inline unsigned barrier(unsigned v) {
  // The empty assembly statement claims to read and rewrite v in a register, so the compiler
  // cannot know the result and cannot stop the loop once a byte differs.
  __asm__ __volatile__("" : "+r"(v));
  return v;
}

constexpr std::string_view kRefusal = "missing or invalid X-Corvanti-Token";

boost::asio::awaitable<http::Response> refuse_token() {
  http::Response refused(401);
  refused.body = std::string(kRefusal);
  co_return refused;
}

constexpr std::string_view kAllowMethods = "GET,POST,DELETE";
constexpr std::string_view kAllowHeaders =
    "content-type,x-corvanti-token,x-corvanti-workspace,x-corvanti-client,x-corvanti-confirm,"
    "x-corvanti-mutate-scope";
constexpr std::string_view kExposeHeaders = "x-corvanti-token";
constexpr std::string_view kMaxAge = "600";
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

bool host_prefix_matches(std::string_view origin, std::string_view prefix) {
  if (!origin.starts_with(prefix)) return false;
  if (origin.size() == prefix.size()) return true;
  const char next = origin[prefix.size()];
  return next == ':' || next == '/';
}

// The allow-origin value for a request, when it carries an allowed Origin.
std::optional<std::string> allowed_origin(const http::Request& req) {
  auto origin = req.headers.first("origin");
  if (!origin || !origin_allowed(*origin)) return std::nullopt;
  return std::string(*origin);
}

}  // namespace

std::optional<std::string> token_from(const env::Value& value) {
  if (!value.is_text() || text::is_blank(value.bytes)) return std::nullopt;
  return value.bytes;
}

std::string token_from_env() {
  auto token = token_from(env::get_utf8(kTokenVariable));
  if (!token) {
    std::string line = std::string(kMissingTokenLine) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    // std::_Exit does no stream flushing, so every open output stream is flushed first to get the
    // line out.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return *token;
}

bool tokens_match(std::string_view presented, std::string_view configured) {
  const std::size_t len = std::max(presented.size(), configured.size());
  // Anything over 128 bytes is refused before copying, which keeps both memcpy calls inside the
  // fixed buffers.
  if (len > kMaxTokenBytes) return false;
  unsigned char a[kMaxTokenBytes];
  unsigned char b[kMaxTokenBytes];
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);
  std::memcpy(a, presented.data(), presented.size());
  std::memcpy(b, configured.data(), configured.size());
  unsigned equal = 1;
  // Every one of the len bytes is compared, whatever the earlier ones gave, so the time depends
  // only on the longer length.
  for (std::size_t i = 0; i < len; ++i) {
    const unsigned same = static_cast<unsigned>(a[i] == b[i]);
    equal &= barrier(same);
  }
  return barrier(equal) == 1;
}

http::Middleware require_token(std::string token) {
  // Not a coroutine itself: an admitted request goes on to the inner handler's own coroutine.
  return [token = std::move(token)](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    if (req.path == "/health") return next(req);
    // A missing header, or one that first_visible does not return, compares as the empty text.
    const std::string_view presented = req.headers.first_visible("x-corvanti-token").value_or("");
    if (tokens_match(presented, token)) return next(req);
    return refuse_token();
  };
}

bool origin_allowed(std::string_view origin) {
  if (origin.empty()) return true;
  if (!http::is_visible_ascii(origin)) return false;
  if (host_prefix_matches(origin, "http://localhost") || host_prefix_matches(origin, "http://127.0.0.1")) {
    return true;
  }
  // A webview origin is the scheme followed by the webview's identifier as its host.
  constexpr std::string_view kWebview = "vscode-webview://";
  if (!origin.starts_with(kWebview)) return false;
  const std::string_view rest = origin.substr(kWebview.size());
  const std::size_t host_end = rest.find_first_of(":/");
  return host_end != 0 && !rest.empty();
}

http::Middleware cors_layer() {
  return [](http::Request& req, const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    const std::optional<std::string> allow = allowed_origin(req);
    // A preflight never reaches the inner handler; the allow-origin header is left out when the
    // Origin is not allowed, but the other preflight headers are always sent.
    if (req.method == "OPTIONS") {
      http::Response preflight(200);
      if (allow) preflight.headers.add("access-control-allow-origin", *allow);
      preflight.headers.add("access-control-allow-methods", kAllowMethods);
      preflight.headers.add("access-control-allow-headers", kAllowHeaders);
      preflight.headers.add("access-control-max-age", kMaxAge);
      preflight.headers.add("vary", kVary);
      co_return preflight;
    }
    http::Response reply = co_await next(req);
    if (allow) reply.headers.add("access-control-allow-origin", *allow);
    reply.headers.add("access-control-expose-headers", kExposeHeaders);
    reply.headers.add("vary", kVary);
    co_return reply;
  };
}

}  // namespace local_auth
