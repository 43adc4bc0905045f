/*
 * The conversation-history routes of one project: listing, creating, choosing the active
 * conversation, renaming, deleting, wiping, exporting, and retiring old conversations by age.
 * Every handler first passes `require_project_in_workspace` with the request headers. The
 * destructive ones (delete, wipe-all, auto-delete) check mutation confirmation before that. Text
 * fields are then checked against byte caps, and only after that does the store call run on the
 * blocking pool. `call_store` turns a failed call into an optional WARN line and a 500 reply, and
 * the two retention routes share `retire`, driven by a `Retirement` constant. `router` binds each
 * handler to the services and to its query or JSON-body decoder.
 */
#include "routes/conversations.hpp"

#include <chrono>
#include <type_traits>
#include <utility>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "history/export.hpp"
#include "history/retention.hpp"
#include "history/store.hpp"
#include "http/json_body.hpp"
#include "routes/history.hpp"
#include "routes/store_failure.hpp"
#include "routes/view.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::conversations {

namespace {

using api_error::ApiError;
using routes::store_failure;
using text::loggable;

// Created on the first call and shared afterwards; the function-local static is initialised once
// even when several threads arrive together.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("routes::conversations");
  return logger;
}

// Byte caps that `check_text_field` applies before the store is touched; a longer conv_id or title
// is refused by that check and never reaches the database.
constexpr std::size_t kMaxConvIdBytes = 256;
constexpr std::size_t kMaxTitleBytes = 10000;

// The reply of mutations with nothing to return: 200 with the plain body "ok".
http::Response ok_text() { return http::Response::text(200, "ok"); }

// How a failed store call is answered: the route's code and message prefix (a 500 reply), and the
// prefix of its WARN line (empty: no line).
struct FailedCall {
  // The api_error code carried by the 500 reply.
  std::string_view code;
  // Put in front of the store's error text in the reply message.
  std::string_view prefix;
  // Put in front of the error in the WARN line. An empty view, as `create` passes, means failures
  // answer 500 without logging.
  std::string_view warn;
};

// Runs a store call on the blocking pool; a failure becomes the WARN line and the 500 reply.
template <class F>
asio::awaitable<corvanti::Result<typename std::invoke_result_t<F>::value_type, http::Response>> call_store(
    F task, FailedCall failure) {
  // The task runs on the blocking pool and returns a store outcome. Its value_type becomes the
  // success side, so a task returning `Outcome<std::string>` gives `Result<std::string,
  // http::Response>`.
  auto result = co_await runtime::run_blocking(std::move(task));
  if (!result) {
    // The error passes through `loggable` before it is written.
    if (!failure.warn.empty()) log()->warn("{}{}", failure.warn, loggable(result.error()));
    // `store_failure` builds the 500 reply from the code, the prefix and the store error.
    co_return corvanti::err(store_failure({500, failure.code, failure.prefix}, result.error()));
  }
  co_return std::move(result).value();
}

// The two retention routes differ only in their operation and texts.
struct Retirement {
  // Also builds the failure prefix and WARN prefix in `retire`, e.g. "Failed to auto-archive: ".
  std::string_view name;       // in the log lines and the failure message
  // Message of the `invalid_days` refusal.
  std::string_view zero_days;  // the refusal of days = 0
  // Key of the single member of the success body.
  std::string_view count_key;  // the member of the reply
  // api_error code of the 500 reply when the store call fails.
  std::string_view code;
  ::history::Outcome<std::uint64_t> (*run)(::history::HistoryPool&, std::string_view, std::uint32_t);
};

// Archiving: a days value of 0 is refused because every conversation would qualify at once.
constexpr Retirement kArchive{"auto-archive", "days must be >= 1 (days=0 would archive everything immediately)",
                              "archived", api_error::code::conversations_auto_archive_failed,
                              &::history::auto_archive_older_than};
// Deleting permanently; `auto_delete` also demands mutation confirmation before reaching `retire`.
constexpr Retirement kDelete{"auto-delete",
                             "days must be >= 1 (days=0 would permanently delete everything immediately)", "deleted",
                             api_error::code::conversations_auto_delete_failed, &::history::auto_delete_older_than};

