#pragma once
// The frame that every /rag/ route shares: the workspace check, the check that paths lie inside the
// workspace's roots, the blocking store step under the worker permits, and the reply helpers.
//
// Order inside a handler that changes state: mutate guard, workspace check, path checks, store work.
//
// The blocking store step. `run_store_job(state, job)` waits (first come, first served, without a
// time limit; the permits are never closed, so the wait cannot fail) for one of the
// RAG_SQLITE_WORKER_PERMITS permits, then runs `job` on the blocking pool with the permit moved into
// it; the job gives the permit back as soon as its store work returns, before its result travels back. The permit belongs to the job: a request that goes away while the
// job runs neither stops it nor frees the permit early (the result is then dropped), while a request
// that goes away while still waiting for a permit simply leaves the queue. A job must therefore own
// everything it uses (copies of the request's values), apart from the long-lived database pool.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "http/headers.hpp"
#include "http/message.hpp"
#include "routes/rag.hpp"
#include "server_core/api_error.hpp"

namespace routes::rag {

// "RAG SQLite worker failed: {}" with the description of what ended the job.
std::string worker_failed(std::string_view what);

namespace detail {
template <class R>
struct OutcomeValue;
template <class T>
struct OutcomeValue<corvanti::Result<T, std::string>> {
  using type = T;
};
}  // namespace detail

// The value a store job returns on success (`job` returns rag_store::Outcome<T>).
template <class F>
using StoreValue = typename detail::OutcomeValue<std::invoke_result_t<F&>>::type;

// Runs `job` (a callable returning rag_store::Outcome<T>) as one blocking store step; its value, or
// the store's error text, or "RAG SQLite worker failed: {}" when the job ended with an exception.
template <class F>
asio::awaitable<corvanti::Result<StoreValue<F>, std::string>> run_store_job(RagRouteState& state, F job) {
  using Out = corvanti::Result<StoreValue<F>, std::string>;
  // A new reference to the permits, which stays valid whatever happens to the state meanwhile.
  std::shared_ptr<async_semaphore::Semaphore> permits = state.worker_permits();
  async_semaphore::OwnedPermit permit = co_await permits->acquire();
  auto task = [permit = std::move(permit), job = std::move(job)]() mutable -> Out {
    // Given back when the store work returns, before the result is handed to the request.
    const async_semaphore::OwnedPermit held = std::move(permit);
    try {
      return job();
    } catch (const std::exception& e) {
      return corvanti::err(worker_failed(e.what()));
    } catch (...) {
      return corvanti::err(worker_failed("unknown failure"));
    }
  };
  co_return co_await runtime::run_blocking(std::move(task));
}

// The workspace check: the x-corvanti-workspace header and the request's workspace id must name the
// same registered workspace; otherwise 400 "validation_failed" with the registry's message.
corvanti::Status<api_error::ApiError> check_workspace(const RagServices& s, const http::Headers& headers,
                                                      std::string_view workspace_id);

// The roots of the workspace (400 "validation_failed" with the registry's message when they cannot be
// read), then each path in order, trimmed of Unicode white space (blank ones skipped), must lie inside
// them: the first that does not gives 400 "path_outside_roots" "path is outside registered workspace
// roots: {}" with the trimmed path. Resolving the paths reads the file system: it runs on the blocking
// pool, without a worker permit.
asio::awaitable<corvanti::Status<api_error::ApiError>> path_inside_roots(const RagServices& s,
                                                                         std::string workspace_id,
                                                                         std::vector<std::string> paths);

// The text trimmed of Unicode white space, as an owned copy.
std::string trimmed(std::string_view text);

// The reply of an API error without the retryable flag.
http::Response failure(std::uint16_t status, std::string_view code, std::string message);

// The message of an indexer failure code: the code with every "_" replaced by a blank.
std::string code_message(std::string_view code);

}  // namespace routes::rag
