// The memory routes end to end on a real server: the four replies, how the scope is settled, the
// guard and decoding refusals, store failures answered 400 with nothing written, pruning inside the
// call, another process holding rag.db's write lock, and memory (with the code graph) surviving
// re-registration and a restart of the backend.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/services.hpp"
#include "http/workspace_data_fixture.hpp"
#include "rag_db/rag_store_db.hpp"
#include "support/rejections.hpp"
#include "support/subprocess.hpp"
#include "support/wait.hpp"

namespace {

using test_support::json_quote;
using test_support::query_escape;
using workspace_data_e2e::WorkspaceData;

// Helpers that build memory request bodies for the fixture's registered workspace id, and the
// exact replies the routes give.
struct MemoryRoutes : WorkspaceData {
  // The body shared by upsert and import: the items array next to the workspace id.
  std::string upsert_body(const std::string& items) const {
    return "{\"workspace_id\":" + json_quote(id) + ",\"items\":" + items + "}";
  }
  test_support::HttpResponse upsert(const std::string& items) const { return api.post("/memory/upsert", upsert_body(items)); }
  // Import needs the confirm header; upsert does not.
  test_support::HttpResponse import(const std::string& items) const {
    return api.post("/memory/import", upsert_body(items), confirm());
  }
  test_support::HttpResponse list() const { return api.get("/memory/items?workspace_id=" + query_escape(id)); }
  // {"deleted"|"imported": n, "ok": true, "scope": id} or {"ok": true, "scope": id, "upserted": n}.
  std::string ok_reply(const std::string& count_key, std::size_t n) const {
    // The members come in sorted key order. "deleted" and "imported" sort before "ok", and
    // "upserted" sorts after "scope". For example, ok_reply("deleted", 3) gives
    // {"deleted":3,"ok":true,"scope":<id>}.
    const std::string count = "\"" + count_key + "\":" + std::to_string(n);
    const std::string rest = "\"ok\":true,\"scope\":" + json_quote(id);
    return count_key == "upserted" ? "{" + rest + "," + count + "}" : "{" + count + "," + rest + "}";
  }
  // A minimal upsert candidate with value v; the kind defaults to fact.
  static std::string candidate(const std::string& key, const std::string& kind = "fact") {
    return "{\"kind\":" + json_quote(kind) + ",\"key\":" + json_quote(key) + ",\"value\":\"v\"}";
  }
  // A full import item whose createdAt and lastUsedAt are both t, in milliseconds, with an
  // explicit useCount.
  static std::string item_json(const std::string& item_id, const std::string& key, std::int64_t t, std::int64_t uses) {
    return "{\"id\":" + json_quote(item_id) + ",\"kind\":\"decision\",\"key\":" + json_quote(key) +
           ",\"value\":\"v\",\"createdAt\":" + std::to_string(t) + ",\"lastUsedAt\":" + std::to_string(t) +
           ",\"useCount\":" + std::to_string(uses) + "}";
  }
  static std::string list_of(const std::vector<std::string>& elements) {
    std::string out = "[";
    for (std::size_t i = 0; i < elements.size(); ++i) out += (i ? "," : "") + elements[i];
    return out + "]";
  }
};

// Wall-clock milliseconds since the epoch, the unit of the createdAt and lastUsedAt fields.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The four replies in turn: an empty list, an upsert, an import with explicit times and counts,
// and two resets.
TEST_F(MemoryRoutes, ListUpsertImportReset) {
  auto empty = list();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.header("content-type"), "application/json");
  EXPECT_EQ(empty.body, "{\"items\":[],\"scope\":" + json_quote(id) + "}");

  // No confirmation needed for an upsert.
  auto upserted = api.post("/memory/upsert", upsert_body("[{\"kind\":\"preference\",\"key\":\"indent\",\"value\":\"tabs\","
                                                          "\"conversationId\":\"c-1\",\"extra\":1}," + candidate("lang") + "]"));
  // The unknown member extra is ignored, and conversationId is accepted.
  EXPECT_EQ(upserted.status, 200);
  EXPECT_EQ(upserted.body, ok_reply("upserted", 2));