// Order of checks: the workspace guard first, so a project outside the workspaces is refused even
// when days is also 0. Then the days check, and only then the store.
asio::awaitable<http::Response> retire(ConversationServices services, const Retirement& r, const http::Headers& headers,
                                       std::string project, std::uint32_t days) {
  if (auto guard = co_await require_project_in_workspace(services.workspaces, headers, project); !guard) {
    co_return guard.error().into_response();
  }
  // days is unsigned, so 0 is the only value below the minimum of 1.
  if (days == 0) co_return ApiError(api_error::code::invalid_days, std::string(r.zero_days)).into_response();
  log()->info("[conversations] {}: project={} days={}", r.name, loggable(project), days);
  // Built as owned strings because `FailedCall` holds only views. These locals stay alive across
  // the `co_await` below.
  const std::string prefix = "Failed to " + std::string(r.name) + ": ";
  const std::string warn = "[conversations] " + std::string(r.name) + " error: ";
  // The project is moved into the task so the blocking thread owns its copy. `run` is a plain
  // function pointer, copied.
  auto task = [&db = services.db, run = r.run, project = std::move(project), days] { return run(db, project, days); };
  auto count = co_await call_store(std::move(task), FailedCall{r.code, prefix, warn});
  if (!count) co_return std::move(count).error();
  // The body is assembled by hand: archiving 3 conversations gives {"archived":3}, deleting 0
  // gives {"deleted":0}.
  co_return http::Response::text(200, "{\"" + std::string(r.count_key) + "\":" + std::to_string(*count) + "}");
}

}  // namespace

asio::awaitable<http::Response> list(ConversationServices services, http::Request& req, wire_types::ProjectQuery query) {
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, query.project); !guard) {
    co_return guard.error().into_response();
  }
  log()->debug("[conversations] list: project={}", loggable(query.project));
  // Both store reads run in the same blocking task, so the list and the active id come from one
  // trip to the pool.
  auto task = [&db = services.db, project = query.project]() -> ::history::Outcome<ConversationListResponse> {
    auto listed = ::history::list_conversations(db, project);
    if (!listed) return corvanti::err(std::move(listed).error());
    ConversationListResponse reply;
    reply.conversations = std::move(listed).value();
    // A failed lookup counts as no active conversation.
    if (auto active = ::history::get_active_conversation(db, project)) reply.active = std::move(active).value();
    return reply;
  };
  // Only a failed listing produces the WARN and the 500; the active lookup cannot fail the route.
  auto listed = co_await call_store(
      std::move(task),
      {api_error::code::conversations_list_failed, "Failed to list conversations: ", "[conversations] list error: "});
  if (!listed) co_return std::move(listed).error();
  // `debug_optional` renders the possibly absent active id for the log.
  log()->debug("[conversations] list: got {} conversations, active={}", listed->conversations.size(),
               loggable(text::debug_optional(listed->active)));
  co_return http::json_reply(*listed);
}

asio::awaitable<http::Response> create(ConversationServices services, http::Request& req, wire_types::CreateConvRequest body) {
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, body.project); !guard) {
    co_return guard.error().into_response();
  }
  // A missing title is treated as the empty string and goes through the same length check as a
  // given one.
  const std::string title = body.title.value_or(std::string());
  if (auto c = routes::history::check_text_field("title", title, kMaxTitleBytes); !c) co_return c.error().into_response();
  // The title is captured by copy because `title` is const and cannot be moved from.
  auto task = [&db = services.db, project = std::move(body.project), title] {
    return ::history::create_conversation(db, project, std::string_view(title));
  };
  auto created = co_await call_store(
      std::move(task), {api_error::code::conversation_create_failed, "Failed to create conversation: ", {}});
  if (!created) co_return std::move(created).error();
  // Logged at INFO with the id the store assigned, unlike the DEBUG lines of the other
  // non-destructive routes.
  log()->info("Created conversation: {} ({})", loggable(created->id), loggable(created->title));
  co_return http::json_reply(*created);
}

