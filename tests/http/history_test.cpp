// The history and conversation routes end to end on a real server: a chat turn, the life of the
// active and archived conversations, one table of refusals with their order rules, and a locked
// database (one retry that succeeds, three that fail).

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/logging.hpp"
#include "http/history_fixture.hpp"
#include "support/rejections.hpp"
#include "support/wait.hpp"

namespace {

using history_e2e::HistoryRoutes;
using test_support::HeaderList;
using test_support::HistoryClient;
using test_support::json_quote;
using test_support::query_escape;
using wire_types::JsonValue;

// One user message and one assistant reply go to a project that has no conversation yet; the first
// save creates the conversation and makes it active.
TEST_F(HistoryRoutes, AChatTurn) {
  // No conversation yet.
  auto empty = api.load(project);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-type"), "application/json");
  // Before any save, conv_id is JSON null rather than an empty string, and messages is an empty
  // array.
  EXPECT_EQ(empty.body, "{\"messages\":[],\"conv_id\":null}");
  EXPECT_EQ(api.list(project).body, "{\"conversations\":[],\"active\":null}");

  for (auto [role, content] : {std::pair{"user", "How do I sort a list?"}, std::pair{"assistant", "Use sorted()."}}) {
    auto saved = api.save(project, role, content);
    EXPECT_EQ(saved.status, 200);
    // Saves answer in plain text, unlike the JSON replies of load and list.
    EXPECT_EQ(saved.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(saved.body, "ok");
  }
  const JsonValue listed = HistoryClient::json(api.list(project));
  const auto& conversations = listed.find("conversations")->as_array();
  ASSERT_EQ(conversations.size(), 1u);
  const std::string id = conversations[0].find("id")->as_string();
  // The title is taken from the content of the first user message.
  EXPECT_EQ(conversations[0].find("title")->as_string(), "How do I sort a list?");
  EXPECT_EQ(listed.find("active")->as_string(), id);

  auto loaded = api.load(project);
  const JsonValue history = HistoryClient::json(loaded);
  const auto& messages = history.find("messages")->as_array();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].find("role")->as_string(), "user");
  EXPECT_EQ(messages[1].find("content")->as_string(), "Use sorted().");
  // Members in their order: role, content, timestamp; then conv_id.
  EXPECT_TRUE(loaded.body.starts_with("{\"messages\":[{\"role\":\"user\",\"content\":\"How do I sort a list?\",\"timestamp\":\""));
  // The message ends with its timestamp string, and conv_id is the same id that list reported as
  // active.
  EXPECT_TRUE(loaded.body.ends_with("\"}],\"conv_id\":" + json_quote(id) + "}"));
  // Another project of the workspace has nothing.
  EXPECT_EQ(api.load(other_project).body, "{\"messages\":[],\"conv_id\":null}");
}

