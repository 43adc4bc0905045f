// POST /conversations/backup and POST /conversations/restore: a workspace's conversations as a
// standalone SQLite file, staged in a private folder of the temporary directory for the length of the
// request.

#include <utility>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/staging.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "http/json_body.hpp"
#include "routes/conversations.hpp"
#include "routes/sqlite_upload.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"
#include "server_core/workspace_registry.hpp"

namespace routes::conversations {

namespace {

namespace fs = std::filesystem;
using api_error::ApiError;
using text::loggable;
using wire_types::JsonObject;
using wire_types::JsonValue;

// Function-local static, so the "routes::conversations" logger is fetched once on first use and
// then shared by the handlers and by the tasks they run on the blocking pool.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("routes::conversations");
  return logger;
}

using sqlite_upload::chosen_workspace;

// Registered, named by the header too, and its roots: or the 400 "validation_failed" refusal.
corvanti::Result<std::vector<std::string>, ApiError> workspace_roots(const workspace_registry::WorkspaceRegistry& workspaces,
                                                                     const http::Headers& headers, const std::string& id) {
  // The workspace header is checked before the roots are looked up, so a request whose header does
  // not agree with the id is refused with the registry's own error.
  if (auto checked = workspace_registry::check_workspace_header(workspaces, headers, id); !checked) {
    return corvanti::err(std::move(checked).error());
  }
  auto roots = workspaces.roots_of(id);
  // A failed roots lookup becomes 400 "validation_failed" carrying the registry's text unchanged.
  if (!roots) return corvanti::err(ApiError(api_error::code::validation_failed, std::move(roots).error()));
  return std::move(roots).value();
}

// A random v4 UUID keeps concurrent backups and restores from sharing a file name; `kind` tells
// the two apart, e.g. "corvanti-conv-backup-<uuid>.db".
fs::path staged_name(const staging::PrivateDir& dir, std::string_view kind) {
  return dir.path() / ("corvanti-conv-" + std::string(kind) + "-" + uuid::hyphenated(uuid::random_v4()) + ".db");
}

// Carries the blocking task's result back to the coroutine: the counts for the log line, the
// file's bytes for the reply body.
struct BackupFile {
  ::history::BackupCounts counts;
  std::string bytes;
};

}  // namespace

// Used by restore both when the private folder cannot be created and when the upload cannot be
// written.
ApiError stage_error(const std::string& failure) {
  return ApiError{api_error::code::conversations_restore_write_failed, "Failed to stage backup: " + failure,
                  std::nullopt};
}

corvanti::Result<::history::BackupCounts, ApiError> restore_result(::history::Outcome<::history::BackupCounts> outcome,
                                                                    const fs::path& staged) {
  // On failure the staged files are removed and a WARN line is logged before the store's text is
  // turned into the 400.
  if (outcome) return std::move(outcome).value();
  staging::remove_database_files(staged);
  log()->warn("[conversations] workspace restore error: {}", loggable(outcome.error()));
  return corvanti::err(ApiError(api_error::code::conversations_restore_failed, std::move(outcome).error()));
}

