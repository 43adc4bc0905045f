// The router of the retrieval routes and the retired POST /rag/upsert.

#include "routes/rag.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/json_body.hpp"
#include "routes/rag_frame.hpp"
#include "server_core/api_error.hpp"

namespace routes::rag {

asio::awaitable<http::Response> upsert(wire_types::JsonValue) {
  co_return failure(410, api_error::code::rag_upsert_retired,
                    "External /rag/upsert is retired. Indexing is backend-owned via POST /rag/index/start.");
}

void cancel_workspace_index_job(rag_indexer::IndexJobRegistry& jobs, std::string_view workspace_id) {
  jobs.cancel(workspace_id);
}

namespace {

// A handler of the group bound to the shared services: f(services, request, decoded value).
template <class T, class F>
auto bound(std::shared_ptr<const RagServices> s, F f) {
  return [s = std::move(s), f](http::Request& req, T value) { return f(*s, req, std::move(value)); };
}

}  // namespace

http::Router router(RagServices services) {
  using namespace wire_types;
  auto s = std::make_shared<const RagServices>(std::move(services));
  http::Router group;
  group.post("/rag/search", http::with_json_body<SearchRequest>(bound<SearchRequest>(s, search)));
  group.post("/rag/upsert", http::with_json_body<JsonValue>(upsert));
  group.post("/rag/delete", http::with_json_body<DeleteRequest>(bound<DeleteRequest>(s, delete_)));
  group.post("/rag/rename", http::with_json_body<RenameRequest>(bound<RenameRequest>(s, rename)));
  group.post("/rag/chunks", http::with_json_body<ChunksRequest>(bound<ChunksRequest>(s, chunks)));
  group.post("/rag/index/start", http::with_json_body<IndexStartRequest>(bound<IndexStartRequest>(s, index_start)));
  group.get("/rag/index/status", http::with_query<RagQuery>(bound<RagQuery>(s, index_status)));
  group.get("/rag/index/events", http::with_query<RagQuery>(bound<RagQuery>(s, index_events)));
  group.get("/rag/mtimes", http::with_query<RagQuery>(bound<RagQuery>(s, mtimes)));
  group.get("/rag/mtime", http::with_query<RagQuery>(bound<RagQuery>(s, mtime)));
  group.post("/rag/index/cancel", http::with_json_body<IndexCancelRequest>(bound<IndexCancelRequest>(s, index_cancel)));
  group.post("/rag/reset", http::with_json_body<WorkspaceBody>(bound<WorkspaceBody>(s, reset)));
  group.post("/rag/backup", http::with_json_body<BackupBody>(bound<BackupBody>(s, backup)));
  // The query is decoded before the handler runs; the handler reads the raw body itself.
  group.post("/rag/restore", http::with_query<RagQuery>(bound<RagQuery>(s, restore)), http::kRestoreBodyLimit);
  // The GET routes answer HEAD too: the server sends the head of their reply without its body.
  std::vector<std::pair<std::string, http::Handler>> heads;
  for (const http::Route& r : group.routes()) {
    if (r.method == "GET") heads.emplace_back(r.path, r.handler);
  }
  for (auto& [path, handler] : heads) group.route("HEAD", std::move(path), std::move(handler));
  return group;
}

}  // namespace routes::rag
