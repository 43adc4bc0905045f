#pragma once
// The engine client's state and helpers: the engine and embedding endpoints (`Endpoints`, an object of
// the process context), their validation and the address rules that follow a route-set endpoint to
// the connected address; the shared, inventory and health HTTP clients with their time-outs; the
// connectivity probe and the last connection status.
//
// Endpoints. An `Endpoints` object holds `OLLAMA_URL` and `EMBED_OLLAMA_URL`, each created at its
// first use from the environment (read once, taken unchanged) and replaced only by the two endpoint
// routes through `set_ollama_url` and `set_embed_ollama_url`. Each is one text behind its own
// read-write lock, held only while the text is copied (never across a suspension point); the
// embedding lock is taken before the engine lock. A new object starts again from the environment.
//
// Address rules after validation. An endpoint stored by a route remembers the `allow_private` it was
// validated with: every connection made for it checks the address actually connected against the
// same rules (`classify_ip`), so a name that later resolves elsewhere is refused at connect time.
// Endpoints that come from the environment (and those the program sets as trusted) are not checked;
// a URL that matches no endpoint is checked without allow_private.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "ollama/http_client.hpp"
#include "ollama/url.hpp"
#include "wire_types/json/record.hpp"

namespace ollama::client {

inline constexpr std::string_view kDefaultOllamaUrl = "http://localhost:11434";

// Where an endpoint text came from, which decides the address rules of its connections.
struct EndpointSource {
  bool trusted = true;         // environment or program configuration: connections are not checked
  bool allow_private = false;  // for route-set endpoints: the flag the route validated with
  static EndpointSource configured() { return {true, false}; }
  static EndpointSource route(bool allow_private) { return {false, allow_private}; }
};

class Endpoints;

// The endpoint validation of the routes: `validate_ollama_url_blocking` run on the blocking pool, names
// looked up with `resolver`.
asio::awaitable<corvanti::Status<UrlValidationError>> validate_ollama_url(std::string url, bool allow_private,
                                                                          Resolver resolver = system_resolve);

// An engine API URL: the base with trailing white space and "/" removed, then the path ("/api/chat").
std::string api_url(std::string_view base, std::string_view path);

// "404 Not Found"; a code without a standard reason phrase: "299 <unknown status code>".
std::string status_with_reason(unsigned status);

// --- HTTP clients and time-outs ---

// The number rule of the time-out variables: an optional "+" and ASCII digits only, fitting in 64
// bits; unset, not UTF-8 or anything else gives none.
std::optional<std::uint64_t> parse_env_seconds(std::string_view text);
std::optional<std::uint64_t> env_seconds(const char* name);

// CORVANTI_OLLAMA_TIMEOUT_SECS, default 300; 0 also gives 300.
std::uint64_t shared_request_timeout_secs();
// CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS when greater than 0, else 30 (remote) or 15 (local).
std::uint64_t inventory_timeout_secs(std::string_view base_url);
// (connect, total) seconds of the health client for that endpoint.
std::pair<std::uint64_t, std::uint64_t> health_timeouts(std::string_view base_url);

// A new client for one model listing: request time-out `inventory_timeout_secs`, connect 5 s, at
// most 4 idle connections, idle 90 s; its connections follow the address rules of `endpoints`.
HttpClient inventory_client(const Endpoints& endpoints, std::string_view base_url);
// A new client for one reachability check: connect max(1, connect_secs) s, request max(1, total_secs) s;
// its connections follow the address rules of `endpoints`.
HttpClient build_health_client(const Endpoints& endpoints, std::uint64_t connect_secs, std::uint64_t total_secs);

// GET `url` with `client`: the whole body of a 2xx reply; none on a transport failure, another
// status or a body that cannot be read. Nothing is logged.
asio::awaitable<std::optional<std::string>> get_success_body(const HttpClient& client, std::string url);

// --- Connectivity probe ---

enum class OllamaConnectionKind { ConnectionRefused, PermissionDenied, TimedOut, Dns, Other, HttpStatus, Ok };
// "ConnectionRefused", ... (log fields).
std::string_view kind_name(OllamaConnectionKind kind);
// "connection_refused", ... (JSON and status code).
std::string_view kind_text(OllamaConnectionKind kind);

inline constexpr auto wire_enum(wire_types::For<OllamaConnectionKind>) {
  using K = OllamaConnectionKind;
  return wire_types::enumeration<K>({{K::ConnectionRefused, "connection_refused"},
                                     {K::PermissionDenied, "permission_denied"},
                                     {K::TimedOut, "timed_out"},
                                     {K::Dns, "dns"},
                                     {K::Other, "other"},
                                     {K::HttpStatus, "http_status"},
                                     {K::Ok, "ok"}});
}

struct OllamaConnectionStatus {
  bool online = false;
  OllamaConnectionKind kind = OllamaConnectionKind::Other;
  std::string code;
  std::string message;
  std::string url_host;
  std::string url_port;
  std::optional<std::string> raw_error;
  std::uint64_t checked_at_ms = 0;
  friend bool operator==(const OllamaConnectionStatus&, const OllamaConnectionStatus&) = default;
};

// The JSON form of a status: every field in this order, "raw_error" null when absent.
inline constexpr auto wire_record(wire_types::For<OllamaConnectionStatus>) {
  using namespace wire_types::decl;
  using R = OllamaConnectionStatus;
  return record<R>("OllamaConnectionStatus", required("online", &R::online), required("kind", &R::kind),
                   required("code", &R::code), required("message", &R::message),
                   required("url_host", &R::url_host), required("url_port", &R::url_port),
                   optional("raw_error", &R::raw_error), required("checked_at_ms", &R::checked_at_ms));
}

// (host, port) of an endpoint: host text ("" when none or unparsable), explicit port else the scheme's
// default, "11434" when neither or when the text does not parse.
std::pair<std::string, std::string> endpoint_host_port(std::string_view base_url);

// The kind and user message of a failed probe request.
std::pair<OllamaConnectionKind, std::string> classify_connect_error(std::string_view base_url,
                                                                    const TransportError& error);

// Probes one endpoint (GET <base>/api/version with a health client, under the address rules of
// `endpoints`) and builds its status; logs the failure events; stores nothing.
asio::awaitable<OllamaConnectionStatus> probe_endpoint(const Endpoints& endpoints, std::string base_url);

// The engine and embedding endpoints with their sources, the last connection status, and the shared
// client whose connections follow these endpoints' address rules.
class Endpoints {
 public:
  Endpoints();
  ~Endpoints();
  Endpoints(const Endpoints&) = delete;
  Endpoints& operator=(const Endpoints&) = delete;

