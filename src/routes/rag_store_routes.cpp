// The store edits (POST /rag/delete, /rag/rename, /rag/reset) and reads (POST /rag/chunks, GET
// /rag/mtimes, /rag/mtime): one blocking store step each. Edits pass the mutate guard first, answer
// every store failure 400 with their own code, and empty the query-embedding cache when the store call
// succeeded; reads answer store failures 500. None of them logs. An edit whose client left while its
// store call ran leaves the change made and the cache as it was.

#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "rag/rag_store_paths.hpp"
#include "http/json_body.hpp"
#include "routes/client_gone.hpp"
#include "routes/rag.hpp"
#include "routes/rag_frame.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::rag {

namespace {

using wire_types::JsonValue;

// The number of chunks listed for one file when the request gives no limit.
constexpr std::uint32_t kDefaultChunkLimit = 40;

// {"<count_key>": n, "ok": true}.
http::Response count_reply(std::string_view count_key, std::size_t n) {
  JsonValue reply = JsonValue::object();
  reply.set(std::string(count_key), JsonValue(n));
  reply.set("ok", JsonValue(true));
  return http::json_reply(reply);
}

// The end of an edit: its store step's failure as 400 with the route's code (the cache unchanged), or
// the cache emptied and the count under `count_key`.
http::Response edit_outcome(const RagServices& s, corvanti::Result<std::size_t, std::string> outcome,
                            std::string_view code, std::string_view count_key) {
  // On failure the cache is left as it is. On success it is emptied before the reply is built, so
  // entries from before the edit are gone by the time the client sees the count.
  if (!outcome) return failure(400, std::string(code), std::move(outcome).error());
  s.state.invalidate_query_cache();
  return count_reply(count_key, outcome.value());
}

// The mutate guard, then the workspace check: the refusal to answer, if any.
std::optional<http::Response> edit_refusal(const RagServices& s, const http::Headers& headers,
                                           std::string_view workspace_id) {
  // The mutate guard runs before the workspace check, so a request without the confirmation is
  // refused whatever workspace it names.
  if (auto confirmed = traffic_controller::require_mutation_confirmation(headers); !confirmed) {
    return confirmed.error().into_response();
  }
  if (auto checked = check_workspace(s, headers, workspace_id); !checked) return checked.error().into_response();
  return std::nullopt;
}

}  // namespace

// ---- edits ----

asio::awaitable<http::Response> delete_(const RagServices& s, http::Request& req, DeleteRequest body) {
  // The steps run in order: refusal, empty list, roots check, store step. An empty paths list
  // answers {"deleted": 0, "ok": true} without reading the roots or waiting for a worker permit.
  if (auto refused = edit_refusal(s, req.headers, body.workspace_id)) co_return std::move(*refused);
  if (body.paths.empty()) co_return count_reply("deleted", 0);
  // The roots check and the store use the trimmed id, while the workspace check in edit_refusal
  // saw it as sent.
  const std::string workspace_id = trimmed(body.workspace_id);
  if (auto inside = co_await path_inside_roots(s, workspace_id, body.paths); !inside) {
    co_return inside.error().into_response();
  }
  // body.paths was copied into the roots check and is only now moved into the job, so the job gets
  // the full list. The paths reach the store untrimmed; only the roots check trims them.
  auto job = [&db = s.db, id = workspace_id, paths = std::move(body.paths)] {
    return rag_store::delete_paths(db, id, paths);
  };
  auto deleted = co_await run_store_job(s.state, std::move(job));
  // Checked only after the store step returns, since a job that holds its permit runs to its end
  // whatever the client does.
  co_await end_if_client_gone();
  co_return edit_outcome(s, std::move(deleted), api_error::code::rag_delete_failed, "deleted");
}

asio::awaitable<http::Response> rename(const RagServices& s, http::Request& req, wire_types::RenameRequest body) {
  if (auto refused = edit_refusal(s, req.headers, body.workspace_id)) co_return std::move(*refused);
  const std::string workspace_id = trimmed(body.workspace_id);
  // Both the old and the new path must lie inside the roots; a blank one is skipped by that check.
  std::vector<std::string> paths{body.old_path, body.new_path};
  if (auto inside = co_await path_inside_roots(s, workspace_id, std::move(paths)); !inside) {
    co_return inside.error().into_response();
  }
  // The path list above was built from copies, so the body is still whole when it is moved into
  // the job.
  auto job = [&db = s.db, id = workspace_id, body = std::move(body)] {
    return rag_store::rename_path(db, id, body.old_path, body.new_path, body.relative_path, body.root_id);
  };
  auto moved = co_await run_store_job(s.state, std::move(job));
  co_await end_if_client_gone();
  co_return edit_outcome(s, std::move(moved), api_error::code::rag_rename_failed, "updated");
}

