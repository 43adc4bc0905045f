#pragma once
// The conversations routes: the twelve routes under /conversations through which the editor's
// conversation list works (list and create, set active, rename, delete, wipe, export, retention by
// age, backup and restore of a workspace). Every handler that names a project runs the project guard
// first (after the mutate guard where the route destroys data); the store runs on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "history/backup.hpp"
#include "history/database.hpp"
#include "http/router.hpp"
#include "routes/history.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/history.hpp"
#include "wire_types/queries.hpp"
#include "wire_types/workspaces.hpp"

namespace routes::conversations {

namespace asio = boost::asio;

// The reply of GET /conversations: the unarchived conversations, then the active one (or null).
struct ConversationListResponse {
  std::vector<::history::ConversationSummary> conversations;
  std::optional<std::string> active;
};

inline constexpr auto wire_record(wire_types::For<ConversationListResponse>) {
  using namespace wire_types::decl;
  using R = ConversationListResponse;
  return record<R>("ConversationListResponse", required("conversations", &R::conversations),
                   optional("active", &R::active));
}

// What the conversation handlers use: the history routes' view (the history database and the
// registered workspaces).
using ConversationServices = routes::history::HistoryServices;

// The project guard of the conversation routes (the same check as the history routes').
using routes::history::require_project_in_workspace;

asio::awaitable<http::Response> list(ConversationServices services, http::Request& req, wire_types::ProjectQuery query);
asio::awaitable<http::Response> create(ConversationServices services, http::Request& req, wire_types::CreateConvRequest body);
asio::awaitable<http::Response> set_active(ConversationServices services, http::Request& req, wire_types::SetActiveConvRequest body);
asio::awaitable<http::Response> rename(ConversationServices services, http::Request& req, wire_types::RenameConvRequest body);
asio::awaitable<http::Response> delete_(ConversationServices services, http::Request& req, wire_types::DeleteConvRequest body);
asio::awaitable<http::Response> wipe_all(ConversationServices services, http::Request& req, wire_types::ConvQuery body);
asio::awaitable<http::Response> export_all(ConversationServices services, http::Request& req, wire_types::ProjectQuery query);
asio::awaitable<http::Response> export_(ConversationServices services, http::Request& req, wire_types::ExportQuery query);
asio::awaitable<http::Response> auto_archive(ConversationServices services, http::Request& req, wire_types::AutoArchiveRequest body);
asio::awaitable<http::Response> auto_delete(ConversationServices services, http::Request& req, wire_types::AutoDeleteRequest body);
asio::awaitable<http::Response> backup(ConversationServices services, http::Request& req, wire_types::BackupBody body);
// The body is the raw backup file (up to 64 MiB, the route's own limit).
asio::awaitable<http::Response> restore(ConversationServices services, http::Request& req, wire_types::RestoreQuery query);

// 500 "conversations_restore_write_failed" "Failed to stage backup: {}".
api_error::ApiError stage_error(const std::string& failure);
// The counts, or (removing the staged file and logging the WARN line) 400
// "conversations_restore_failed" with the store's text.
corvanti::Result<::history::BackupCounts, api_error::ApiError> restore_result(
    ::history::Outcome<::history::BackupCounts> outcome, const std::filesystem::path& staged);

// The twelve routes, the restore route with its 64 MiB body limit.
http::Router router(ConversationServices services);

}  // namespace routes::conversations
