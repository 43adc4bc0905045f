/*
 * Keeps the engine and embedding endpoint addresses, the source each base was registered with, the
 * last connection status and a shared HTTP client made at first use, and supplies helpers for
 * request URLs, environment time-outs and a connectivity probe. Each endpoint cell is filled from
 * OLLAMA_URL or EMBED_OLLAMA_URL on its first read, and every read or set registers a source keyed
 * by the request base. connect_policy_for picks the longest registered base that prefixes a
 * request URL and turns its source into an address policy. Every client built here carries address
 * rules that call back into the Endpoints object. Locks are taken cell before source table, and
 * embedding cell before engine cell.
 */
#include "ollama/client.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"

namespace ollama::client {

namespace {

// --- endpoints ---

struct EndpointCell {
  std::shared_mutex mutex;
  // False until the first read or set fills url from the environment variable or the fallback.
  bool created = false;
  std::string url;
};

struct RegisteredSource {
  EndpointSource source;
  // The value of the registration counter when this base was last registered; larger means more
  // recent, and pruning compares against it.
  std::uint64_t order = 0;
};
// Besides the sources of the two endpoints in force, this many of the most recent are kept.
constexpr std::size_t kRecentSources = 8;

// The length of the last character of the text when it is a whole UTF-8 character of Unicode
// White_Space; 0 otherwise.
std::size_t trailing_space_length(std::string_view s) {
  // Callers pass a non-empty text. The loop steps back over at most three continuation bytes
  // (10xxxxxx) to the lead byte of the last character; for "x" followed by C2 A0 it stops at C2
  // and decodes U+00A0.
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const std::string_view last = s.substr(start);
  if (!text::is_valid_utf8(last)) return 0;
  std::size_t i = 0;
  const char32_t cp = text::next_code_point(last, i);
  // i must reach the end, so the slice is exactly one character; a slice that is not valid UTF-8
  // was already refused above.
  return i == last.size() && text::is_unicode_whitespace(cp) ? last.size() : 0;
}

std::string_view request_base(std::string_view base) {
  while (!base.empty()) {
    if (base.back() == '/') {
      base.remove_suffix(1);
    } else if (const std::size_t n = trailing_space_length(base); n > 0) {
      base.remove_suffix(n);
    } else {
      break;
    }
  }
  return base;
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and one that is not valid UTF-8 both read as absent.
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::chrono::milliseconds seconds_to_ms(std::uint64_t secs) {
  // Far beyond any real time-out; keeps the millisecond count and curl's deadlines from overflowing.
  constexpr std::uint64_t kCap = 1'000'000'000ull;
  // 300 s becomes 300000 ms; the cap of 1e9 s gives 1e12 ms, well inside int64.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(secs, kCap)) * 1000);
}

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before the epoch reads as 0 rather than wrapping.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

const std::shared_ptr<spdlog::logger>& hardware_log() {
  static const auto log = logging::get_target("hardware");
  return log;
}

}  // namespace

// The validation may resolve names, so it runs through runtime::run_blocking; the lambda owns the
// moved url and resolver, so both live until the blocking call returns.
asio::awaitable<corvanti::Status<UrlValidationError>> validate_ollama_url(std::string url, bool allow_private,
                                                                          Resolver resolver) {
  // A named local: g++ 12 destroys some temporaries of a co_await expression twice.
  auto lookup = [url = std::move(url), allow_private, resolver = std::move(resolver)] {
    return validate_ollama_url_blocking(url, allow_private, resolver);
  };
  co_return co_await runtime::run_blocking(std::move(lookup));
}

std::string api_url(std::string_view base, std::string_view path) {
  std::string out(request_base(base));
  out.append(path);
  return out;
}

asio::awaitable<std::optional<std::string>> get_success_body(const HttpClient& client, std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  auto reply = co_await client.send(std::move(request));
  // A transport failure, a non-success status and a failed body read all give the same nullopt.
  if (!reply || !reply->is_success()) co_return std::nullopt;
  auto body = co_await reply->read_all();
  if (!body) co_return std::nullopt;
  co_return std::move(body).value();
}

std::string status_with_reason(unsigned status) {
  static const std::map<unsigned, std::string_view> kPhrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {426, "Upgrade Required"},
      {428, "Precondition Required"}, {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  // 404 gives "404 Not Found"; a code not in the table, such as 299, gives "299 <unknown status
  // code>".
  auto it = kPhrases.find(status);
  std::string out = std::to_string(status);
  out += ' ';
  out += it == kPhrases.end() ? std::string_view("<unknown status code>") : it->second;
  return out;
}

// --- HTTP clients and time-outs ---

std::optional<std::uint64_t> parse_env_seconds(std::string_view t) {
  // One leading '+' is accepted; a sign '-', white space or any other non-digit makes the text
  // unreadable, so "+30" gives 30 and "30 " gives nullopt.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses before v * 10 + d would pass UINT64_MAX, so an overlong number reads as absent
    // instead of wrapping.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::uint64_t> env_seconds(const char* name) {
  // Unset, non-UTF-8 and unparsable values all come back as absent.
  auto t = env_text(name);
  if (!t) return std::nullopt;
  return parse_env_seconds(*t);
}

std::uint64_t shared_request_timeout_secs() {
  auto v = env_seconds("CORVANTI_OLLAMA_TIMEOUT_SECS");
  // A time-out of 0 would mean no limit at all in curl: it counts as unset.
  return v && *v > 0 ? *v : 300;
}

std::uint64_t inventory_timeout_secs(std::string_view base_url) {
  auto v = env_seconds("CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS");
  if (v && *v > 0) return *v;
  // A positive override wins; otherwise remote engines get 30 s and local ones 15 s.
  return is_remote_url(base_url) ? 30 : 15;
}

// Returns {connect, total} in seconds; zero counts as unset for every variable, and the read
// time-out takes precedence over the general health time-out. A remote base with nothing set gives
// {3, 5}, a local one {2, 3}.
std::pair<std::uint64_t, std::uint64_t> health_timeouts(std::string_view base_url) {
  const bool remote = is_remote_url(base_url);
  auto positive = [](const char* name) -> std::optional<std::uint64_t> {
    auto v = env_seconds(name);
    if (v && *v > 0) return v;
    return std::nullopt;
  };
  std::uint64_t connect = positive("CORVANTI_OLLAMA_HEALTH_CONNECT_TIMEOUT_SECS").value_or(remote ? 3 : 2);
  std::uint64_t total = 0;
  if (auto read = positive("CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS")) {
    total = *read;
  } else {
    total = positive("CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS").value_or(remote ? 5 : 3);
  }
  return {connect, total};
}

HttpClient inventory_client(const Endpoints& endpoints, std::string_view base_url) {
  ClientSettings s;
  // Each connection of this client is checked against connect_policy_for of these endpoints.
  s.address_rules = endpoints.address_rules();
  s.connect_timeout = std::chrono::seconds(5);
  s.request_timeout = seconds_to_ms(inventory_timeout_secs(base_url));
  s.max_idle_connections = 4;
  s.idle_lifetime = std::chrono::seconds(90);
  s.shared_pool = true;
  return HttpClient(s);
}

HttpClient build_health_client(const Endpoints& endpoints, std::uint64_t connect_secs, std::uint64_t total_secs) {
  ClientSettings s;
  s.address_rules = endpoints.address_rules();
  // The floor of 1 s keeps a zero from meaning no limit in curl.
  s.connect_timeout = seconds_to_ms(std::max<std::uint64_t>(1, connect_secs));
  s.request_timeout = seconds_to_ms(std::max<std::uint64_t>(1, total_secs));
  s.shared_pool = true;
  return HttpClient(s);
}

// --- connectivity probe ---

std::string_view kind_name(OllamaConnectionKind kind) {
  // Fixed labels for the log lines; the return after the switch covers values outside the
  // enumerators.
  switch (kind) {
    case OllamaConnectionKind::ConnectionRefused: return "ConnectionRefused";
    case OllamaConnectionKind::PermissionDenied: return "PermissionDenied";
    case OllamaConnectionKind::TimedOut: return "TimedOut";
    case OllamaConnectionKind::Dns: return "Dns";
    case OllamaConnectionKind::Other: return "Other";
    case OllamaConnectionKind::HttpStatus: return "HttpStatus";
    case OllamaConnectionKind::Ok: return "Ok";
  }
  return "Other";
}

std::string_view kind_text(OllamaConnectionKind kind) {
  // The name from the enum's wire declaration, stored in the status's code field.
  return wire_types::EnumOps<OllamaConnectionKind>::name_of(kind);
}

std::pair<std::string, std::string> endpoint_host_port(std::string_view base_url) {
  auto u = parse_url(base_url);
  // An unparsable URL gives an empty host; both it and a URL without an effective port report port
  // 11434.
  if (!u) return {"", "11434"};
  auto port = u->effective_port();
  return {u->host, port ? std::to_string(*port) : std::string("11434")};
}

std::pair<OllamaConnectionKind, std::string> classify_connect_error(std::string_view base_url,
                                                                    const TransportError& error) {
  using K = OllamaConnectionKind;
  const std::string port = endpoint_host_port(base_url).second;
  const std::string timeout_msg = "[HARDWARE] Timeout. Ollama está muito lento para responder.";
  const std::string refused_msg =
      "[HARDWARE] Ollama não encontrado na porta " + port + ". Verifique se o serviço está rodando.";
  const std::string dns_name_msg = "[HARDWARE] Falha de DNS ao resolver o host do Ollama.";
  // Order matters: a time-out wins first, then the OS error number, then the transport's resolve
  // kind, a connect failure, and finally a request error whose text mentions dns. An errno of 0
  // means none was recorded and falls through.
  if (error.is_timeout()) return {K::TimedOut, timeout_msg};
  switch (error.os_errno) {
    case 0: break;
    case EACCES:
    case EPERM: return {K::PermissionDenied, "[HARDWARE] Acesso negado. Verifique firewall ou permissões de rede."};
    case ECONNREFUSED: return {K::ConnectionRefused, refused_msg};
    // Both address errors are reported under the Dns kind, with the port in the message.
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return {K::Dns,
              "[HARDWARE] Endereço do motor local indisponível (porta " + port + "). Verifique a URL do Ollama."};
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: return {K::TimedOut, timeout_msg};
    default: break;
  }
  // A host name that does not resolve is a name failure, whatever the transport calls it.
  if (error.kind == TransportError::Kind::Resolve) return {K::Dns, dns_name_msg};
  // A connect failure with no telling errno is reported as refused, with the port taken from the
  // base.
  if (error.is_connect()) return {K::ConnectionRefused, refused_msg};
  if (error.is_request() && text::ascii_lower(error.text).find("dns") != std::string::npos) {
    return {K::Dns, dns_name_msg};
  }
  return {K::Other, "[HARDWARE] Falha ao conectar ao Ollama: " + error.text};
}

// Builds a fresh health client for each probe and sends GET /api/version. A success is Ok and
// online; any reply with another status is HttpStatus; a transport failure is classified by
// classify_connect_error.
asio::awaitable<OllamaConnectionStatus> probe_endpoint(const Endpoints& endpoints, std::string base_url) {
  const auto [connect_secs, total_secs] = health_timeouts(base_url);
  HttpClient client = build_health_client(endpoints, connect_secs, total_secs);
  HttpRequest request;
  request.url = api_url(base_url, "/api/version");
  auto reply = co_await client.send(std::move(request));

  OllamaConnectionStatus status;
  // Host and port are filled for every outcome, including failures.
  std::tie(status.url_host, status.url_port) = endpoint_host_port(base_url);
  if (reply && reply->is_success()) {
    status.online = true;
    status.kind = OllamaConnectionKind::Ok;
    status.message = "[HARDWARE] Ollama online.";
  } else if (reply) {
    const unsigned code = reply->status();
    status.kind = OllamaConnectionKind::HttpStatus;
    status.message = "[HARDWARE] Ollama respondeu HTTP " + std::to_string(code) + " na porta " + status.url_port +
                     ". Verifique se o serviço é realmente o Ollama.";
    status.raw_error = "HTTP " + std::to_string(code);
    hardware_log()->warn("{} stage=OLLAMA_CONNECT kind=http_status status={}", status.message, code);
  } else {
    std::tie(status.kind, status.message) = classify_connect_error(base_url, reply.error());
    status.raw_error = reply.error().text;
    // Refused and timed-out connections are logged at debug, every other failure at warn.
    if (status.kind == OllamaConnectionKind::ConnectionRefused || status.kind == OllamaConnectionKind::TimedOut) {
      hardware_log()->debug("{} stage=OLLAMA_CONNECT kind={} port={}", status.message, kind_name(status.kind),
                            status.url_port);
    } else {
      hardware_log()->warn("{} stage=OLLAMA_CONNECT kind={} port={}", status.message, kind_name(status.kind),
                           status.url_port);
    }
  }
  status.code = std::string(kind_text(status.kind));
  // Wall-clock time of the check in milliseconds since the epoch.
  status.checked_at_ms = now_ms();
  co_return status;
}

// --- the endpoint object ---

struct Endpoints::State {
  EndpointCell engine;
  EndpointCell embed;
  // The endpoint sources, keyed by the base as requests use it (trailing white space and "/" removed),
  // each with the order in which it was registered. Besides the sources of the two endpoints in force,
  // only the most recent few are kept (for requests still under way to an endpoint just replaced), so
  // that endpoint switches cannot grow the table without end.
  std::mutex sources_mutex;
  std::map<std::string, RegisteredSource, std::less<>> sources;
  // Grows by one on every registration, including a repeat of an existing base, and gives each
  // entry its order.
  std::uint64_t sources_registered = 0;
  // The last connection status.
  std::shared_mutex status_mutex;
  // Empty until the first store_connection_status.
  std::optional<OllamaConnectionStatus> status;
  // The shared client, made at its first use.
  std::once_flag client_once;
  std::optional<HttpClient> client;

  // A URL whose request base is empty (blank, or only '/' and white space) is not registered;
  // registering an existing base replaces its source and makes it the most recent.
  void register_source(std::string_view url, EndpointSource source) {
    std::string_view key = request_base(url);
    if (key.empty()) return;
    std::lock_guard lock(sources_mutex);
    sources.insert_or_assign(std::string(key), RegisteredSource{source, ++sources_registered});
  }

  // Forgets the sources that are neither one of `in_use` nor among the most recent registrations.
  void prune_sources(std::initializer_list<std::string_view> in_use) {
    std::lock_guard lock(sources_mutex);
    // Nothing to drop while the table is within the bound; in_use may hold an empty or repeated
    // base and still counts toward it.
    if (sources.size() <= kRecentSources + in_use.size()) return;
    // With 12 registrations so far, oldest_kept is 5, so entries with order 1 to 4 go unless they
    // are in use.
    const std::uint64_t oldest_kept = sources_registered > kRecentSources ? sources_registered - kRecentSources + 1 : 0;
    for (auto it = sources.begin(); it != sources.end();) {
      const bool current = std::find(in_use.begin(), in_use.end(), std::string_view(it->first)) != in_use.end();
      if (!current && it->second.order < oldest_kept) {
        it = sources.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Makes sure the cell holds its initial value; the lock is held only for that.
  void ensure_created(EndpointCell& cell, const char* var, std::string_view fallback) {
    {
      std::shared_lock lock(cell.mutex);
      if (cell.created) return;
    }
    // Another thread may have filled the cell between the two locks, so the flag is checked again
    // under the exclusive lock.
    std::unique_lock lock(cell.mutex);
    if (cell.created) return;
    cell.url = env_text(var).value_or(std::string(fallback));
    cell.created = true;
    // Registered under the cell's lock, which fixes the order cell lock, then table lock.
    register_source(cell.url, EndpointSource::configured());
  }

  std::string read_engine() {
    ensure_created(engine, "OLLAMA_URL", kDefaultOllamaUrl);
    std::shared_lock lock(engine.mutex);
    return engine.url;
  }

  std::string read_embed() {
    ensure_created(embed, "EMBED_OLLAMA_URL", "");
    std::shared_lock lock(embed.mutex);
    // An empty embedding URL, from an unset variable or an empty set, means the engine URL is
    // used; the cell itself stays empty.
    if (!embed.url.empty()) return embed.url;
    // Still holding the embedding lock: the lock order is embedding first, then engine.
    return read_engine();
  }

  void replace(EndpointCell& cell, const char* var, std::string_view fallback, std::string url, EndpointSource source) {
    // Filling the cell first keeps a later first read from overwriting the new URL with the
    // environment value.
    ensure_created(cell, var, fallback);
    // The source is in the table before the new URL can be read, so a request to it already finds
    // its policy.
    register_source(url, source);
    {
      std::unique_lock lock(cell.mutex);
      cell.url = std::move(url);
    }
    // Each cell read under its own lock, never under the table's (start-up registers under a cell's lock).
    const std::string engine_url = read_engine();
    std::string embed_url;
    {
      std::shared_lock lock(embed.mutex);
      embed_url = embed.url;
    }
    // An empty embedding URL gives an empty base, which matches no key and so protects nothing
    // extra.
    prune_sources({request_base(engine_url), request_base(embed_url)});
  }
};

Endpoints::Endpoints() : state_(std::make_unique<State>()) {}
Endpoints::~Endpoints() = default;

asio::awaitable<std::string> Endpoints::get_ollama_url() const { co_return state_->read_engine(); }
asio::awaitable<std::string> Endpoints::get_embed_ollama_url() const { co_return state_->read_embed(); }
std::string Endpoints::current_ollama_url() const { return state_->read_engine(); }
std::string Endpoints::current_embed_ollama_url() const { return state_->read_embed(); }

void Endpoints::set_ollama_url(std::string url, EndpointSource source) {
  state_->replace(state_->engine, "OLLAMA_URL", kDefaultOllamaUrl, std::move(url), source);
}

void Endpoints::set_embed_ollama_url(std::string url, EndpointSource source) {
  state_->replace(state_->embed, "EMBED_OLLAMA_URL", "", std::move(url), source);
}

AddressPolicy Endpoints::connect_policy_for(std::string_view request_url) const {
  // The initial endpoints register their sources when they are created.
  (void)state_->read_engine();
  (void)state_->read_embed();
  std::lock_guard lock(state_->sources_mutex);
  std::size_t best_len = 0;
  std::optional<EndpointSource> best;
  for (const auto& [key, registered] : state_->sources) {
    const EndpointSource& source = registered.source;
    if (key.size() < best_len || request_url.substr(0, key.size()) != key) continue;
    if (request_url.size() > key.size()) {
      const char next = request_url[key.size()];
      if (next != '/' && next != '?' && next != '#') continue;
    }
    best_len = key.size();
    best = source;
  }
  // A URL under no registered base gets the checked policy with private addresses refused.
  if (!best) return AddressPolicy::checked(false);
  return best->trusted ? AddressPolicy::trusted() : AddressPolicy::checked(best->allow_private);
}

AddressRules Endpoints::address_rules() const {
  // The rules capture this, so the Endpoints object must outlive every client holding them.
  return [this](std::string_view url) { return connect_policy_for(url); };
}

const HttpClient& Endpoints::http_client() const {
  // Built once: the time-out variable is read at that first call, and later changes to it are not
  // seen.
  std::call_once(state_->client_once, [this] {
    ClientSettings s;
    s.connect_timeout = std::chrono::seconds(5);
    s.request_timeout = seconds_to_ms(shared_request_timeout_secs());
    s.max_idle_connections = 10;
    s.idle_lifetime = std::chrono::seconds(90);
    s.shared_pool = true;
    s.address_rules = address_rules();
    state_->client.emplace(std::move(s));
  });
  return *state_->client;
}

void Endpoints::store_connection_status(OllamaConnectionStatus status) {
  std::unique_lock lock(state_->status_mutex);
  state_->status = std::move(status);
}

std::optional<OllamaConnectionStatus> Endpoints::last_connection_status() const {
  std::shared_lock lock(state_->status_mutex);
  return state_->status;
}

asio::awaitable<bool> Endpoints::probe_connection() {
  // The engine URL is read once, so a switch during the probe does not change the address probed.
  std::string base = co_await get_ollama_url();
  OllamaConnectionStatus status = co_await probe_endpoint(*this, std::move(base));
  const bool online = status.online;
  store_connection_status(std::move(status));
  co_return online;
}

}  // namespace ollama::client