  // One second in the past, so the imported item was last used before the two upserted items and
  // is listed last.
  const std::int64_t t = now_ms() - 1000;
  auto imported = import(list_of({"{\"id\":\"imp-1\",\"kind\":\"bug-found\",\"key\":\"crash\",\"value\":\"on \\\"save\\\"\","
                                  "\"createdAt\":" + std::to_string(t - 5) + ",\"lastUsedAt\":" + std::to_string(t) +
                                  ",\"useCount\":4,\"conversationId\":null}"}));
  EXPECT_EQ(imported.status, 200);
  EXPECT_EQ(imported.body, ok_reply("imported", 1));

  // Items in sorted key order, most recently used first (the imported one is the oldest).
  auto listed = list();
  ASSERT_EQ(listed.status, 200);
  // Matches either upserted item: a generated id of the form mem_<digits>_<eight hex digits>,
  // useCount 1 and every member in sorted key order. The two items may come in either order.
  const std::string item_form =
      R"re(\{"conversationId":(null|"c-1"),"createdAt":[0-9]+,"id":"mem_[0-9]+_[0-9a-f]{8}","key":"(indent|lang)",)re"
      R"re("kind":"(preference|fact)","lastUsedAt":[0-9]+,"useCount":1,"value":"(tabs|v)"\})re";
  const std::string imported_form = "{\"conversationId\":null,\"createdAt\":" + std::to_string(t - 5) +
                                    ",\"id\":\"imp-1\",\"key\":\"crash\",\"kind\":\"bug-found\",\"lastUsedAt\":" +
                                    std::to_string(t) + ",\"useCount\":4,\"value\":\"on \\\"save\\\"\"}";
  // The trailing group captures everything after the two upserted items, so the last group of m
  // must be exactly the imported item.
  const std::regex whole("\\{\"items\":\\[" + item_form + "," + item_form + ",(.*)\\],\"scope\":\"" + id + "\"\\}");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(listed.body, m, whole)) << listed.body;
  // The imported item keeps its id, times, count and escaped quotes as sent.
  EXPECT_EQ(m[m.size() - 1].str(), imported_form);

  auto reset = api.post("/memory/reset", "{\"workspace_id\":" + json_quote(id) + "}", confirm());
  EXPECT_EQ(reset.status, 200);
  // Reset deletes all three items of the scope.
  EXPECT_EQ(reset.body, ok_reply("deleted", 3));
  // A body that names the workspace by scope instead of workspace_id is accepted; nothing is left
  // to delete.
  EXPECT_EQ(api.post("/memory/reset", "{\"scope\":" + json_quote(id) + "}", confirm()).body, ok_reply("deleted", 0));
  EXPECT_EQ(list().body, empty.body);
}

