/*
 * Implements the frame declared in its header. The workspace check hands off to the registry. The
 * roots check reads the workspace's roots on the request's task and resolves the paths on the
 * blocking pool. The remaining helpers build replies and messages. path_inside_roots takes the
 * workspace id and the paths by value, so the blocking task can own them once they are moved into
 * it.
 */
#include "routes/rag_frame.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "server_core/api_error.hpp"

namespace routes::rag {

using api_error::ApiError;

std::string worker_failed(std::string_view what) { return "RAG SQLite worker failed: " + std::string(what); }

corvanti::Status<ApiError> check_workspace(const RagServices& s, const http::Headers& headers,
                                           std::string_view workspace_id) {
  return workspace_registry::check_workspace_header(s.workspaces, headers, workspace_id);
}

asio::awaitable<corvanti::Status<ApiError>> path_inside_roots(const RagServices& s, std::string workspace_id,
                                                              std::vector<std::string> paths) {
  auto roots = s.workspaces.roots_of(workspace_id);
  // A failure to read the roots is reported before the blank-path shortcut, so a workspace whose
  // roots cannot be read is refused even when every path is blank.
  if (!roots) co_return corvanti::err(ApiError(api_error::code::validation_failed, std::move(roots).error()));
  // Nothing to resolve: no trip to the blocking pool.
  if (std::all_of(paths.begin(), paths.end(), [](const std::string& p) { return text::is_blank(p); })) co_return corvanti::ok_unit;
  // The roots and the paths are moved into the task, so the pool thread reads only what the task
  // owns.
  auto task = [roots = std::move(roots).value(), paths = std::move(paths)]() -> std::optional<std::string> {
    for (const std::string& path : paths) {
      const std::string_view candidate = text::trim(path);
      if (candidate.empty()) continue;
      // Stops at the first path outside the roots: if the first nonblank path is inside and the
      // second is outside, the second (trimmed) is reported and later paths are never resolved.
      if (!workspace_registry::path_within_roots(candidate, roots)) return std::string(candidate);
    }
    return std::nullopt;
  };
  auto outside = co_await runtime::run_blocking(std::move(task));
  if (outside) {
    co_return corvanti::err(
        ApiError(api_error::code::path_outside_roots, "path is outside registered workspace roots: " + *outside));
  }
  co_return corvanti::ok_unit;
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

http::Response failure(std::uint16_t status, std::string_view code, std::string message) {
  return ApiError{status, code, std::move(message), std::nullopt}.into_response();
}

std::string code_message(std::string_view code) {
  std::string out(code);
  // For example, "index_failed" becomes "index failed"; every underscore is replaced, not only the
  // first.
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

}  // namespace routes::rag
