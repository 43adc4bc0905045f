#include "routes/history.hpp"

#include <algorithm>
#include <utility>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "history/store.hpp"
#include "http/json_body.hpp"
#include "routes/store_failure.hpp"
#include "routes/view.hpp"
#include "path_validation/field_checks.hpp"
#include "path_validation/path_validation.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::history {

namespace {

using api_error::ApiError;
using routes::StoreFailure;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("routes::history");
  return logger;
}

constexpr std::size_t kMaxContentBytes = 1000000;
constexpr std::size_t kMaxConvIdBytes = 256;
constexpr std::string_view kAllowedRoles[] = {"user", "assistant", "system"};

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The 500 replies of store failures; each is also the text of the WARN line.
constexpr StoreFailure kLoadFailed{500, api_error::code::history_load_failed, "Failed to load history: "};
constexpr StoreFailure kSaveFailed{500, api_error::code::history_save_failed, "Failed to save history: "};
constexpr StoreFailure kClearFailed{500, api_error::code::history_clear_failed, "Failed to clear history: "};

std::string role_message(std::string_view role) {
  std::string allowed = "[";
  for (std::size_t i = 0; i < std::size(kAllowedRoles); ++i) {
    if (i) allowed += ", ";
    allowed += text::debug_quoted(kAllowedRoles[i]);
  }
  allowed += "]";
  return "role must be one of " + allowed + ", got " + text::debug_quoted(role);
}

}  // namespace

asio::awaitable<corvanti::Status<ApiError>> require_project_in_workspace(const workspace_registry::WorkspaceRegistry& workspaces,
                                                                         const http::Headers& headers, std::string project) {
  if (auto valid = path_validation::validate_path(project); !valid) {
    co_return corvanti::err(ApiError(api_error::code::validation_failed, std::move(valid).error()));
  }
  auto workspace = workspace_registry::required_workspace_header(headers);
  if (!workspace) co_return corvanti::err(std::move(workspace).error());
  // The containment test resolves the path on disk.
  auto check = [&workspaces, id = std::move(*workspace), project = std::move(project)] {
    return workspaces.check_path_in_workspace(std::string_view(id), project);
  };
  auto inside = co_await runtime::run_blocking(std::move(check));
  if (!inside) co_return corvanti::err(ApiError(api_error::code::validation_failed, std::move(inside).error()));
  co_return corvanti::ok_unit;
}

corvanti::Status<ApiError> check_text_field(std::string_view field, std::string_view value, std::size_t max_bytes) {
  if (auto checked = path_validation::validate_text_field(field, value, max_bytes); !checked) {
    return corvanti::err(ApiError(api_error::code::validation_failed, std::move(checked).error()));
  }
  return corvanti::ok_unit;
}

namespace {

// About the size of the reply's text: a long conversation's reply is written into one allocation
// instead of a text that doubles (and is copied) a dozen times on its way to tens of megabytes.
std::size_t reply_size_estimate(const HistoryResponse& reply) {
  // {"role":"","content":"","timestamp":""}, plus the comma.
  constexpr std::size_t kPerMessage = 40;
  std::size_t bytes = 64 + (reply.conv_id ? reply.conv_id->size() : 0);
  for (const auto& m : reply.messages) bytes += kPerMessage + m.role.size() + m.content.size() + m.timestamp.size();
  return bytes;
}

}  // namespace

asio::awaitable<http::Response> load_history(HistoryServices services, http::Request& req, wire_types::HistoryQuery query) {
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, query.project); !guard) {
    co_return guard.error().into_response();
  }
  if (query.conv_id) {
    if (auto c = check_text_field("conv_id", *query.conv_id, kMaxConvIdBytes); !c) co_return c.error().into_response();
  }
  auto task = [&db = services.db, project = std::move(query.project),
               conv_id = std::move(query.conv_id)]() -> ::history::Outcome<HistoryResponse> {
    auto messages = ::history::load_messages(db, project, view(conv_id));
    if (!messages) return corvanti::err(std::move(messages).error());
    HistoryResponse reply;
    reply.messages = std::move(messages).value();
    // A failed lookup counts as no active conversation.
    if (auto active = ::history::get_active_conversation(db, project)) reply.conv_id = std::move(active).value();
    return reply;
  };
  auto loaded = co_await runtime::run_blocking(std::move(task));
  if (!loaded) co_return store_failure(kLoadFailed, loaded.error(), log().get());
  co_return http::json_reply_reserving(*loaded, reply_size_estimate(*loaded));
}

asio::awaitable<http::Response> save_history(HistoryServices services, http::Request& req, wire_types::HistoryRequest body) {
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, body.project); !guard) {
    co_return guard.error().into_response();
  }
  if (auto c = check_text_field("content", body.content, kMaxContentBytes); !c) co_return c.error().into_response();
  if (std::find(std::begin(kAllowedRoles), std::end(kAllowedRoles), body.role) == std::end(kAllowedRoles)) {
    co_return ApiError(api_error::code::invalid_role, role_message(body.role)).into_response();
  }
  if (body.conv_id) {
    if (auto c = check_text_field("conv_id", *body.conv_id, kMaxConvIdBytes); !c) co_return c.error().into_response();
  }
  auto task = [&db = services.db, body = std::move(body)] {
    return ::history::append_message(db, body.project, body.role, body.content, view(body.conv_id));
  };
  auto saved = co_await runtime::run_blocking(std::move(task));
  if (!saved) co_return store_failure(kSaveFailed, saved.error(), log().get());
  co_return http::Response::text(200, "ok");
}

asio::awaitable<http::Response> clear_history(HistoryServices services, http::Request& req, wire_types::HistoryQuery query) {
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, query.project); !guard) {
    co_return guard.error().into_response();
  }
  if (query.conv_id) {
    if (auto c = check_text_field("conv_id", *query.conv_id, kMaxConvIdBytes); !c) co_return c.error().into_response();
  }
  auto task = [&db = services.db, query = std::move(query)] {
    return ::history::clear_messages(db, query.project, view(query.conv_id));
  };
  auto cleared = co_await runtime::run_blocking(std::move(task));
  if (!cleared) co_return store_failure(kClearFailed, cleared.error(), log().get());
  co_return http::Response::text(200, "ok");
}

http::Router router(HistoryServices services) {
  auto bind = routes::bind_view(services);
  http::Router group;
  group.get("/history", http::with_query<wire_types::HistoryQuery>(bind(load_history)));
  group.post("/history", http::with_json_body<wire_types::HistoryRequest>(bind(save_history)));
  group.del("/history", http::with_query<wire_types::HistoryQuery>(bind(clear_history)));
  return group;
}

}  // namespace routes::history