// Takes three conversations of one project through creation, the choice of active conversation
// after a delete, archiving, export, rename, clear and wipe.
TEST_F(HistoryRoutes, ActiveAndArchivedConversations) {
  ASSERT_EQ(api.save(project, "user", "first").status, 200);
  // The first save created a conversation and made it active; its id is read back from the list.
  const std::string first = HistoryClient::json(api.list(project)).find("active")->as_string();
  auto created = api.post("/conversations", "{\"project\":" + json_quote(project) + ",\"title\":\"Second\"}");
  ASSERT_EQ(created.status, 200);
  const std::string second = HistoryClient::json(created).find("id")->as_string();
  // A null title is accepted and replaced by the default title checked on the next lines.
  auto third_reply = api.post("/conversations", "{\"project\":" + json_quote(project) + ",\"title\":null}");
  const std::string third = HistoryClient::json(third_reply).find("id")->as_string();
  EXPECT_EQ(HistoryClient::json(third_reply).find("title")->as_string(), "New conversation");
  // Each created conversation becomes the active one, so the latest one, third, is active now.
  EXPECT_EQ(HistoryClient::json(api.list(project)).find("active")->as_string(), third);

  // GET with another conversation's id: its messages, and still the active id.
  auto by_id = HistoryClient::json(api.load(project, first));
  EXPECT_EQ(by_id.find("messages")->as_array().size(), 1u);
  // In a load reply, conv_id names the active conversation, not the one that was requested.
  EXPECT_EQ(by_id.find("conv_id")->as_string(), third);

  // Deleting the active conversation makes the most recently updated remaining one active.
  ASSERT_EQ(api.save(project, "user", "to first", first).status, 200);  // first is now the latest updated
  // Deleting needs the confirm header. Because third is active, the route must pick another one:
  // first, touched by the save above, is newer than second, which was created before that save.
  auto deleted = api.post("/conversations/delete", "{\"project\":" + json_quote(project) + ",\"conv_id\":" + json_quote(third) + "}",
                          confirm());
  EXPECT_EQ(deleted.body, "ok");
  EXPECT_EQ(HistoryClient::json(api.list(project)).find("active")->as_string(), first);

  // An archived conversation: hidden from the list, yet exported, loadable, appendable, still active.
  exec("UPDATE conversations SET updated = '2000-01-01T00:00:00+00:00' WHERE id = '" + first + "'");
  auto archived = api.post("/conversations/auto-archive", "{\"project\":" + json_quote(project) + ",\"days\":30}");
  EXPECT_EQ(archived.header("content-type"), "text/plain; charset=utf-8");
  // Exactly one conversation, first, was old enough to be archived.
  EXPECT_EQ(archived.body, "{\"archived\":1}");
  const JsonValue after = HistoryClient::json(api.list(project));
  ASSERT_EQ(after.find("conversations")->as_array().size(), 1u);
  EXPECT_EQ(after.find("conversations")->as_array()[0].find("id")->as_string(), second);
  // Archiving hides first from the list but leaves it as the active conversation.
  EXPECT_EQ(after.find("active")->as_string(), first);
  ASSERT_EQ(api.save(project, "assistant", "to archived", first).status, 200);
  // There are three messages: the original, the one saved before the delete and the one just
  // appended.
  EXPECT_EQ(HistoryClient::json(api.load(project, first)).find("messages")->as_array().size(), 3u);
  // Appending to an archived conversation does not bring it back into the list.
  EXPECT_EQ(HistoryClient::json(api.list(project)).find("conversations")->as_array().size(), 1u);
  auto exported = api.get("/conversations/export-all?project=" + query_escape(project));
  // The export-all body is pretty-printed JSON, with a blank after each colon, and it includes the
  // archived conversation.
  EXPECT_NE(exported.body.find("\"id\": " + json_quote(first)), std::string::npos);
  auto one = api.get("/conversations/export?project=" + query_escape(project) + "&conv_id=" + first + "&format=md");
  EXPECT_EQ(one.status, 200);
  // format=md gives an assistant message a level-three heading, and the only assistant message in
  // first is the one appended above.
  EXPECT_NE(one.body.find("### Assistant ("), std::string::npos);

  // Rename, set active, clear and wipe.
  EXPECT_EQ(api.post("/conversations/rename", "{\"project\":" + json_quote(project) + ",\"conv_id\":" + json_quote(second) +
                                                  ",\"title\":\"Renamed\"}")
                .body,
            "ok");
  EXPECT_EQ(api.post("/conversations/active", "{\"project\":" + json_quote(project) + ",\"conv_id\":" + json_quote(second) + "}").body,
            "ok");
  EXPECT_EQ(HistoryClient::json(api.list(project)).find("active")->as_string(), second);
  // Clearing history with a conv_id empties that conversation's messages and needs the confirm
  // header.
  EXPECT_EQ(api.del("/history?project=" + query_escape(project) + "&conv_id=" + first, confirm()).body, "ok");
  EXPECT_EQ(HistoryClient::json(api.load(project, first)).find("messages")->as_array().size(), 0u);
  // wipe-all removes every conversation of the project, so the list is empty and active is null
  // again.
  EXPECT_EQ(api.post("/conversations/wipe-all", "{\"project\":" + json_quote(project) + "}", confirm()).body, "ok");
  EXPECT_EQ(api.list(project).body, "{\"conversations\":[],\"active\":null}");
  auto auto_deleted = api.post("/conversations/auto-delete", "{\"project\":" + json_quote(project) + ",\"days\":1}", confirm());
  // Nothing is left to delete, so the reply is a count of 0 rather than an error.
  EXPECT_EQ(auto_deleted.body, "{\"deleted\":0}");
}