// How the memory routes choose a workspace: the workspace_id field if present, else scope. The
// choice must match the registered workspace named in the header.
TEST_F(MemoryRoutes, TheScopeIsTheRegisteredWorkspaceOfTheHeader) {
  ASSERT_EQ(upsert(list_of({candidate("k")})).status, 200);
  const std::string listed = list().body;
  const std::string q = query_escape(id);
  // Built without set_workspace, so it sends no workspace header.
  test_support::HistoryClient no_header(backend.port(), backend.token());
  test_support::HistoryClient other_header(backend.port(), backend.token());
  other_header.set_workspace("other");
  // Blank values count as absent. A whitespace-only workspace_id falls back to scope, and if scope
  // is blank as well, there is no id at all.
  struct Case {
    const test_support::HistoryClient* client;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {&api, "/memory/items", 400, error_body("workspace_id_required", "workspace_id is required for memory routes")},
      {&api, "/memory/items?workspace_id=%20%09&scope=%20", 400,
       error_body("workspace_id_required", "workspace_id is required for memory routes")},
      {&api, "/memory/items?workspace_id=%20%20&scope=" + q, 200, listed},
      {&api, "/memory/items?workspace_id=" + q + "&scope=another", 200, listed},  // the workspace id wins
      {&api, "/memory/items?workspace_id=%E2%80%83" + q + "%20", 200, listed},   // trimmed (U+2003 included)
      {&no_header, "/memory/items?workspace_id=" + q, 400,
       error_body("validation_failed", "X-Corvanti-Workspace required; call POST /workspaces/register first")},
      {&other_header, "/memory/items?workspace_id=" + q, 400,
       error_body("validation_failed", "workspace_id mismatch: header 'other' != body '" + id + "'")},
      {&other_header, "/memory/items?scope=other", 400, error_body("validation_failed", not_registered("other"))},
  };
  for (const Case& c : cases) {
    auto r = c.client->get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The same for the writers; import and reset meet the mutate guard first, whatever the workspace.
  EXPECT_EQ(other_header.post("/memory/upsert", "{\"scope\":\"other\",\"items\":[]}").body,
            error_body("validation_failed", not_registered("other")));
  // Import and reset refuse all three clients with 403 before looking at any workspace. With the
  // confirm header added, the missing workspace header is refused next.
  for (const char* path : {"/memory/import", "/memory/reset"}) {
    for (const auto* client : {&api, &other_header, &no_header}) {
      auto r = client->post(path, "{\"items\":[]}");
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body, confirm_refusal()) << path;
    }
    EXPECT_EQ(no_header.post(path, "{\"workspace_id\":" + json_quote(id) + ",\"items\":[]}", confirm()).body,
              error_body("validation_failed", "X-Corvanti-Workspace required; call POST /workspaces/register first"));
  }
  // None of the refused requests changed the stored memory.
  EXPECT_EQ(list().body, listed);
}

// Bodies and queries that decoding refuses, reported with the position of the failure, plus
// surrogate escapes refused as JSON syntax errors.
TEST_F(MemoryRoutes, RequestsThatDoNotDecodeReachNoHandler) {
  using test_support::kJsonData;
  using test_support::kJsonSyntax;
  const std::string ws = json_quote(id);
  // The columns follow the body layout. {"workspace_id": is 16 characters, then comes the quoted
  // id, then ,"items": is 9 characters. A missing items is found at the closing brace, column 17 +
  // ws.size(). The duplicate key ends 43 characters into its array, so its column is 16 +
  // ws.size() + 9 + 43. The import item closes at its 90th character, so its column is 115 +
  // ws.size(), and created_at does not count as createdAt.
  test_support::expect_rejections(
      backend.port(), backend.token_header(),
      {
          {"/memory/upsert", "text/plain", upsert_body("[]"), 415, std::string(test_support::kExpectJson)},
          {"/memory/import", std::nullopt, upsert_body("[]"), 415, std::string(test_support::kExpectJson)},
          {"/memory/upsert", "application/json", "{\"workspace_id\":" + ws + "}", 422,
           std::string(kJsonData) + "missing field `items` at line 1 column " + std::to_string(17 + ws.size())},
          {"/memory/upsert", "application/json", upsert_body("[{\"kind\":\"fact\",\"key\":\"k\",\"value\":\"v\",\"key\":\"k\"}]"),
           422, std::string(kJsonData) + "items[0]: duplicate field `key` at line 1 column " + std::to_string(68 + ws.size())},
          {"/memory/import", "application/json", upsert_body("[{\"id\":\"i\",\"kind\":\"fact\",\"key\":\"k\",\"value\":\"v\","
                                                             "\"created_at\":1,\"lastUsedAt\":1,\"useCount\":1}]"),
           422, std::string(kJsonData) + "items[0]: missing field `createdAt` at line 1 column " + std::to_string(115 + ws.size())},
      });
  // Refused before the mutate guard: no confirmation header on these, and still 400 / 422. Lone
  // surrogates are not text.
  for (const char* path : {"/memory/upsert", "/memory/import"}) {
    for (const char* escape : {"\\udc00", "\\ud800", "a\\ud800\\u0041"}) {
      // Each escape is an unpaired surrogate half: a low half alone, a high half alone, and a high
      // half followed by an ordinary letter.
      auto r = api.post(path, upsert_body("[{\"kind\":\"fact\",\"key\":\"" + std::string(escape) + "\",\"value\":\"v\"}]"));
      EXPECT_EQ(r.status, 400) << path << " " << escape;
      EXPECT_TRUE(r.body.starts_with(kJsonSyntax)) << r.body;
    }
  }
  // A count with a fraction is not an integer (a candidate has no counts: only the import reads them).
  auto fraction = api.post("/memory/import", upsert_body(list_of({item_json("i", "k", 2, 1).replace(0, 1, "{\"useCount\":2.0,")})));
  EXPECT_EQ(fraction.status, 422);
  EXPECT_TRUE(fraction.body.starts_with(kJsonData)) << fraction.body;
  // A repeated workspace_id fails query decoding.
  EXPECT_TRUE(api.get("/memory/items?workspace_id=a&workspace_id=b").body.starts_with("Failed to deserialize query string: "));
  test_support::expect_oversized_body_refused(backend.port(), backend.token_header(), "/memory/upsert");
  test_support::expect_oversized_body_refused(backend.port(), backend.token_header(), "/memory/import");
  // Nothing that was refused above was stored.
  EXPECT_EQ(list().body, "{\"items\":[],\"scope\":" + json_quote(id) + "}");
}

