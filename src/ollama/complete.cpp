/*
 * Runs one fill-in-the-middle completion against the engine endpoint. It reads the temperature,
 * token-limit and time-limit settings from the environment on each call, builds the /api/generate
 * JSON body from the fim_protocol prompt and the caller's options, and posts it with the
 * endpoints' shared client. `exchange` turns the reply into the raw generated text or a CallError
 * (Transport, Timeout, Status, Body or Engine). `complete_fim` then uses a steady-clock deadline
 * to decide whether a failure is the completion's own time-out, and cleans the text against the
 * suffix. `parse_float`, with `overflows`, reads the temperature text.
 */
#include "ollama/complete.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "ollama/client.hpp"
#include "ollama/fim_protocol.hpp"
#include "ollama/http_client.hpp"
#include "ollama/stream.hpp"
#include "common/env.hpp"
#include "wire_types/json/record.hpp"

namespace ollama::complete {

namespace {

using Clock = std::chrono::steady_clock;
using wire_types::JsonArray;
using wire_types::JsonObject;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("ollama::complete");
  return logger;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number that does not fit a double is too large (infinity) or too small (zero): its
// decimal exponent, given the digits before and after the point and the exponent that follows.
bool overflows(std::string_view int_digits, std::string_view frac_digits, std::string_view exponent) {
  std::int64_t e = 0;
  bool negative_exponent = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    negative_exponent = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  // Clamping at 1e9 keeps e * 10 + 9 inside 64 bits however many exponent digits there are; 1e9 is
  // far past any double, so the verdict stays the same.
  for (char c : exponent) e = std::min<std::int64_t>(e * 10 + (c - '0'), 1'000'000'000);
  if (negative_exponent) e = -e;
  const std::size_t lead = int_digits.find_first_not_of('0');
  // The exponent of the leading significant digit decides. For "12e400": lead 0, 400 + 2 - 1 = 401
  // >= 0, so the value is too large.
  if (lead != std::string_view::npos) return e + static_cast<std::int64_t>(int_digits.size() - lead) - 1 >= 0;
  const std::size_t first = frac_digits.find_first_not_of('0');
  const std::int64_t zeros = first == std::string_view::npos ? 0 : static_cast<std::int64_t>(first);
  // With no significant integer digit, each leading zero after the point lowers the exponent. For
  // "0.001e-400": zeros 2, -400 - 2 - 1 < 0, so the value is too small (zero).
  return e - zeros - 1 >= 0;
}

std::optional<std::string> env_text(std::string_view name) { return env::get_utf8(name).text(); }

CallError transport_error(const client::TransportError& error) {
  // A time-out takes precedence over during_body, so a body read that timed out still comes back
  // as Timeout.
  const CallError::Kind kind = error.is_timeout()  ? CallError::Kind::Timeout
                               : error.during_body ? CallError::Kind::Body
                                                   : CallError::Kind::Transport;
  CallError e = CallError::of(kind, error.text);
  // os_errno 0 means no system error, and no cause is added. Otherwise the cause reads like
  // "<system message> (os error 111)".
  if (error.os_errno != 0) {
    e.causes.push_back(std::error_code(error.os_errno, std::system_category()).message() + " (os error " +
                       std::to_string(error.os_errno) + ")");
  }
  return e;
}

// A failure of reading the reply's lines: an engine error stays one, anything else is the body's.
CallError reply_error(CallError error) {
  if (error.kind != CallError::Kind::Engine) error.kind = CallError::Kind::Body;
  return error;
}

// Steps of the exchange that the time limit covers: send, status, whole body, its lines. A
// transport time-out comes back as a Timeout error (the caller tells the two limits apart).
asio::awaitable<corvanti::Result<std::string, CallError>> exchange(const client::HttpClient& client,
                                                                   client::HttpRequest request) {
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return corvanti::err(transport_error(reply.error()));
  // Only a 2xx reply goes on to the body. Any other status gives a Status error that carries the
  // code.
  if (!reply->is_success()) {
    const unsigned status = reply->status();
    const std::string shown = client::status_with_reason(status);
    log()->warn("[complete] Ollama returned HTTP {}", shown);
    // The body is not read: dropping the reply abandons it.
    co_return corvanti::err(CallError::of(CallError::Kind::Status, "Ollama returned HTTP " + shown, status));
  }
  auto body = co_await reply->read_all();
  if (!body) co_return corvanti::err(transport_error(body.error()));
  auto raw = stream::read_generate_reply(*body);
  // The Engine kind survives reply_error, and any other line-reading failure becomes Body.
  if (!raw) co_return corvanti::err(reply_error(std::move(raw).error()));
  co_return std::move(raw).value();
}

}  // namespace

// ---- settings ----

std::chrono::seconds fim_timeout() {
  auto value = env_text("CORVANTI_FIM_TIMEOUT_SECS");
  if (!value) return kDefaultFimTimeout;
  auto secs = client::parse_env_seconds(*value);
  if (!secs) return kDefaultFimTimeout;
  const auto lo = static_cast<std::uint64_t>(kMinFimTimeout.count());
  const auto hi = static_cast<std::uint64_t>(kMaxFimTimeout.count());
  // Out-of-range numbers are clamped, not rejected: "300" gives 120 s and "2" gives 5 s, while
  // "abc" or "-3" gives 20 s.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::clamp(*secs, lo, hi)));
}

std::optional<double> parse_float(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // The sign is taken off before any other check and applied again at the end, so one path handles
  // both signs; "-0" yields -0.0.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::string lower = text::ascii_lower(s);
  // The inf and nan words are compared without the sign and in any case: "-INF" gives negative
  // infinity. A signed "nan" still gives a NaN.
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::string_view int_digits = s.substr(0, i);
  std::string_view frac_digits;
  if (i < s.size() && s[i] == '.') {
    const std::size_t from = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_digits = s.substr(from, i - from);
  }
  // At least one side of the point needs digits: "1." and ".5" read, but "." and "+" do not.
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  std::string_view exponent;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    const std::size_t from = ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t digits = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent marker must be followed by digits, so "1e" and "1e+" are rejected.
    if (i == digits) return std::nullopt;
    exponent = s.substr(from, i - from);
  }
  // Anything left over, such as "1.5x", "1,5" or a trailing blank, rejects the whole text.
  if (i != s.size()) return std::nullopt;

