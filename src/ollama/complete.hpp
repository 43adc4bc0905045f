#pragma once
// The engine side of one inline completion: one non-streamed POST /api/generate with the
// fill-in-the-middle prompt (fim_protocol.hpp), under the completion time limit, whose answer is
// cleaned into the fragment the editor inserts.
//
// Settings, read from the environment on every completion (nothing is cached):
//   corvanti_fim_temperature    sampling temperature, a decimal floating-point number    0.1
//   corvanti_fim_max_tokens     tokens to generate when the request names no limit        384
//   CORVANTI_FIM_TIMEOUT_SECS   the time limit in whole seconds, kept within 5..120       20
// A value that is unset, not UTF-8 or does not read gives the default (no log line).
//
// The time limit covers the whole exchange: sending, the reply head, the whole body and the reading
// of its lines. When it runs out the engine request is abandoned (its connection closed) and the call
// fails with "FIM timed out after <n>s". A caller that stops waiting (a terminal cancellation of its
// coroutine) abandons the engine request the same way; the coroutine then gets operation_aborted.
//
// Log events (target "ollama::complete"): INFO "[complete] model=.., lang=.., prefix_len=..,
// suffix_len=..", the template line, WARN "[complete] Ollama returned HTTP <status>", WARN
// "[complete] Ollama error: <error with its causes>", WARN "[complete] timed out after <n>s
// (model=..)", INFO "[complete] response len=.., cleaned len=.., suffix_len=..".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "ollama/call_error.hpp"
#include "wire_types/json/json_value.hpp"

namespace ollama::client {
class Endpoints;  // ollama/client.hpp
}

namespace ollama::complete {

namespace asio = boost::asio;
using wire_types::JsonValue;

inline constexpr double kDefaultTemperature = 0.1;
inline constexpr std::uint32_t kDefaultMaxTokens = 384;
inline constexpr std::chrono::seconds kDefaultFimTimeout{20};
inline constexpr std::chrono::seconds kMinFimTimeout{5};
inline constexpr std::chrono::seconds kMaxFimTimeout{120};

// ---- settings ----

// CORVANTI_FIM_TIMEOUT_SECS: an optional "+" and ASCII digits (at most the largest unsigned 64-bit
// value), clamped to 5..120; anything else 20.
std::chrono::seconds fim_timeout();

// A floating-point number in decimal notation, the whole text: an optional sign, digits with an
// optional decimal point (digits on at least one side), an optional exponent ("e" or "E", optional
// sign, digits); or "inf", "infinity", "nan" in any case after the optional sign. No blanks, no
// hexadecimal, no decimal comma. Too large a value reads as infinity, too small a one as zero.
std::optional<double> parse_float(std::string_view text);

// corvanti_fim_temperature read with parse_float; 0.1 when unset, not UTF-8 or unreadable.
double fim_temperature();
// corvanti_fim_max_tokens: an optional "+" and ASCII digits up to 4294967295; else 384.
std::uint32_t fim_max_tokens();

// The "options" of the engine request: "temperature" (null when not finite), "num_predict", "stop"
// and, when given, "num_ctx"; then every member of the caller's options when they are a JSON object,
// replacing what is there (other kinds of caller options are ignored). Keys in byte order.
JsonValue build_fim_options(double temperature, std::uint32_t num_predict, JsonValue stop,
                            std::optional<std::uint32_t> num_ctx, const std::optional<JsonValue>& caller_options);

// ---- the call ----

// The input of one completion: the request's texts and the values that the route settled.
struct FimCompletionRequest {
  std::string model;
  std::string prefix;
  std::string suffix;
  std::optional<std::string> language;    // none: "text"
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::uint32_t> max_tokens;  // none: corvanti_fim_max_tokens
  std::optional<JsonValue> keep_alive;    // the resolved keep-alive; left out of the body when none
  std::optional<JsonValue> options;       // the admitted engine options
};

// The cleaned completion from the engine endpoint of `endpoints`, or the failure (already logged).
asio::awaitable<corvanti::Result<std::string, CallError>> complete_fim(const client::Endpoints& endpoints,
                                                                       FimCompletionRequest request);

}  // namespace ollama::complete