// Each store-level refusal answers 400 with its own code and message, and the whole batch is
// rolled back.
TEST_F(MemoryRoutes, StoreFailuresAre400AndWriteNothing) {
  ASSERT_EQ(upsert(list_of({candidate("a"), candidate("b")})).status, 200);
  // A snapshot of the rows, compared after each case to show that nothing was written or changed.
  const auto before = memory_rows();
  // Builds a JSON array of n items, each made from its index as a string.
  auto many = [](std::size_t n, auto make) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(make(std::to_string(i)));
    return list_of(out);
  };
  const std::int64_t t = now_ms();
  // The generated id of key a, reused below under another key to break the (scope, id) uniqueness.
  const std::string existing_id = rows("SELECT id FROM memory_items WHERE key = 'a'").at(0);
  // Four valid candidates: a refreshes an existing item, and c, d and e are new. A rollback must
  // therefore undo an update as well as inserts.
  const std::string four = candidate("a") + "," + candidate("c") + "," + candidate("d") + "," + candidate("e") + ",";
  struct Case {
    std::string path, items, code, message;
  } cases[] = {
      // The fifth of five candidates is refused: the four before it are rolled back.
      {"/memory/upsert", "[" + four + candidate("f", "Fact") + "]", "memory_upsert_failed", "unknown memory kind: Fact"},
      {"/memory/upsert", "[" + four + candidate(std::string(10001, 'k')) + "]", "memory_upsert_failed",
       "key exceeds maximum length of 10000 bytes"},
      {"/memory/upsert", "[" + four + "{\"kind\":\"fact\",\"key\":\"k\",\"value\":\"a\\u0000b\"}]", "memory_upsert_failed",
       "value contains NUL bytes"},
      {"/memory/upsert", many(201, [](const std::string& n) { return candidate(n); }), "memory_upsert_failed",
       "too many memory candidates (max 200)"},
      {"/memory/import", many(201, [&](const std::string& n) { return item_json("i" + n, n, t, 1); }), "memory_import_failed",
       "too many memory items to import (max 200)"},
      // An id that another key of the scope holds: the whole import fails.
      {"/memory/import", list_of({item_json("fresh", "x", t, 1), item_json(existing_id, "not-a", t, 1)}),
       "memory_import_failed", "UNIQUE constraint failed: memory_items.scope, memory_items.id"},
      {"/memory/import", list_of({item_json(std::string(257, 'i'), "x", t, 1)}), "memory_import_failed",
       "id exceeds maximum length of 256 bytes"},
  };
  for (const Case& c : cases) {
    // Every case sends the confirm header, which import needs; upsert succeeds without it.
    auto r = api.post(c.path, upsert_body(c.items), confirm());
    EXPECT_EQ(r.status, 400) << c.message;
    EXPECT_EQ(r.body, error_body(c.code, c.message));
    EXPECT_EQ(memory_rows(), before) << c.message;
  }
  // At the limits: accepted.
  EXPECT_EQ(upsert(list_of({candidate(std::string(10000, 'k'))})).status, 200);
  EXPECT_EQ(upsert(many(200, [](const std::string& n) { return candidate(n); })).body, ok_reply("upserted", 200));
}