  double value = 0;
  // The text has already passed the grammar above, so from_chars parses only plain decimal input.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports out-of-range for both overflow and underflow, and `overflows` tells them
    // apart: "1e999" gives infinity and "1e-999" gives 0.
    value = overflows(int_digits, frac_digits, exponent) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

double fim_temperature() {
  auto value = env_text("corvanti_fim_temperature");
  if (!value) return kDefaultTemperature;
  return parse_float(*value).value_or(kDefaultTemperature);
}

std::uint32_t fim_max_tokens() {
  auto value = env_text("corvanti_fim_max_tokens");
  if (!value) return kDefaultMaxTokens;
  // This uses the same digit rule as the time-out variables. "4294967296" parses but is over the
  // 32-bit limit, so it gives 384.
  auto n = client::parse_env_seconds(*value);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return kDefaultMaxTokens;
  return static_cast<std::uint32_t>(*n);
}

JsonValue build_fim_options(double temperature, std::uint32_t num_predict, JsonValue stop,
                            std::optional<std::uint32_t> num_ctx, const std::optional<JsonValue>& caller_options) {
  JsonObject options;
  options.insert_or_assign("temperature", JsonValue(temperature));  // null when not finite
  options.insert_or_assign("num_predict", JsonValue(num_predict));
  options.insert_or_assign("stop", std::move(stop));
  if (num_ctx) options.insert_or_assign("num_ctx", JsonValue(*num_ctx));
  if (caller_options) {
    if (const JsonObject* given = caller_options->if_object()) {
      // The caller's members are written after the defaults, so they win: caller options
      // {"temperature":0.7} replace the setting 0.1.
      for (const auto& [key, value] : *given) options.insert_or_assign(key, value);
    }
  }
  return JsonValue(std::move(options));
}

// ---- the call ----

asio::awaitable<corvanti::Result<std::string, CallError>> complete_fim(const client::Endpoints& endpoints,
                                                                       FimCompletionRequest request) {
  const std::string& model = request.model;
  const std::string language = request.language.value_or("text");
  log()->info("[complete] model={}, lang={}, prefix_len={}, suffix_len={}", text::loggable(model),
              text::loggable(language), request.prefix.size(), request.suffix.size());

  fim_protocol::FimPrompt prompt = fim_protocol::build_prompt(model, request.prefix, request.suffix, language);
  if (prompt.is_fim) {
    log()->info("[complete] using FIM format for coder model");
  } else {
    log()->info("[complete] using plain completion for non-coder model");
  }

  const double temperature = fim_temperature();
  // A limit named in the request takes precedence over corvanti_fim_max_tokens.
  const std::uint32_t max_tokens = request.max_tokens ? *request.max_tokens : fim_max_tokens();
  JsonArray stop;
  stop.reserve(prompt.stop.size());
  for (auto& s : prompt.stop) stop.emplace_back(std::move(s));
  JsonObject body;
  body.emplace("model", model);
  body.emplace("prompt", std::move(prompt.prompt));
  body.emplace("stream", false);
  // raw is set only when the prompt was built in FIM format; a plain completion prompt is sent
  // with raw false.
  body.emplace("raw", prompt.is_fim);
  body.emplace("think", false);
  body.emplace("options", build_fim_options(temperature, max_tokens, JsonValue(std::move(stop)), request.num_ctx,
                                            request.options));
  if (request.keep_alive) body.emplace("keep_alive", std::move(*request.keep_alive));

  // The endpoint is read once per call, so a later change to the endpoint does not reach a request
  // already under way.
  const std::string base = co_await endpoints.get_ollama_url();
  client::HttpRequest http_request;
  http_request.method = "POST";
  http_request.url = client::api_url(base, "/api/generate");
  http_request.body = wire_types::to_compact(JsonValue(std::move(body))).value();

  // The time limit is the request's own time-out (curl's, over the whole transfer); the shared
  // client's time-out still applies when it is the shorter one.
  const std::chrono::seconds limit = fim_timeout();
  // The transfer limit is the shorter of the two: limit 20 s with a shared 300 s gives 20 s, while
  // a shared 10 s gives 10 s.
  std::chrono::milliseconds transfer_limit = limit;
  if (auto shared = endpoints.http_client().settings().request_timeout) {
    transfer_limit = std::min(transfer_limit, *shared);
  }
  http_request.timeout = transfer_limit;
  // The deadline starts just before sending, after the body has been built, and uses the steady
  // clock so wall-clock jumps cannot move it.
  const Clock::time_point deadline = Clock::now() + limit;

  auto raw = co_await exchange(endpoints.http_client(), std::move(http_request));
  // The limit also covers the reading of the lines: a body read just in time and parsed too late, and
  // a transfer that curl ended at the limit, both ran out of time. A time-out before the limit (the
  // connect time-out, a shorter shared time-out) is an engine failure like any other.
  const bool timed_out = Clock::now() >= deadline && (raw || raw.error().kind == CallError::Kind::Timeout);
  if (timed_out) {
    log()->warn("[complete] timed out after {}s (model={})", limit.count(), text::loggable(model));
    co_return corvanti::err(
        CallError::of(CallError::Kind::Timeout, "FIM timed out after " + std::to_string(limit.count()) + "s"));
  }
  if (!raw) {
    CallError error = std::move(raw).error();
    // A transport time-out other than the completion's own.
    if (error.kind == CallError::Kind::Timeout) error.kind = CallError::Kind::Transport;
    log()->warn("[complete] Ollama error: {}", text::loggable(error.with_causes()));
    co_return corvanti::err(std::move(error));
  }

  // The cleaning takes the suffix and the model's FIM markers; the raw length is logged next to
  // the cleaned one.
  std::string cleaned = fim_protocol::clean_completion(*raw, request.suffix, fim_protocol::fim_markers(model));
  log()->info("[complete] response len={}, cleaned len={}, suffix_len={}", raw->size(), cleaned.size(),
              request.suffix.size());
  co_return cleaned;
}

}  // namespace ollama::complete