asio::awaitable<http::Response> set_active(ConversationServices services, http::Request& req, wire_types::SetActiveConvRequest body) {
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, body.project); !guard) {
    co_return guard.error().into_response();
  }
  if (auto c = routes::history::check_text_field("conv_id", body.conv_id, kMaxConvIdBytes); !c) {
    co_return c.error().into_response();
  }
  log()->debug("[conversations] set_active: project={} conv_id={}", loggable(body.project), loggable(body.conv_id));
  // The body is moved into the task only after the log line above has read it.
  auto task = [&db = services.db, body = std::move(body)] {
    return ::history::set_active_conversation(db, body.project, body.conv_id);
  };
  auto done = co_await call_store(std::move(task),
                                  {api_error::code::conversation_set_active_failed,
                                   "Failed to set active conversation: ", "[conversations] set_active error: "});
  if (!done) co_return std::move(done).error();
  co_return ok_text();
}

asio::awaitable<http::Response> rename(ConversationServices services, http::Request& req, wire_types::RenameConvRequest body) {
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, body.project); !guard) {
    co_return guard.error().into_response();
  }
  if (auto c = routes::history::check_text_field("conv_id", body.conv_id, kMaxConvIdBytes); !c) {
    co_return c.error().into_response();
  }
  if (auto c = routes::history::check_text_field("title", body.title, kMaxTitleBytes); !c) co_return c.error().into_response();
  log()->debug("[conversations] rename: project={} conv_id={} title={}", loggable(body.project), loggable(body.conv_id),
               loggable(body.title));
  auto task = [&db = services.db, body = std::move(body)] {
    return ::history::rename_conversation(db, body.project, body.conv_id, body.title);
  };
  auto done =
      co_await call_store(std::move(task), {api_error::code::conversation_rename_failed,
                                            "Failed to rename conversation: ", "[conversations] rename error: "});
  if (!done) co_return std::move(done).error();
  co_return ok_text();
}

asio::awaitable<http::Response> delete_(ConversationServices services, http::Request& req, wire_types::DeleteConvRequest body) {
  // Mutation confirmation is checked before the workspace guard, so an unconfirmed request is
  // refused without touching the workspaces.
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, body.project); !guard) {
    co_return guard.error().into_response();
  }
  if (auto c = routes::history::check_text_field("conv_id", body.conv_id, kMaxConvIdBytes); !c) {
    co_return c.error().into_response();
  }
  log()->debug("[conversations] delete: project={} conv_id={}", loggable(body.project), loggable(body.conv_id));
  // A copy kept for the success log, because `body` is moved into the task.
  const std::string conv_id = body.conv_id;
  auto task = [&db = services.db, body = std::move(body)] {
    // Timing is taken inside the blocking task, so the milliseconds cover the store call only, not
    // the wait for a pool thread.
    const auto started = std::chrono::steady_clock::now();
    auto done = ::history::delete_conversation(db, body.project, body.conv_id);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    return std::make_pair(std::move(done), ms.count());
  };
  // Runs without `call_store` because both the WARN line and the success line carry the elapsed
  // time.
  auto [done, ms] = co_await runtime::run_blocking(std::move(task));
  if (!done) {
    log()->warn("[conversations] delete error: {} ({}ms)", loggable(done.error()), ms);
    co_return store_failure({500, api_error::code::conversation_delete_failed, "Failed to delete conversation: "},
                            done.error());
  }
  log()->info("[conversations] delete: success conv_id={} ({}ms)", loggable(conv_id), ms);
  co_return ok_text();
}

asio::awaitable<http::Response> wipe_all(ConversationServices services, http::Request& req, wire_types::ConvQuery body) {
  // Wiping all conversations of a project needs the same confirmation as deleting one.
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, body.project); !guard) {
    co_return guard.error().into_response();
  }
  log()->info("[conversations] wipe-all: project={}", loggable(body.project));
  auto task = [&db = services.db, body = std::move(body)] { return ::history::wipe_all(db, body.project); };
  auto done =
      co_await call_store(std::move(task), {api_error::code::conversations_wipe_failed,
                                            "Failed to wipe all conversations: ", "[conversations] wipe-all error: "});
  if (!done) co_return std::move(done).error();
  log()->info("[conversations] wipe-all: success");
  co_return ok_text();
}