// With the scope already holding 200 items, a new item that ranks lowest is pruned in the same
// call that stored it.
TEST_F(MemoryRoutes, AFullScopePrunesANewCandidateInTheSameCall) {
  const std::int64_t t = now_ms() - 1000;
  std::vector<std::string> items;
  // 200 items, each used twice, all last used at t.
  for (int i = 0; i < 200; ++i) items.push_back(item_json("i-" + std::to_string(i), "k-" + std::to_string(i), t, 2));
  ASSERT_EQ(import(list_of(items)).body, ok_reply("imported", 200));
  const auto before = memory_rows();
  // The newcomer enters with a count of 1, below every imported item, so it is the one pruned: the
  // reply counts it, but the rows are unchanged.
  EXPECT_EQ(upsert(list_of({candidate("newcomer")})).body, ok_reply("upserted", 1));
  EXPECT_EQ(memory_rows(), before);
  // Refreshing a held key raises its count; the least used, least recently used item makes room.
  EXPECT_EQ(upsert(list_of({candidate("newcomer"), candidate("newcomer"), candidate("newcomer")})).body,
            ok_reply("upserted", 3));
  EXPECT_EQ(rows("SELECT use_count FROM memory_items WHERE key = 'newcomer'"), std::vector<std::string>{"3"});
  // The scope stays at 200 items.
  EXPECT_EQ(rows("SELECT count(*) FROM memory_items"), std::vector<std::string>{"200"});
}

// Another process holds the write lock of rag.db. Each writer fails with 400 "database is locked"
// and writes nothing, while reads and other routes keep answering.
TEST_F(MemoryRoutes, AnotherProcessHoldingTheDatabaseLock) {
  ASSERT_EQ(upsert(list_of({candidate("a")})).status, 200);
  // A stored graph gives code-graph delete something to remove while the database is locked.
  ASSERT_EQ(api.post("/code-graph/persist", "{\"workspace_id\":" + json_quote(id) + ",\"graph\":{\"nodes\":[],\"edges\":[],"
                                            "\"project_path\":" + json_quote(project) + ",\"built_at\":1,\"file_count\":0,"
                                            "\"symbol_count\":0}}").status,
            200);
  const auto before = memory_rows();
  const std::string listed = list().body;
  // The product waits 30 s for a locked database; here its connections wait 300 ms.
  {
    // All six are checked out together, so each one is a distinct pool connection. They keep the
    // shorter wait after the block returns them to the pool.
    std::vector<sqlite::PooledConnection> all;
    for (int i = 0; i < 6; ++i) all.push_back(backend.services().stores.rag_db().checkout().value());
    for (auto& c : all) c->set_busy_timeout(300);
  }
  test_support::Subprocess::Options options;
  // A helper program that takes the database path and prints <locked> once it holds the lock.
  options.program = RAG_LOCK_HOLDER;
  options.args = {db_path().string()};
  test_support::Subprocess holder(std::move(options));
  ASSERT_TRUE(holder.wait_for_stdout("<locked>")) << holder.stderr_text();

  const std::string ws = json_quote(id);
  struct Case {
    std::string path, body, code;
  } writes[] = {
      {"/memory/upsert", upsert_body(list_of({candidate("b")})), "memory_upsert_failed"},
      {"/memory/upsert", upsert_body("[]"), "memory_upsert_failed"},
      {"/memory/import", upsert_body(list_of({item_json("i", "k", now_ms(), 1)})), "memory_import_failed"},
      {"/memory/reset", "{\"workspace_id\":" + ws + "}", "memory_reset_failed"},
      {"/code-graph/delete", "{\"workspace_id\":" + ws + "}", "code_graph_delete_failed"},
  };
  // Even the empty upsert fails with the lock error.
  for (const Case& c : writes) {
    auto r = api.post(c.path, c.body, confirm());
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, error_body(c.code, "database is locked")) << c.path;
    // Readers and the rest of the server go on.
    EXPECT_EQ(list().body, listed);
    EXPECT_EQ(api.get("/health").status, 200);
  }
  // Code-graph reads also keep working under the lock.
  EXPECT_EQ(api.get("/code-graph/stats?workspace_id=" + query_escape(id)).status, 200);
  // Ending the holder releases the lock. After that, the rows match the snapshot and a write
  // succeeds again.
  holder.kill();
  ASSERT_TRUE(holder.wait_exit());
  EXPECT_EQ(memory_rows(), before);
  EXPECT_EQ(upsert(list_of({candidate("b")})).body, ok_reply("upserted", 1));
}

