#pragma once
// Who may use the engine, and when: the engine permit. Exactly one generation or admitted embedding
// request uses the engine at a time; other engine calls (listing, inspection, warm-up, pulls,
// tokenizing, probes) do not take it.
//
// Who may change state: the mutate guard that every deleting, overwriting or redirecting handler
// calls before it changes anything.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server_core/api_error.hpp"
#include "common/async_semaphore.hpp"
#include "common/result.hpp"
#include "http/message.hpp"
#include "platform/env.hpp"

namespace traffic_controller {

namespace asio = boost::asio;
using async_semaphore::Clock;
using async_semaphore::OwnedPermit;
using async_semaphore::TimedOut;

// ENGINE_SEMAPHORE, the engine permit's semaphore: exactly one permit, never replaced or closed;
// waiters are served first come, first served. The process context owns one (in its engine
// scheduling, concurrency_limiter::EngineScheduling); this makes a fresh one.
std::shared_ptr<async_semaphore::Semaphore> make_engine_semaphore();

// Waits without a limit for the permit of `engine` (suspends the calling coroutine). Cancellation of
// the coroutine ends the wait with the exception of operation_aborted.
asio::awaitable<OwnedPermit> acquire_engine_permit(async_semaphore::Semaphore& engine);

// Waits for the permit of `engine` until `deadline` (Clock::time_point::max(): no limit). A permit
// that is free at once is taken even when the deadline has passed.
asio::awaitable<corvanti::Result<OwnedPermit, TimedOut>> acquire_engine_permit_until(async_semaphore::Semaphore& engine,
                                                                                     Clock::time_point deadline);

// Waits for the permit of `engine` for at most `limit`; a limit too large to add to now waits without
// end.
template <class Rep, class Period>
asio::awaitable<corvanti::Result<OwnedPermit, TimedOut>> acquire_engine_permit_within(
    async_semaphore::Semaphore& engine, std::chrono::duration<Rep, Period> limit) {
  return acquire_engine_permit_until(engine, async_semaphore::deadline_after(limit));
}

// ---- the mutate guard ----

inline constexpr std::string_view kMutateClientsVariable = "CORVANTI_MUTATE_CLIENTS";
// The trusted client list when CORVANTI_MUTATE_CLIENTS is unset, not valid UTF-8 or blank.
inline constexpr std::string_view kDefaultMutateClients = "vs";
inline constexpr std::string_view kConfirmHeader = "x-corvanti-confirm";
inline constexpr std::string_view kMutateScopeHeader = "x-corvanti-mutate-scope";
inline constexpr std::string_view kMutateConfirmRequired = "MUTATE_CONFIRM_REQUIRED";

// The trusted client ids of a CORVANTI_MUTATE_CLIENTS value: split at every ",", each piece trimmed
// of white space and ASCII-lower-cased, empty pieces dropped (so ", ," gives no id at all). An unset,
// non-UTF-8 or blank value gives the default list.
std::vector<std::string> parse_mutate_clients(const platform::env::Value& value);

// Passes when the request is confirmed: by x-corvanti-confirm ("1", "true" or "yes" in any ASCII
// case, trimmed), or by a client listed in CORVANTI_MUTATE_CLIENTS (read at every call) that sends
// x-corvanti-mutate-scope exactly "trusted". Only a header's first value counts, and one holding a
// byte other than a tab or visible ASCII counts as missing. Otherwise the 403 error
// "MUTATE_CONFIRM_REQUIRED" (retryable) naming the client id, which the handler returns unchanged.
corvanti::Status<api_error::ApiError> require_mutation_confirmation(const http::Headers& headers);

}  // namespace traffic_controller