// Sends every refusal in one table against the same fixture and checks status, code and message.
// Where two checks could both fail, the case is built so that the expected message shows which
// check runs first.
TEST_F(HistoryRoutes, RefusalsAcrossTheRoutes) {
  const std::string p = json_quote(project);
  // 257 bytes is one over the 256-byte conv_id limit; id_256 sits exactly at the limit.
  const std::string long_id(257, 'a');
  const std::string id_256(256, 'a');
  // One byte over the 1000000-byte content limit.
  const std::string content_too_long(1000001, 'x');
  // 333334 three-byte sequences make 1000002 bytes. That is over the 1000000-byte limit with far
  // fewer characters, which shows the limit counts bytes.
  const std::string three_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 333334; ++i) s += "\xe2\x82\xac";
    return s;
  }();
  // The expected 403 message: each mutating case below that lacks the confirm header gets exactly
  // this text.
  const std::string mutate =
      "Client 'anonymous' cannot mutate without confirmation; send header X-Corvanti-Confirm: 1 (or X-Corvanti-Mutate-Scope: "
      "trusted for trusted clients)";
  // The refusal when no usable workspace header arrives; a blank or non-ASCII value gets it too,
  // as if the header were absent.
  const std::string no_header = "X-Corvanti-Workspace required; call POST /workspaces/register first";
  // The table pins these order rules. The mutate guard comes first: a relative path, no workspace
  // and a bogus body still give 403. The project path is checked before the workspace header,
  // content before role, and a length limit before the NUL check. A conv_id exactly at the limit
  // passes validation and then fails in the store with a 500. The confirm value yes also passes
  // the guard, since that case reaches the workspace check. Restore refuses an empty body, then a
  // body shorter than the 16-byte SQLite header, and SQLite itself refuses the body whose header
  // is valid.
  struct Case {
    const char* what;
    std::string method, target, body;
    HeaderList headers;  // replaces the workspace header when it names one; "x-no-workspace" drops it
    int status;
    std::string code, message;
  } cases[] = {
      // The mutate guard comes first, before project, workspace and body.
      {"delete history unconfirmed", "DELETE", "/history?project=relative", "", {{"x-no-workspace", ""}}, 403,
       "MUTATE_CONFIRM_REQUIRED", mutate},
      {"delete conversation unconfirmed", "POST", "/conversations/delete", "{\"project\":\"x\",\"conv_id\":\"y\"}",
       {{"x-no-workspace", ""}}, 403, "MUTATE_CONFIRM_REQUIRED", mutate},
      {"wipe unconfirmed", "POST", "/conversations/wipe-all", "{\"project\":\"x\"}", {}, 403, "MUTATE_CONFIRM_REQUIRED", mutate},
      {"auto-delete unconfirmed", "POST", "/conversations/auto-delete", "{\"project\":\"x\",\"days\":0}", {}, 403,
       "MUTATE_CONFIRM_REQUIRED", mutate},
      {"restore unconfirmed", "POST", "/conversations/restore?workspace_id=nope", "", {{"x-no-workspace", ""}}, 403,
       "MUTATE_CONFIRM_REQUIRED", mutate},
      // The project guard: path before header.
      {"relative path, no header", "GET", "/history?project=relative", "", {{"x-no-workspace", ""}}, 400, "validation_failed",
       "path must be absolute"},
      {"empty path", "GET", "/conversations?project=", "", {}, 400, "validation_failed", "path must not be empty"},
      {"dot-dot", "GET", "/history?project=" + query_escape(project + "/../../etc"), "", {}, 400, "validation_failed",
       "path must not contain '..' components"},
      {"control character", "GET", "/history?project=" + query_escape(project + "\t"), "", {}, 400, "validation_failed",
       "path contains control characters"},
      {"no header", "GET", "/history?project=" + query_escape(project), "", {{"x-no-workspace", ""}}, 400, "validation_failed",
       no_header},
      {"blank header", "GET", "/history?project=" + query_escape(project), "", {{"x-corvanti-workspace", "  \t "}}, 400,
       "validation_failed", no_header},
      {"non-ASCII header", "GET", "/history?project=" + query_escape(project), "", {{"x-corvanti-workspace", "w\xc3\xa9"}}, 400,
       "validation_failed", no_header},
      {"unregistered", "GET", "/conversations/export-all?project=" + query_escape(project), "",
       {{"x-corvanti-workspace", " nope "}}, 400, "validation_failed",
       "workspace 'nope' is not registered; call POST /workspaces/register first"},
      {"outside the roots", "POST", "/history", "{\"project\":" + json_quote(outside) + ",\"role\":\"user\",\"content\":\"x\"}",
       {}, 400, "validation_failed", "path is outside registered workspace roots"},
      // Field checks: content before role, length before NUL.
      {"content and role bad", "POST", "/history",
       "{\"project\":" + p + ",\"role\":\"User\",\"content\":\"" + content_too_long + "\"}", {}, 400, "validation_failed",
       "content exceeds maximum length of 1000000 bytes"},
      {"three-byte characters over the limit", "POST", "/history",
       "{\"project\":" + p + ",\"role\":\"user\",\"content\":\"" + three_byte_chars + "\"}", {}, 400, "validation_failed",
       "content exceeds maximum length of 1000000 bytes"},
      {"content with NUL", "POST", "/history", "{\"project\":" + p + ",\"role\":\"user\",\"content\":\"a\\u0000\"}", {}, 400,
       "validation_failed", "content contains NUL bytes"},
      {"role User", "POST", "/history", "{\"project\":" + p + ",\"role\":\"User\",\"content\":\"x\"}", {}, 400, "invalid_role",
       "role must be one of [\"user\", \"assistant\", \"system\"], got \"User\""},
      {"role with a blank", "POST", "/history", "{\"project\":" + p + ",\"role\":\" user\",\"content\":\"x\"}", {}, 400,
       "invalid_role", "role must be one of [\"user\", \"assistant\", \"system\"], got \" user\""},
      {"role with a quote and a tab", "POST", "/history", "{\"project\":" + p + ",\"role\":\"a\\\"\\t\",\"content\":\"x\"}", {},
       400, "invalid_role", "role must be one of [\"user\", \"assistant\", \"system\"], got \"a\\\"\\t\""},
      {"conv_id too long and NUL", "POST", "/history",
       "{\"project\":" + p + ",\"role\":\"user\",\"content\":\"x\",\"conv_id\":\"" + long_id + "\\u0000\"}", {}, 400,
       "validation_failed", "conv_id exceeds maximum length of 256 bytes"},
      {"conv_id NUL", "GET", "/history?project=" + query_escape(project) + "&conv_id=a%00", "", {}, 400, "validation_failed",
       "conv_id contains NUL bytes"},
      {"conv_id 256 passes, not the project's", "POST", "/history",
       "{\"project\":" + p + ",\"role\":\"user\",\"content\":\"x\",\"conv_id\":\"" + id_256 + "\"}", {}, 500,
       "history_save_failed", "Failed to save history: conversation does not belong to project"},
      {"clear another's id", "DELETE", "/history?project=" + query_escape(project) + "&conv_id=conv-x", "", confirm(), 500,
       "history_clear_failed", "Failed to clear history: conversation does not belong to project"},
      {"title too long", "POST", "/conversations", "{\"project\":" + p + ",\"title\":\"" + std::string(10001, 't') + "\"}", {},
       400, "validation_failed", "title exceeds maximum length of 10000 bytes"},
      {"title NUL", "POST", "/conversations/rename", "{\"project\":" + p + ",\"conv_id\":\"c\",\"title\":\"\\u0000\"}", {}, 400,
       "validation_failed", "title contains NUL bytes"},
      {"set active empty id", "POST", "/conversations/active", "{\"project\":" + p + ",\"conv_id\":\"\"}", {}, 500,
       "conversation_set_active_failed", "Failed to set active conversation: conversation does not belong to project"},
      {"delete another's id", "POST", "/conversations/delete", "{\"project\":" + p + ",\"conv_id\":\"conv-x\"}", confirm(), 500,
       "conversation_delete_failed", "Failed to delete conversation: conversation does not belong to project"},
      {"export unknown", "GET", "/conversations/export?project=" + query_escape(project) + "&conv_id=x&format=txt", "", {}, 500,
       "conversation_export_failed", "Failed to export conversation: Conversation not found"},
      {"export long id", "GET", "/conversations/export?project=" + query_escape(project) + "&conv_id=" + long_id, "", {}, 400,
       "validation_failed", "conv_id exceeds maximum length of 256 bytes"},
      {"archive zero days", "POST", "/conversations/auto-archive", "{\"project\":" + p + ",\"days\":0}", {}, 400, "invalid_days",
       "days must be >= 1 (days=0 would archive everything immediately)"},
      {"delete zero days", "POST", "/conversations/auto-delete", "{\"project\":" + p + ",\"days\":0}", confirm(), 400,
       "invalid_days", "days must be >= 1 (days=0 would permanently delete everything immediately)"},
      {"backup without any id", "POST", "/conversations/backup", "{\"workspace_id\":\"  \"}", {{"x-no-workspace", ""}}, 400,
       "workspace_id_required", "workspace_id is required for backup"},
      {"backup id without header", "POST", "/conversations/backup", "{\"workspace_id\":\"" + api.workspace() + "\"}",
       {{"x-no-workspace", ""}}, 400, "validation_failed", no_header},
      {"restore without any id", "POST", "/conversations/restore", "x", {{"x-no-workspace", ""}, {"x-corvanti-confirm", "yes"}},
       400, "workspace_id_required", "workspace_id is required for restore"},
      {"restore empty", "POST", "/conversations/restore", "", confirm(), 400, "backup_empty", "backup body is empty"},
      {"restore 15 bytes", "POST", "/conversations/restore", "SQLite format 3", confirm(), 400, "backup_not_sqlite",
       "body is not a SQLite database"},
      {"restore not sqlite", "POST", "/conversations/restore", std::string(100, 'x'), confirm(), 400, "backup_not_sqlite",
       "body is not a SQLite database"},
      {"restore 16 bytes", "POST", "/conversations/restore", std::string("SQLite format 3\0", 16) + "!", confirm(), 400,
       "conversations_restore_failed", "file is not a database"},
  };
  // Each case starts from the client's default headers. A workspace entry in the case replaces the
  // default one, x-no-workspace only removes it, and any other header is appended.
  for (const auto& c : cases) {
    HeaderList headers = api.headers();
    for (const auto& [name, value] : c.headers) {
      if (name == "x-no-workspace" || name == "x-corvanti-workspace") {
        std::erase_if(headers, [](const auto& h) { return h.first == "x-corvanti-workspace"; });
      }
      if (name != "x-no-workspace") headers.emplace_back(name, value);
    }
    auto r = api.send(c.method, c.target, headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 300);
    const JsonValue body = HistoryClient::json(r);
    // ASSERT stops the test before find runs on a reply that is not a JSON object.
    ASSERT_TRUE(body.is_object()) << c.what << ": " << r.body.substr(0, 300);
    EXPECT_EQ(body.find("code")->as_string(), c.code) << c.what;
    EXPECT_EQ(body.find("error")->as_string(), c.message) << c.what;
    // Only the 403 mutate refusals carry a retryable member; every other refusal must lack it.
    EXPECT_EQ(body.find("retryable") != nullptr, c.status == 403) << c.what;
  }
  // Nothing of all that was stored.
  EXPECT_EQ(column("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"0"});
}

// Values exactly at the limits are stored. Requests the framework cannot decode are answered by
// the framework before any handler runs.
TEST_F(HistoryRoutes, LimitsAndTheFrameworksOwnRefusals) {
  // Exactly at the limits passes.
  ASSERT_EQ(api.save(project, "user", std::string(1000000, 'x')).status, 200);
  // Empty content passes, and system is an accepted role.
  ASSERT_EQ(api.save(project, "system", "").status, 200);
  ASSERT_EQ(api.post("/conversations", "{\"project\":" + json_quote(project) + ",\"title\":\"" + std::string(10000, 't') + "\"}").status,
            200);
  // Bodies and queries that do not decode never reach the handler (no guard, no log line).
  logging::Capture capture;
  // A body without project fails JSON decoding: 422 with the framework's data-error prefix.
  auto missing = api.post("/history", "{\"role\":\"user\",\"content\":\"x\"}");
  EXPECT_EQ(missing.status, 422);
  EXPECT_EQ(missing.body.substr(0, test_support::kJsonData.size()), test_support::kJsonData);
  EXPECT_NE(missing.body.find("missing field `project`"), std::string::npos);
  // This header list carries the token and no content type, so the body is refused with 415.
  auto wrong_type = api.send("POST", "/conversations", {{"x-corvanti-token", backend.token()}}, "{}");
  EXPECT_EQ(wrong_type.status, 415);
  // A repeated query field fails query decoding and gets a plain-text 400 body, not the JSON error
  // form.
  auto twice = api.get("/conversations?project=a&project=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `project`");
  auto none = api.get("/conversations/export?project=" + query_escape(project));
  EXPECT_EQ(none.body, "Failed to deserialize query string: missing field `conv_id`");
  // 30.0 is not an integer, so days fails decoding even though the value is whole.
  auto fraction = api.post("/conversations/auto-archive", "{\"project\":" + json_quote(project) + ",\"days\":30.0}");
  EXPECT_EQ(fraction.status, 422);
  // No [conversations] log line means that none of these requests reached a handler.
  EXPECT_EQ(capture.count("[conversations]"), 0u);
  // Bodies over the server's size limit are refused on a JSON route and on the backup route.
  test_support::expect_oversized_body_refused(backend.port(), backend.token_header(), "/history");
  test_support::expect_oversized_body_refused(backend.port(), backend.token_header(), "/conversations/backup");
}

// The history routes over a database whose connections wait a second (the product's five, scaled
// down) for another connection's lock.
struct HistoryRoutesUnderALock : HistoryRoutes {
  // One second stands in for the product's five-second busy wait, so the scaled holds in the tests
  // keep the same proportions.
  static constexpr std::chrono::milliseconds kBusyWait{1000};
  static test_support::TestBackend::Options options() {
    test_support::TestBackend::Options o;
    o.history_busy_wait = kBusyWait;
    return o;
  }
  // The shortened busy wait reaches the backend when it is constructed, before the base fixture's
  // SetUp registers the workspace.
  HistoryRoutesUnderALock() : HistoryRoutes(options()) {}

  // Another connection holds the write lock while one message is saved: for `hold` (the scenario),
  // and then until `may_release` holds, however slow the machine is.
  test_support::HttpResponse save_while_locked(std::chrono::milliseconds hold,
                                               const std::function<bool(bool answered)>& may_release) {
    // This connection is separate from the backend's, so the backend meets a real lock held by
    // another connection.
    auto holder = raw();
    // BEGIN IMMEDIATE takes SQLite's write lock at once, so the backend's save is blocked from its
    // first write.
    EXPECT_TRUE(holder.exec("BEGIN IMMEDIATE").ok());
    const auto locked = std::chrono::steady_clock::now();
    test_support::HttpResponse reply;
    // Atomic because the request thread sets it while may_release reads it on this thread; reply
    // is read only after join, which orders its write.
    std::atomic<bool> answered{false};
    std::thread request([&] {
      reply = api.save(project, "assistant", "under the lock");
      answered = true;
    });
    // The hold is measured from when the lock was taken, so the request thread's start-up time
    // counts against it.
    std::this_thread::sleep_until(locked + hold);
    // After the scenario's hold, the lock stays until the caller's condition holds, polled for up
    // to 60 s, so a slow machine cannot release it early.
    EXPECT_TRUE(test_support::eventually([&] { return may_release(answered); }, std::chrono::seconds(60)));
    // Committing releases the lock; join then waits for the reply, even if the request is still
    // retrying.
    EXPECT_TRUE(holder.exec("COMMIT").ok());
    request.join();
    return reply;
  }
};

// A lock held for 1.4 s (1000 * 7 / 5 ms) outlasts the first attempt's 1 s wait. It is released
// only after that attempt has logged its BUSY warning, so the retry 50 ms later finds the database
// free.
TEST_F(HistoryRoutesUnderALock, LockedLongerThanOneBusyWaitOneRetrySucceeds) {
  ASSERT_EQ(api.save(project, "user", "before the lock").status, 200);
  logging::Capture capture;
  // Seven seconds of the product's five. Released once the first attempt has given up: the second
  // then finds the database free.
  auto reply = save_while_locked(kBusyWait * 7 / 5,
                                 [&](bool) { return capture.count("[history] SQLITE_BUSY on attempt 1") == 1; });
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "ok");
  // Exactly one BUSY warning: the second attempt succeeded without waiting out another busy wait.
  EXPECT_EQ(capture.count("[history] SQLITE_BUSY on attempt", logging::Level::Warn), 1u);
  EXPECT_EQ(capture.count("[history] SQLITE_BUSY on attempt 1 - retrying in 50ms", logging::Level::Warn), 1u);
  // The retried save stored the message once, not twice.
  EXPECT_EQ(column("SELECT COUNT(*) FROM messages WHERE content = 'under the lock'"), std::vector<std::string>{"1"});
}

// The lock is held for 3.2 s (1000 * 16 / 5 ms) and then until the reply arrives, so every attempt
// meets the lock and the save fails.
TEST_F(HistoryRoutesUnderALock, LockedLongerThanEveryAttemptTheSaveFails) {
  ASSERT_EQ(api.save(project, "user", "before the lock").status, 200);
  logging::Capture capture;
  // Sixteen seconds of the product's five. Released once the reply has come.
  auto reply = save_while_locked(kBusyWait * 16 / 5, [](bool answered) { return answered; });
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, error_body("history_save_failed", "Failed to save history: database is locked"));
  // Two BUSY warnings, one for each attempt that is retried; the last attempt's failure is logged
  // once, as the failed save.
  EXPECT_EQ(capture.count("[history] SQLITE_BUSY on attempt", logging::Level::Warn), 2u);
  EXPECT_EQ(capture.count("Failed to save history: database is locked", logging::Level::Warn), 1u);
  // Only the message saved before the lock is stored.
  EXPECT_EQ(column("SELECT COUNT(*) FROM messages"), std::vector<std::string>{"1"});
}

}  // namespace