// Invalidating a workspace makes its memory and graph routes refuse it as unregistered but keeps
// the data. Registering the same root returns the same id, and the stored data comes back.
TEST_F(MemoryRoutes, MemoryAndGraphComeBackWhenTheWorkspaceIsRegisteredAgain) {
  ASSERT_EQ(upsert(list_of({candidate("a")})).status, 200);
  const std::string graph = "{\"workspace_id\":" + json_quote(id) + ",\"graph\":{\"nodes\":[],\"edges\":[],\"project_path\":" +
                            json_quote(project) + ",\"built_at\":7,\"file_count\":0,\"symbol_count\":0}}";
  ASSERT_EQ(api.post("/code-graph/persist", graph).status, 200);
  const std::string listed = list().body;
  const std::string loaded = api.get("/code-graph/load?workspace_id=" + query_escape(id)).body;

  ASSERT_EQ(api.post("/workspaces/invalidate", "{\"workspace_id\":" + json_quote(id) + "}", confirm()).status, 200);
  EXPECT_EQ(list().body, error_body("validation_failed", not_registered(id)));
  EXPECT_EQ(api.get("/code-graph/load?workspace_id=" + query_escape(id)).body,
            error_body("validation_failed", not_registered(id)));
  // Registering the same root again yields the same id as before.
  ASSERT_EQ(api.register_workspace({root}), id);
  EXPECT_EQ(list().body, listed);
  EXPECT_EQ(api.get("/code-graph/load?workspace_id=" + query_escape(id)).body, loaded);
}

// Two backend processes run in turn on one home folder: data written by the first is read back by
// the second.
TEST(MemoryRestart, MemoryAndGraphSurviveARestartOfTheBackend) {
  test_support::TempDir home, work;
  std::filesystem::create_directories(work.path() / "ws");
  const std::string root = std::filesystem::canonical(work.path() / "ws").string();
  std::string listed, loaded;
  // Each run gets a fresh port; the same HOME gives both runs the same data folder.
  for (int run = 0; run < 2; ++run) {
    const std::uint16_t port = test_support::free_port();
    test_support::Subprocess::Options options;
    options.env = {{"CORVANTI_BACKEND_TOKEN", "restart-token"}, {"corvanti_port", std::to_string(port)},
                   {"HOME", home.path().string()}, {"NO_COLOR", "1"}};
    test_support::Subprocess backend(std::move(options));
    ASSERT_TRUE(backend.wait_for_stdout("listening on")) << backend.stderr_text();
    test_support::HistoryClient api(port, "restart-token");
    // The line is written before the port is bound.
    ASSERT_TRUE(test_support::eventually([&] { return api.get("/health").status == 200; }));
    const std::string id = api.register_workspace({root});
    ASSERT_FALSE(id.empty());
    api.set_workspace(id);
    const std::string ws = json_quote(id);
    if (run == 0) {
      ASSERT_EQ(api.post("/memory/upsert", "{\"workspace_id\":" + ws + ",\"items\":[{\"kind\":\"fact\",\"key\":\"k\",\"value\":\"v\"}]}")
                    .status,
                200);
      ASSERT_EQ(api.post("/code-graph/persist", "{\"workspace_id\":" + ws + ",\"graph\":{\"nodes\":[],\"edges\":[],"
                                                "\"project_path\":" + json_quote(root) + ",\"built_at\":7,\"file_count\":1,"
                                                "\"symbol_count\":2}}")
                    .status,
                200);
      // These bodies include the scope id, so equal bodies in the second run also show that
      // registering the root again gave the same id.
      listed = api.get("/memory/items?workspace_id=" + id).body;
      loaded = api.get("/code-graph/load?workspace_id=" + id).body;
      ASSERT_NE(listed.find("\"key\":\"k\""), std::string::npos);
      // The first backend is stopped before the second one starts on the same data.
      backend.kill();
      ASSERT_TRUE(backend.wait_exit());
    } else {
      EXPECT_EQ(api.get("/memory/items?workspace_id=" + id).body, listed);
      EXPECT_EQ(api.get("/code-graph/load?workspace_id=" + id).body, loaded);
    }
  }
}