asio::awaitable<http::Response> reset(const RagServices& s, http::Request& req, wire_types::WorkspaceBody body) {
  if (auto refused = edit_refusal(s, req.headers, body.workspace_id)) co_return std::move(*refused);
  // Reset has no path to check and clears the workspace's whole index; its count is reported under
  // "deleted", the same key delete_ uses.
  auto job = [&db = s.db, id = trimmed(body.workspace_id)] { return rag_store::clear_workspace_index(db, id); };
  auto cleared = co_await run_store_job(s.state, std::move(job));
  co_await end_if_client_gone();
  co_return edit_outcome(s, std::move(cleared), api_error::code::rag_reset_failed, "deleted");
}

// ---- reads ----

asio::awaitable<http::Response> chunks(const RagServices& s, http::Request& req, wire_types::ChunksRequest body) {
  // Reads skip the mutate guard and pass only the workspace check.
  if (auto checked = check_workspace(s, req.headers, body.workspace_id); !checked) {
    co_return checked.error().into_response();
  }
  // The path is tested for blankness after trimming but passed to the store as sent.
  if (text::trim(body.path).empty()) co_return failure(400, api_error::code::path_required, "path is required");
  // Only an absent limit becomes 40; a limit of 0 passes through unchanged.
  const std::size_t limit = body.limit.value_or(kDefaultChunkLimit);
  auto job = [&db = s.db, id = trimmed(body.workspace_id), path = std::move(body.path), limit] {
    return rag_store::get_file_chunks(db, id, path, limit);
  };
  auto listed = co_await run_store_job(s.state, std::move(job));
  if (!listed) co_return failure(500, api_error::code::rag_chunks_failed, std::move(listed).error());
  JsonValue reply = JsonValue::object();
  reply.set("chunks", rag_store::search_hits_to_value(*listed));
  reply.set("count", JsonValue(listed->size()));
  reply.set("ok", JsonValue(true));
  reply.set("source", JsonValue("backend_sqlite"));
  co_return http::json_reply(reply);
}

namespace {

// The query's workspace id, trimmed; absent or blank: the refusal.
corvanti::Result<std::string, http::Response> query_workspace(const wire_types::RagQuery& query) {
  std::string id = query.workspace_id ? trimmed(*query.workspace_id) : std::string();
  if (id.empty()) {
    return corvanti::err(failure(400, api_error::code::workspace_id_required, "workspace_id is required"));
  }
  return id;
}

}  // namespace

asio::awaitable<http::Response> mtimes(const RagServices& s, http::Request& req, wire_types::RagQuery query) {
  auto id = query_workspace(query);
  if (!id) co_return std::move(id).error();
  if (auto checked = check_workspace(s, req.headers, *id); !checked) co_return checked.error().into_response();
  auto job = [&db = s.db, id = *id] { return rag_store::list_path_mtimes(db, id); };
  auto listed = co_await run_store_job(s.state, std::move(job));
  if (!listed) co_return failure(500, api_error::code::rag_mtimes_failed, std::move(listed).error());
  JsonValue entries = JsonValue::array();
  // Each entry's path is moved out while the array is built; afterwards only the list's size is
  // read, and the moves leave that unchanged.
  for (auto& entry : *listed) {
    JsonValue e = JsonValue::object();
    e.set("mtime", JsonValue(entry.mtime));
    e.set("path", JsonValue(std::move(entry.path)));
    entries.push_back(std::move(e));
  }
  JsonValue reply = JsonValue::object();
  reply.set("count", JsonValue(listed->size()));
  reply.set("mtimes", std::move(entries));
  reply.set("ok", JsonValue(true));
  co_return http::json_reply(reply);
}

asio::awaitable<http::Response> mtime(const RagServices& s, http::Request& req, wire_types::RagQuery query) {
  auto id = query_workspace(query);
  if (!id) co_return std::move(id).error();
  // Here the path is checked before the workspace check, unlike chunks, so a blank path is refused
  // whatever the header says.
  std::string path = query.path ? trimmed(*query.path) : std::string();
  if (path.empty()) co_return failure(400, api_error::code::path_required, "path is required");
  if (auto checked = check_workspace(s, req.headers, *id); !checked) co_return checked.error().into_response();
  // The trimmed path is copied into the job and kept for the reply, which echoes it back.
  auto job = [&db = s.db, id = *id, path] { return rag_store::path_max_mtime(db, id, path); };
  auto found = co_await run_store_job(s.state, std::move(job));
  if (!found) co_return failure(500, api_error::code::rag_mtime_failed, std::move(found).error());
  JsonValue reply = JsonValue::object();
  // When the store finds no mtime for the path, the reply carries null rather than an error.
  reply.set("mtime", found.value() ? JsonValue(*found.value()) : JsonValue(nullptr));
  reply.set("ok", JsonValue(true));
  reply.set("path", JsonValue(std::move(path)));
  co_return http::json_reply(reply);
}

}  // namespace routes::rag
