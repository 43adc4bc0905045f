#pragma once
// The history routes: GET /history reads the messages of a project's conversation, POST /history
// appends one message, DELETE /history clears a conversation's messages. Also the project guard that
// every history and conversation route runs on the project it is given.
//
// The store runs on the blocking pool; its failures are answered 500 with the route's code and
// message and logged at WARN with the same text.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "history/database.hpp"
#include "http/router.hpp"
#include "server_core/api_error.hpp"
#include "server_core/workspace_registry.hpp"
#include "wire_types/history.hpp"
#include "wire_types/queries.hpp"

namespace routes::history {

namespace asio = boost::asio;

// The reply of GET /history: the messages, then the project's active conversation (or null).
struct HistoryResponse {
  std::vector<::history::ChatMessage> messages;
  std::optional<std::string> conv_id;
};

inline constexpr auto wire_record(wire_types::For<HistoryResponse>) {
  using namespace wire_types::decl;
  using R = HistoryResponse;
  return record<R>("HistoryResponse", required("messages", &R::messages), optional("conv_id", &R::conv_id));
}

// What the history and conversation handlers use: the history database and the registered
// workspaces (for the project guard).
struct HistoryServices {
  ::history::HistoryPool& db;
  const workspace_registry::WorkspaceRegistry& workspaces;
};

// The project guard: the project must be a valid absolute path (path_validation::validate_path), the
// x-corvanti-workspace header must name a workspace, and the project must lie inside that workspace's
// roots. Refusals are 400 "validation_failed" with the check's message, the path check first. Only
// checks: the project text goes on unchanged.
asio::awaitable<corvanti::Status<api_error::ApiError>> require_project_in_workspace(
    const workspace_registry::WorkspaceRegistry& workspaces, const http::Headers& headers, std::string project);

// The field check of a text: 400 "validation_failed" with path_validation::validate_text_field's message.
corvanti::Status<api_error::ApiError> check_text_field(std::string_view field, std::string_view value, std::size_t max_bytes);

asio::awaitable<http::Response> load_history(HistoryServices services, http::Request& req, wire_types::HistoryQuery query);
asio::awaitable<http::Response> save_history(HistoryServices services, http::Request& req, wire_types::HistoryRequest body);
asio::awaitable<http::Response> clear_history(HistoryServices services, http::Request& req, wire_types::HistoryQuery query);

// GET, POST and DELETE /history.
http::Router router(HistoryServices services);

}  // namespace routes::history