asio::awaitable<http::Response> backup(ConversationServices services, http::Request& req, wire_types::BackupBody body) {
  // The id comes from the body's workspace_id or the request headers, as chosen_workspace decides;
  // with neither, the backup is refused.
  const auto id = chosen_workspace(body.workspace_id, req.headers);
  if (!id) {
    co_return ApiError(api_error::code::workspace_id_required, "workspace_id is required for backup").into_response();
  }
  auto roots = workspace_roots(services.workspaces, req.headers, *id);
  if (!roots) co_return roots.error().into_response();

  // `db` is captured by reference: `services` lives in this coroutine's frame, which stays alive
  // while run_blocking is awaited. The roots are moved into the task.
  auto task = [&db = services.db, roots = std::move(roots).value()]() -> corvanti::Result<BackupFile, ApiError> {
    auto dir = staging::PrivateDir::create();
    if (!dir) {
      log()->warn("[conversations] workspace backup error: {}", loggable(dir.error()));
      return corvanti::err(ApiError{api_error::code::conversations_backup_failed,
                                    "Failed to backup conversations: " + dir.error(), std::nullopt});
    }
    const fs::path staged = staged_name(*dir, "backup");
    // Writes the workspace's conversations into a new SQLite file at `staged`; a failure removes
    // any partly written file before it is reported.
    auto counts = ::history::backup_workspace(db, roots, staged);
    if (!counts) {
      staging::remove_database_files(staged);
      log()->warn("[conversations] workspace backup error: {}", loggable(counts.error()));
      return corvanti::err(ApiError{api_error::code::conversations_backup_failed,
                                    "Failed to backup conversations: " + counts.error(), std::nullopt});
    }
    // The file is read whole into memory and removed right away, whether or not the read worked,
    // so nothing of the backup stays on disk once the bytes are held.
    auto bytes = staging::read_whole_file(staged);
    staging::remove_database_files(staged);
    if (!bytes) {
      return corvanti::err(ApiError{api_error::code::conversations_backup_read_failed,
                                    "Failed to read backup file: " + bytes.error(), std::nullopt});
    }
    return BackupFile{*counts, std::move(bytes).value()};
  };
  // The folder, SQLite and file work run on the blocking pool, off the coroutine's thread.
  auto file = co_await runtime::run_blocking(std::move(task));
  if (!file) co_return file.error().into_response();

  // Logged before the header check below, so a backup refused there still appears in the log.
  log()->info("[conversations] workspace backup ws={} conversations={} messages={} active={} bytes={}", loggable(*id),
              file->counts.conversations, file->counts.messages, file->counts.active, file->bytes.size());
  // The id goes into response headers, so it must be visible ASCII; otherwise the finished backup
  // is dropped and the request refused.
  if (!http::is_visible_ascii(*id)) {
    co_return ApiError{api_error::code::conversations_backup_response, "failed to parse header value", std::nullopt}
        .into_response();
  }
  http::Response reply = http::Response::with_body(200, "application/x-sqlite3", std::move(file->bytes));
  // For id "ws1" the download is named "conversations-ws1.db".
  reply.headers.add("content-disposition", "attachment; filename=\"conversations-" + *id + ".db\"");
  reply.headers.add("x-corvanti-backup-scope", "workspace");
  reply.headers.add("x-corvanti-workspace", *id);
  co_return reply;
}

asio::awaitable<http::Response> restore(ConversationServices services, http::Request& req, wire_types::RestoreQuery query) {
  // The upload is read before anything else; its failure is already a complete response and is
  // returned as it is.
  auto body = co_await sqlite_upload::read_upload(req);
  if (!body) co_return std::move(body).error();
  // Restore destroys data, so the mutation confirmation header is required before the workspace is
  // even looked at.
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  const auto id = chosen_workspace(query.workspace_id, req.headers);
  if (!id) {
    co_return ApiError(api_error::code::workspace_id_required, "workspace_id is required for restore").into_response();
  }
  if (auto checked = workspace_registry::check_workspace_header(services.workspaces, req.headers, *id); !checked) {
    co_return checked.error().into_response();
  }
  // The uploaded bytes are inspected before any roots lookup or disk write; a refusal is answered
  // as returned.
  if (auto refused = sqlite_upload::refusal(body.value())) co_return refused->into_response();
  auto roots = services.workspaces.roots_of(*id);
  if (!roots) co_return ApiError(api_error::code::validation_failed, std::move(roots).error()).into_response();

  // `mutable` so the task can free `bytes` itself once the file is written.
  auto task = [&db = services.db, roots = std::move(roots).value(), bytes = std::move(body).value()]() mutable
      -> corvanti::Result<::history::BackupCounts, ApiError> {
    auto dir = staging::PrivateDir::create();
    if (!dir) return corvanti::err(stage_error(dir.error()));
    const fs::path staged = staged_name(*dir, "restore");
    auto written = staging::write_new_file(staged, bytes);
    // Swapping with an empty string gives back the buffer's memory (clear would keep the
    // capacity), so the upload is not held in memory for the whole restore.
    std::string().swap(bytes);  // the upload is on disk now
    if (!written) return corvanti::err(stage_error(written.error()));
    auto result = restore_result(::history::restore_workspace(db, roots, staged), staged);
    // The staged files are removed after the restore, whatever its outcome.
    staging::remove_database_files(staged);
    return result;
  };
  auto restored = co_await runtime::run_blocking(std::move(task));
  if (!restored) co_return restored.error().into_response();

  // Answers the restored counts with ok true, scope "workspace" and the id.
  JsonObject reply;
  reply.emplace("active", restored->active);
  reply.emplace("conversations", restored->conversations);
  reply.emplace("messages", restored->messages);
  reply.emplace("ok", true);
  reply.emplace("scope", "workspace");
  reply.emplace("workspace_id", *id);
  co_return http::json_reply(JsonValue(std::move(reply)));
}

}  // namespace routes::conversations