asio::awaitable<http::Response> export_all(ConversationServices services, http::Request& req, wire_types::ProjectQuery query) {
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, query.project); !guard) {
    co_return guard.error().into_response();
  }
  log()->info("[conversations] export-all: project={}", loggable(query.project));
  auto task = [&db = services.db, project = std::move(query.project)] { return ::history::export_all(db, project); };
  auto document =
      co_await call_store(std::move(task), {api_error::code::conversations_export_failed,
                                            "Failed to export conversations: ", "[conversations] export-all error: "});
  if (!document) co_return std::move(document).error();
  // The exported document is answered as it came from the store, with status 200.
  co_return http::Response::text(200, std::move(document).value());
}

asio::awaitable<http::Response> export_(ConversationServices services, http::Request& req, wire_types::ExportQuery query) {
  if (auto guard = co_await require_project_in_workspace(services.workspaces, req.headers, query.project); !guard) {
    co_return guard.error().into_response();
  }
  if (auto c = routes::history::check_text_field("conv_id", query.conv_id, kMaxConvIdBytes); !c) {
    co_return c.error().into_response();
  }
  // An absent format means "json"; any other value is passed to the store unchanged, and a store
  // failure becomes the 500 below.
  std::string format = query.format.value_or("json");
  log()->info("[conversations] export: project={} conv_id={} format={}", loggable(query.project), loggable(query.conv_id),
              loggable(format));
  auto task = [&db = services.db, query = std::move(query), format = std::move(format)] {
    return ::history::export_conversation(db, query.project, query.conv_id, format);
  };
  auto document =
      co_await call_store(std::move(task), {api_error::code::conversation_export_failed,
                                            "Failed to export conversation: ", "[conversations] export error: "});
  if (!document) co_return std::move(document).error();
  co_return http::Response::text(200, std::move(document).value());
}

asio::awaitable<http::Response> auto_archive(ConversationServices services, http::Request& req, wire_types::AutoArchiveRequest body) {
  // Archiving needs no mutation confirmation, only the workspace guard inside `retire`.
  co_return co_await retire(services, kArchive, req.headers, std::move(body.project), body.days);
}

asio::awaitable<http::Response> auto_delete(ConversationServices services, http::Request& req, wire_types::AutoDeleteRequest body) {
  // Deleting by age is destructive, so confirmation comes first, as in `delete_` and `wipe_all`.
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  co_return co_await retire(services, kDelete, req.headers, std::move(body.project), body.days);
}

http::Router router(ConversationServices services) {
  using namespace wire_types;
  // `bind` pairs each handler with the shared services, leaving the decoders to supply the request
  // and its decoded body or query.
  auto bind = routes::bind_view(services);
  http::Router group;
  group.get("/conversations", http::with_query<ProjectQuery>(bind(list)));
  group.post("/conversations", http::with_json_body<CreateConvRequest>(bind(create)));
  group.post("/conversations/active", http::with_json_body<SetActiveConvRequest>(bind(set_active)));
  group.post("/conversations/delete", http::with_json_body<DeleteConvRequest>(bind(delete_)));
  group.post("/conversations/rename", http::with_json_body<RenameConvRequest>(bind(rename)));
  group.post("/conversations/wipe-all", http::with_json_body<ConvQuery>(bind(wipe_all)));
  group.get("/conversations/export-all", http::with_query<ProjectQuery>(bind(export_all)));
  group.get("/conversations/export", http::with_query<ExportQuery>(bind(export_)));
  group.post("/conversations/auto-archive", http::with_json_body<AutoArchiveRequest>(bind(auto_archive)));
  group.post("/conversations/auto-delete", http::with_json_body<AutoDeleteRequest>(bind(auto_delete)));
  group.post("/conversations/backup", http::with_json_body<BackupBody>(bind(backup)));
  // Restore decodes its parameters from the query rather than a JSON body and accepts bodies up to
  // `http::kRestoreBodyLimit`.
  group.post("/conversations/restore", http::with_query<RestoreQuery>(bind(restore)), http::kRestoreBodyLimit);
  return group;
}

}  // namespace routes::conversations