  // The engine endpoint, as stored.
  asio::awaitable<std::string> get_ollama_url() const;
  // The embedding endpoint: EMBED_OLLAMA_URL when not empty, else the engine endpoint of this moment.
  asio::awaitable<std::string> get_embed_ollama_url() const;
  // The same reads for code that cannot suspend (they never wait for long: the locks are held only
  // while a text is copied).
  std::string current_ollama_url() const;
  std::string current_embed_ollama_url() const;

  // Replace the whole stored text. The endpoint routes validate first, then call these with
  // EndpointSource::route(allow_private). An empty embedding endpoint follows the engine endpoint.
  void set_ollama_url(std::string url, EndpointSource source);
  void set_embed_ollama_url(std::string url, EndpointSource source);

  // The address rules for a request URL: the source of the endpoint it starts with (route-set:
  // checked with its allow_private; configured: trusted), or checked without allow_private when it
  // starts with no known endpoint.
  AddressPolicy connect_policy_for(std::string_view request_url) const;
  // `connect_policy_for` as a client's address rules (ClientSettings::address_rules); this object must
  // outlive the clients made with it.
  AddressRules address_rules() const;

  // The client for generation, embedding and model management, over the process-wide engine pool:
  // request time-out from CORVANTI_OLLAMA_TIMEOUT_SECS (read at its first use), connect 5 s, at most
  // 10 idle connections, idle 90 s; its connections follow these endpoints' address rules.
  const HttpClient& http_client() const;

  // Replaces the last connection status with the status.
  void store_connection_status(OllamaConnectionStatus status);
  // A copy of the last connection status: none until the first probe has finished.
  std::optional<OllamaConnectionStatus> last_connection_status() const;
  // Probes the current engine endpoint, stores the result and returns whether the engine is online.
  // A probe that is cancelled stores nothing.
  asio::awaitable<bool> probe_connection();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ollama::client