// The data folder path is a file, so rag.db cannot be opened. Every memory and code-graph call
// fails with 400 and the same message, while health keeps answering.
TEST(MemoryRestart, ADataFolderThatIsAFileFailsEveryCallAndTheServerStaysUp) {
  test_support::TempDir home, work;
  { std::ofstream(home.path() / ".corvanti") << "not a folder"; }
  std::filesystem::create_directories(work.path() / "ws");
  const std::string root = std::filesystem::canonical(work.path() / "ws").string();
  const std::uint16_t port = test_support::free_port();
  test_support::Subprocess::Options options;
  options.env = {{"CORVANTI_BACKEND_TOKEN", "t"}, {"corvanti_port", std::to_string(port)}, {"HOME", home.path().string()},
                 {"NO_COLOR", "1"}};
  test_support::Subprocess backend(std::move(options));
  // Start-up waits out the pool's 30 s for rag.db before it gives up on recovering index jobs.
  ASSERT_TRUE(backend.wait_for_stdout("listening on", std::chrono::seconds(90))) << backend.stderr_text();
  test_support::HistoryClient api(port, "t");
  ASSERT_TRUE(test_support::eventually([&] { return api.get("/health").status == 200; }));
  const std::string id = api.register_workspace({root});
  ASSERT_FALSE(id.empty());
  api.set_workspace(id);
  const std::string ws = json_quote(id);
  // The pool's failure to open the database, reported by every route under its own code.
  const std::string failure =
      "RAG DB unavailable: Failed to create RAG SQLite pool: timed out waiting for connection: unable to open database file";
  struct Case {
    std::string method, target, body, code;
  } cases[] = {
      {"GET", "/memory/items?workspace_id=" + id, "", "memory_list_failed"},
      {"POST", "/memory/upsert", "{\"workspace_id\":" + ws + ",\"items\":[]}", "memory_upsert_failed"},
      {"POST", "/memory/import", "{\"workspace_id\":" + ws + ",\"items\":[]}", "memory_import_failed"},
      {"POST", "/memory/reset", "{\"workspace_id\":" + ws + "}", "memory_reset_failed"},
      {"POST", "/code-graph/persist", "{\"workspace_id\":" + ws + ",\"graph\":{\"nodes\":[],\"edges\":[],\"project_path\":" +
                                         json_quote(root) + ",\"built_at\":1,\"file_count\":0,\"symbol_count\":0}}",
       "code_graph_persist_failed"},
      {"GET", "/code-graph/load?workspace_id=" + id, "", "code_graph_load_failed"},
      {"GET", "/code-graph/stats?workspace_id=" + id, "", "code_graph_stats_failed"},
      {"POST", "/code-graph/delete", "{\"workspace_id\":" + ws + "}", "code_graph_delete_failed"},
  };
  for (const Case& c : cases) {
    // Each POST carries the confirm header, so the mutating routes reach the store instead of
    // stopping at the guard.
    auto r = c.method == "GET" ? api.get(c.target) : api.post(c.target, c.body, {{"x-corvanti-confirm", "1"}});
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, "{\"code\":\"" + c.code + "\",\"error\":" + json_quote(failure) + "}") << c.target;
    EXPECT_EQ(api.get("/health").status, 200);
  }
  // The backend left the blocking file in place.
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / ".corvanti"));
}

}  // namespace
