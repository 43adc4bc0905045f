// POST /rag/backup and POST /rag/restore: a workspace's part of rag.db as a standalone SQLite file.
// Each call stages its file in a private folder of the temporary directory (mode 0700, the file 0600,
// created without following a link), inside its store job, and removes the file, its -wal/-shm/
// -journal siblings and the folder before the job gives its permit back. A job runs to its end even
// when the client leaves meanwhile; its failure is logged all the same, but nothing is answered, and
// a restore made so leaves the query cache as it was.

#include <filesystem>
#include <string>
#include <utility>

#include "common/logging.hpp"
#include "common/staging.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "rag/rag_store_backup.hpp"
#include "http/json_body.hpp"
#include "routes/client_gone.hpp"
#include "routes/rag.hpp"
#include "routes/rag_frame.hpp"
#include "routes/sqlite_upload.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::rag {

namespace {

namespace fs = std::filesystem;
using sqlite_upload::chosen_workspace;
using wire_types::JsonValue;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("routes::rag");
  return logger;
}

fs::path staged_name(const staging::PrivateDir& dir, std::string_view kind) {
  return dir.path() / ("corvanti-rag-" + std::string(kind) + "-" + uuid::hyphenated(uuid::random_v4()) + ".db");
}

}  // namespace

asio::awaitable<http::Response> backup(const RagServices& s, http::Request& req, wire_types::BackupBody body) {
  const auto id = chosen_workspace(body.workspace_id, req.headers);
  if (!id) co_return failure(400, api_error::code::workspace_id_required, "workspace_id is required for backup");
  if (auto checked = check_workspace(s, req.headers, *id); !checked) co_return checked.error().into_response();

  auto job = [&db = s.db, id = *id]() -> rag_store::Outcome<std::string> {
    auto dir = staging::PrivateDir::create();
    if (!dir) return corvanti::err(std::move(dir).error());
    const fs::path staged = staged_name(*dir, "backup");
    // The store closes its connection to the file before it returns, so the file is whole.
    auto done = rag_store::backup_workspace(db, id, staged);
    auto bytes = done ? staging::read_whole_file(staged) : corvanti::Result<std::string, std::string>(corvanti::err(done.error()));
    staging::remove_database_files(staged);
    return bytes;
  };
  auto file = co_await run_store_job(s.state, std::move(job));
  // The job's outcome, also for a client that has left.
  if (!file) log()->warn("[rag] workspace backup error: {}", text::loggable(file.error()));
  co_await end_if_client_gone();
  if (!file) co_return failure(500, api_error::code::rag_backup_failed, std::move(file).error());
  if (!http::is_visible_ascii(*id)) {
    co_return failure(500, api_error::code::rag_backup_response, "failed to parse header value");
  }
  http::Response reply = http::Response::with_body(200, "application/x-sqlite3", std::move(file).value());
  reply.headers.add("content-disposition", "attachment; filename=\"rag-" + *id + ".db\"");
  reply.headers.add("x-corvanti-backup-scope", "workspace");
  reply.headers.add("x-corvanti-workspace", *id);
  co_return reply;
}

asio::awaitable<http::Response> restore(const RagServices& s, http::Request& req, wire_types::RagQuery query) {
  auto body = co_await sqlite_upload::read_upload(req);
  if (!body) co_return std::move(body).error();
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  const auto id = chosen_workspace(query.workspace_id, req.headers);
  if (!id) co_return failure(400, api_error::code::workspace_id_required, "workspace_id is required for restore");
  if (auto checked = check_workspace(s, req.headers, *id); !checked) co_return checked.error().into_response();
  if (auto refused = sqlite_upload::refusal(body.value())) co_return refused->into_response();

  auto job = [&db = s.db, id = *id, bytes = std::move(body).value()]() mutable
      -> rag_store::Outcome<rag_store::WorkspaceRestoreCounts> {
    auto dir = staging::PrivateDir::create();
    if (!dir) return corvanti::err(std::move(dir).error());
    const fs::path staged = staged_name(*dir, "restore");
    auto written = staging::write_new_file(staged, bytes);
    std::string().swap(bytes);  // the upload is on disk now
    if (!written) return corvanti::err(std::move(written).error());
    auto restored = rag_store::restore_workspace(db, id, staged);
    staging::remove_database_files(staged);
    return restored;
  };
  auto restored = co_await run_store_job(s.state, std::move(job));
  // The job's outcome, also for a client that has left.
  if (!restored) log()->warn("[rag] workspace restore error: {}", text::loggable(restored.error()));
  co_await end_if_client_gone();
  if (!restored) co_return failure(400, api_error::code::rag_restore_failed, std::move(restored).error());
  s.state.invalidate_query_cache();
  JsonValue reply = JsonValue::object();
  reply.set("chunks", JsonValue(restored->chunks));
  reply.set("graphs", JsonValue(restored->graphs));
  reply.set("identity", JsonValue(restored->identity));
  reply.set("memory", JsonValue(restored->memory));
  reply.set("ok", JsonValue(true));
  reply.set("scope", JsonValue("workspace"));
  reply.set("workspace_id", JsonValue(*id));
  co_return http::json_reply(reply);
}

}  // namespace routes::rag
