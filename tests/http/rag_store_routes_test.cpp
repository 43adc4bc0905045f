// The store edits (POST /rag/delete, /rag/rename, /rag/reset) and reads (POST /rag/chunks, GET
// /rag/mtimes, /rag/mtime) end to end on a rag.db seeded through the store: replies, refusals in
// their order, the path checks (".." included), cache invalidation on success only, and store
// failures answered 400 by the edits and 500 by the reads.

#include <gtest/gtest.h>

#include "http/rag_fixture.hpp"
#include "memory/graph_store.hpp"
#include "memory/memory_store.hpp"
#include "support/rejections.hpp"

namespace {

using namespace rag_e2e;

struct StoreRoutes : RagRoutes {
  // Wraps the rest in a JSON object whose first key is this fixture's workspace_id, so a non-empty
  // rest must start with a comma: ws_body(",\"path\":\"a\"") gives
  // {"workspace_id":"<id>","path":"a"}.
  std::string ws_body(const std::string& rest = {}) const { return "{\"workspace_id\":" + json_quote(id) + rest + "}"; }
  // The headers default to confirm(), which the edit routes need before they look at anything
  // else.
  HttpResponse del(const std::vector<std::string>& paths, const test_support::HeaderList& extra = confirm()) {
    std::string list = "[";
    // The paths are quoted and joined with commas. For an empty vector the list stays "[" and the
    // closing bracket added below gives "[]", the case the route answers at once.
    for (std::size_t i = 0; i < paths.size(); ++i) list += (i ? "," : "") + json_quote(paths[i]);
    return post("/rag/delete", ws_body(",\"paths\":" + list + "]"), extra);
  }
  // The rest is appended after new_path, so callers add the optional relative_path and root_id
  // keys starting with a comma.
  HttpResponse rename(const std::string& from, const std::string& to, const std::string& rest = {}) {
    return post("/rag/rename", ws_body(",\"old_path\":" + json_quote(from) + ",\"new_path\":" + json_quote(to) + rest),
                confirm());
  }
  // Counts chunk rows for one exact path string in this workspace. The rename tests depend on this
  // byte-for-byte match, because the store keeps paths as sent, not in canonical form.
  std::int64_t rows_of(const std::string& path) {
    return count("SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = " + sql_text(id) + " AND path = " + sql_text(path));
  }
  // The column is a parameter because not every table keys the workspace as workspace_id;
  // memory_items is counted by scope.
  std::int64_t table_rows(const std::string& table, const std::string& column = "workspace_id") {
    return count("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = " + sql_text(id));
  }
  // Puts a vector into the query cache, as a search does.
  void cache_something() {
    // The entry goes in while the guard from lock_query_cache is held. On an empty cache this
    // makes cached() read 1, and tests watch for 1 turning into 0 to tell that an edit invalidated
    // the cache.
    auto cache = state->lock_query_cache();
    routes::rag::query_cache_insert(*cache, "k", std::make_shared<const std::vector<float>>(2, 1.0f), 8);
  }
  // Reads the live entry count from the cache counters.
  std::size_t cached() { return state->query_cache_counters().entries; }
  // Builds n chunks whose start lines are 1, 11, 21 and so on. For example, n=3 gives starts 1, 11
  // and 21 with contents "chunk 0" to "chunk 2".
  std::vector<rag_store::RagChunkIn> chunks_n(int n) {
    std::vector<rag_store::RagChunkIn> out;
    for (int i = 0; i < n; ++i) out.push_back(chunk(i * 10 + 1, "chunk " + std::to_string(i)));
    return out;
  }
};

// Duplicates, padding and unknown paths in one list, then spellings, blank lists and the 500-path
// batch bound.
TEST_F(StoreRoutes, DeleteRemovesTheChunksOfTheListedPathsOnly) {
  put(file("a.rs"), chunks_n(3));
  put(file("b.rs"), chunks_n(2));
  put(file("c.rs"), chunks_n(4));
  cache_something();
  // deleted is 5: three rows from a.rs plus two from the padded b.rs after trimming. The repeated
  // a.rs and the missing path add nothing.
  auto r = del({file("a.rs"), " " + file("b.rs") + " ", file("a.rs"), file("missing.rs")});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"deleted":5,"ok":true})");
  EXPECT_EQ(rows_of(file("a.rs")) + rows_of(file("b.rs")), 0);
  EXPECT_EQ(rows_of(file("c.rs")), 4);
  // A successful delete empties the query cache.
  EXPECT_EQ(cached(), 0u);
  // The manifest rows stay.
  EXPECT_EQ(table_rows("rag_index_manifest"), 3);
  // Paths are matched byte for byte after trimming: another spelling of the stored path deletes nothing.
  EXPECT_EQ(del({project + "/./c.rs", project + "//c.rs", file("C.rs")}).body, R"({"deleted":0,"ok":true})");
  EXPECT_EQ(rows_of(file("c.rs")), 4);

  // An empty list answers at once and leaves the cache; a list of blanks goes through and empties it.
  cache_something();
  // The empty list returns before the store runs, so the entry cached just above survives.
  EXPECT_EQ(del({}).body, R"({"deleted":0,"ok":true})");
  EXPECT_EQ(cached(), 1u);
  EXPECT_EQ(del({"", "   "}).body, R"({"deleted":0,"ok":true})");
  EXPECT_EQ(cached(), 0u);

  // 500 paths inside the roots pass; 501 are refused by the store and nothing goes.
  std::vector<std::string> many;
  // The 499 new paths plus c.rs make exactly 500. Only c.rs has rows, so deleted is 4. c.rs is
  // then put back and one more path makes 501.
  for (int i = 0; i < 499; ++i) many.push_back(file("n" + std::to_string(i) + ".rs"));
  many.push_back(file("c.rs"));
  EXPECT_EQ(del(many).body, R"({"deleted":4,"ok":true})");
  put(file("c.rs"), chunks_n(4));
  many.push_back(file("extra.rs"));
  cache_something();
  auto too_many = del(many);
  // The store refuses the whole batch of 501. c.rs keeps its 4 rows and the cache keeps its entry,
  // because a failed edit does not invalidate.
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.body, error_body("rag_delete_failed", "delete batch exceeds 500 paths"));
  EXPECT_EQ(rows_of(file("c.rs")), 4);
  EXPECT_EQ(cached(), 1u);
}

// Each case mixes at most one bad path with valid ones. The refusal names the trimmed bad path,
// and nothing is deleted.
TEST_F(StoreRoutes, PathsOutsideTheRootsAreRefusedBeforeAnythingChanges) {
  put(file("a.rs"), chunks_n(2));
  cache_something();
  struct Case {
    std::vector<std::string> paths;
    std::string refused;
  } cases[] = {
      {{file("a.rs"), "  " + outside + "/x.rs "}, outside + "/x.rs"},
      {{outside}, outside},
      {{root + "/../outside/x.rs"}, root + "/../outside/x.rs"},
      // Not on disk: its existing ancestor is resolved and a ".." left in the rest refuses it.
      {{project + "/new/../../../outside/f.rs"}, project + "/new/../../../outside/f.rs"},
      {{project + "/not-there/../f.rs"}, project + "/not-there/../f.rs"},
      {{"relative/path.rs"}, "relative/path.rs"},
      {{file(std::string("a\0b.rs", 6))}, file(std::string("a\0b.rs", 6))},
  };
  // The first case lists a.rs before the bad path, yet a.rs keeps its rows. So the path check
  // covers the whole list before the store runs.
  for (const Case& c : cases) {
    auto r = del(c.paths);
    EXPECT_EQ(r.status, 400) << c.refused;
    EXPECT_EQ(r.body, error_body("path_outside_roots", "path is outside registered workspace roots: " + c.refused));
  }
  // After every refusal the rows and the cached entry are still there.
  EXPECT_EQ(rows_of(file("a.rs")), 2);
  EXPECT_EQ(cached(), 1u);
}

// Rename onto an occupied path, the rules for relative_path and root_id, non-canonical spellings,
// and refusals.
TEST_F(StoreRoutes, RenameMovesTheChunksAndRefusesPathsLeavingTheRoots) {
  put(file("a.rs"), chunks_n(3));
  put(file("b.rs"), chunks_n(2));
  cache_something();
  // Onto a path with chunks: those go first; only the moved rows count.
  auto r = rename(file("a.rs"), " " + file("b.rs") + " ");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true,"updated":3})");
  EXPECT_EQ(rows_of(file("a.rs")), 0);
  EXPECT_EQ(rows_of(file("b.rs")), 3);
  EXPECT_EQ(cached(), 0u);
  // Both manifest rows remain: rename touches only chunk rows.
  EXPECT_EQ(table_rows("rag_index_manifest"), 2);

  // The relative path and root id move only as the rules say.
  r = rename(file("b.rs"), file("c.rs"), ",\"relative_path\":\"project/c.rs\",\"root_id\":\"root2\"");
  EXPECT_EQ(r.body, R"({"ok":true,"updated":3})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE path = " + sql_text(file("c.rs")) +
                  " AND relative_path = 'project/c.rs' AND root_id = 'root2'"),
            3);
  // A blank relative_path together with root3 changes neither column. The count checks that the
  // rows still carry project/c.rs and root2.
  r = rename(file("c.rs"), file("d.rs"), ",\"relative_path\":\" \",\"root_id\":\"root3\"");
  EXPECT_EQ(r.body, R"({"ok":true,"updated":3})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE path = " + sql_text(file("d.rs")) +
                  " AND relative_path = 'project/c.rs' AND root_id = 'root2'"),
            3);

  // The new path is stored as sent (trimmed), not in the canonical form the path check resolved.
  const std::string dotted = project + "/./d2.rs", doubled = project + "//src/../d3.rs";
  // Three hops, from d.rs to dotted, to doubled, and back to d.rs. Each hop finds its rows only
  // under the exact string the previous rename stored.
  for (const auto& [from, to] : {std::pair{file("d.rs"), dotted}, {dotted, doubled}, {doubled, file("d.rs")}}) {
    r = rename(from, to);
    EXPECT_EQ(r.body, R"({"ok":true,"updated":3})") << to;
    EXPECT_EQ(rows_of(to), 3) << to;
  }

  // The same path after trimming: nothing changes, the cache is emptied all the same.
  cache_something();
  // The trailing spaces trim away, so the old and new paths are equal. updated is 0, but the cache
  // is still emptied because the edit succeeded.
  EXPECT_EQ(rename(file("d.rs"), file("d.rs") + "  ").body, R"({"ok":true,"updated":0})");
  EXPECT_EQ(cached(), 0u);

  // A new path that leaves the roots through "..", existing or not, is refused.
  for (const std::string& to : {root + "/../outside/d.rs", project + "/gone/../../../outside/d.rs"}) {
    // Both targets leave the roots through "..": one on disk and one through a directory that does
    // not exist. The rows stay at d.rs.
    auto refused = rename(file("d.rs"), to);
    EXPECT_EQ(refused.status, 400) << to;
    EXPECT_EQ(refused.body, error_body("path_outside_roots", "path is outside registered workspace roots: " + to));
  }
  EXPECT_EQ(rows_of(file("d.rs")), 3);

  // A relative path without a root id keeps the stored root ids; null counts as absent.
  r = rename(file("d.rs"), file("e.rs"), ",\"relative_path\":\"project/e.rs\",\"root_id\":null");
  EXPECT_EQ(r.body, R"({"ok":true,"updated":3})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE path = " + sql_text(file("e.rs")) +
                  " AND relative_path = 'project/e.rs' AND root_id = 'root2'"),
            3);
  // The reverse changes nothing: a root_id given without a relative_path is not applied, so the
  // rows keep project/e.rs and root2.
  r = rename(file("e.rs"), file("d.rs"), ",\"relative_path\":null,\"root_id\":\"root9\"");
  EXPECT_EQ(r.body, R"({"ok":true,"updated":3})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE path = " + sql_text(file("d.rs")) +
                  " AND relative_path = 'project/e.rs' AND root_id = 'root2'"),
            3);

  // An old path without chunks: the chunks under the new path still go.
  put(file("f.rs"), chunks_n(2));
  // nothing.rs has no rows, so updated is 0. The two rows already stored under f.rs are still
  // removed.
  EXPECT_EQ(rename(file("nothing.rs"), file("f.rs")).body, R"({"ok":true,"updated":0})");
  EXPECT_EQ(rows_of(file("f.rs")), 0);
  EXPECT_EQ(rows_of(file("d.rs")), 3);

  // A blank old path passes the path check and is refused by the store.
  cache_something();
  // A blank old path passes the root check but fails in the store with 400. The cache keeps its
  // entry because the edit failed.
  auto blank = rename(" ", file("e.rs"));
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, error_body("rag_rename_failed", "old_path and new_path required"));
  EXPECT_EQ(cached(), 1u);
}

TEST_F(StoreRoutes, ResetEmptiesTheIndexButKeepsMemoryAndTheGraph) {
  put(file("a.rs"), chunks_n(3));
  // A completed job row is seeded so that the reset's clearing of rag_index_jobs can be seen.
  exec("INSERT INTO rag_index_jobs (workspace_id, run_id, sequence, state, snapshot_json, updated_at) VALUES (" +
       sql_text(id) + ", 'r1', 1, 'completed', '{}', 1)");
  // Memory and graph rows sit in the same database and must survive the reset.
  memory_store::MemoryStore memory(db());
  ASSERT_TRUE(memory.upsert_candidates(id, {{"fact", "k", "v", std::nullopt}}).ok());
  graph_store::GraphStore graphs(db());
  ASSERT_TRUE(graphs.persist_snapshot(id, graph_store::CpgGraphDto{{}, {}, project, 1, 0, 0}).ok());
  cache_something();
  auto r = post("/rag/reset", ws_body(), confirm());
  EXPECT_EQ(r.status, 200);
  // deleted counts the chunk rows removed (3), not the rows of the other tables.
  EXPECT_EQ(r.body, R"({"deleted":3,"ok":true})");
  for (const char* table : {"rag_chunks", "rag_embedding_identity", "rag_index_manifest", "rag_index_jobs"}) {
    EXPECT_EQ(table_rows(table), 0) << table;
  }
  EXPECT_EQ(table_rows("memory_items", "scope"), 1);
  EXPECT_EQ(table_rows("graph_snapshots"), 1);
  EXPECT_EQ(cached(), 0u);
  // A second reset still answers 200, with deleted 0.
  EXPECT_EQ(post("/rag/reset", ws_body(), confirm()).body, R"({"deleted":0,"ok":true})");
}

TEST_F(StoreRoutes, EditsRefuseInTheOrderGuardWorkspacePaths) {
  put(file("a.rs"), chunks_n(1));
  const std::string other(64, 'e');
  struct Case {
    std::string path;
    std::string body;
    test_support::HeaderList headers;
    int status;
    std::string reply;
  } cases[] = {
      // No confirmation, even for an unregistered workspace.
      {"/rag/delete", "{\"workspace_id\":" + json_quote(other) + ",\"paths\":[]}", {{"x-corvanti-workspace", other}}, 403,
       confirm_refusal()},
      {"/rag/rename", "{\"workspace_id\":\"x\",\"old_path\":\"a\",\"new_path\":\"b\"}", {}, 403, confirm_refusal()},
      {"/rag/reset", "{\"workspace_id\":\"x\"}", {}, 403, confirm_refusal()},
      // The workspace check comes before the empty-list answer and the path check.
      {"/rag/delete", "{\"workspace_id\":" + json_quote(other) + ",\"paths\":[]}",
       {{"x-corvanti-workspace", other}, {"x-corvanti-confirm", "1"}}, 400,
       error_body("validation_failed", not_registered(other))},
      {"/rag/delete", "{\"workspace_id\":\"  \",\"paths\":[\"/etc/passwd\"]}",
       {{"x-corvanti-workspace", id}, {"x-corvanti-confirm", "1"}}, 400,
       error_body("validation_failed", "workspace_id required")},
      {"/rag/rename", "{\"workspace_id\":" + json_quote(id) + ",\"old_path\":\"/etc/a\",\"new_path\":\"b\"}",
       {{"x-corvanti-confirm", "1"}}, 400,
       error_body("validation_failed", "X-Corvanti-Workspace required; call POST /workspaces/register first")},
      {"/rag/reset", "{\"workspace_id\":" + json_quote(id) + "}", {{"x-corvanti-workspace", other}, {"x-corvanti-confirm", "1"}},
       400, error_body("validation_failed", "workspace_id mismatch: header '" + other + "' != body '" + id + "'")},
      // A padded id in the body matches the header.
      {"/rag/reset", "{\"workspace_id\":" + json_quote(" " + id + "\t") + "}",
       {{"x-corvanti-workspace", id}, {"x-corvanti-confirm", "1"}}, 200, R"({"deleted":1,"ok":true})"},
  };
  // raw_post sends only the listed headers. The results show the confirmation check (403) comes
  // first, then the workspace checks, then the empty-list answer and the path check.
  for (const Case& c : cases) {
    auto r = raw_post(c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.path << " " << c.body;
  }

  // Bodies that do not decode are refused before the mutate guard.
  const std::string kJson(test_support::kJsonData);
  // These bodies carry no confirmation header, yet they get 422, 400 or 415, so decoding happens
  // before the guard. Array forms reveal the field counts: 2 for DeleteRequest, 5 for
  // RenameRequest and 1 for WorkspaceBody.
  test_support::expect_rejections(
      backend->port(), backend->token_header(),
      {{"/rag/delete", "application/json", "{\"workspace_id\":\"x\"}", 422, kJson + "missing field `paths` at line 1 column 20"},
       {"/rag/delete", "application/json", "[\"x\"]", 422,
        kJson + "invalid length 1, expected struct DeleteRequest with 2 elements at line 1 column 5"},
       {"/rag/rename", "application/json", "[\"x\",\"a\"]", 422,
        kJson + "invalid length 2, expected struct RenameRequest with 5 elements at line 1 column 9"},
       {"/rag/reset", "application/json", "[]", 422,
        kJson + "invalid length 0, expected struct WorkspaceBody with 1 element at line 1 column 2"},
       {"/rag/reset", "application/json", "{\"workspace_id\":1}", 422,
        kJson + "workspace_id: invalid type: integer `1`, expected a string at line 1 column 17"},
       {"/rag/delete", "text/plain", "{}", 415, std::string(test_support::kExpectJson)}});
}

TEST_F(StoreRoutes, ChunksListAFileInLineOrder) {
  std::vector<rag_store::RagChunkIn> many;
  for (int i = 99; i >= 0; --i) many.push_back(chunk(i * 10 + 1, "chunk " + std::to_string(i)));
  put(file("big.rs"), many);
  struct Case {
    std::string rest;
    std::size_t count;
  } cases[] = {{"", 40}, {",\"limit\":null", 40}, {",\"limit\":0", 1}, {",\"limit\":5", 5}, {",\"limit\":500", 80}};
  for (const Case& c : cases) {
    // The path is sent padded and trimmed before lookup.
    auto r = post("/rag/chunks", ws_body(",\"path\":" + json_quote(" " + file("big.rs") + " ") + c.rest));
    ASSERT_EQ(r.status, 200) << c.rest << r.body;
    auto body = test_support::HistoryClient::json(r);
    EXPECT_EQ(body.find("count")->number_as_double(), static_cast<double>(c.count)) << c.rest;
    ASSERT_EQ(body.find("chunks")->as_array().size(), c.count);
    EXPECT_EQ(body.find("chunks")->as_array().front().find("start_line")->number_as_double(), 1.0);
  }
  // Keys are sorted at both levels, and every listed chunk carries score 1.0.
  auto one = post("/rag/chunks", ws_body(",\"path\":" + json_quote(file("big.rs")) + ",\"limit\":1"));
  EXPECT_EQ(one.body, "{\"chunks\":[{\"content\":\"chunk 0\",\"end_line\":10,\"language\":\"rust\",\"path\":" +
                          json_quote(file("big.rs")) +
                          ",\"relative_path\":\"project/big.rs\",\"root_id\":\"root1\",\"score\":1.0,\"start_line\":1}],"
                          "\"count\":1,\"ok\":true,\"source\":\"backend_sqlite\"}");
  // An unknown path is an empty list, not an error.
  EXPECT_EQ(post("/rag/chunks", ws_body(",\"path\":\"/nothing/here\"")).body,
            R"({"chunks":[],"count":0,"ok":true,"source":"backend_sqlite"})");
  EXPECT_EQ(post("/rag/chunks", ws_body(",\"path\":\"  \"")).body, error_body("path_required", "path is required"));
  EXPECT_EQ(post("/rag/chunks", R"({"workspace_id":" ","path":"x"})").body,
            error_body("validation_failed", "workspace_id required"));
  test_support::expect_rejections(
      backend->port(), backend->token_header(),
      {{"/rag/chunks", "application/json", R"({"workspace_id":"x","path":"p","limit":-1})", 422,
        std::string(test_support::kJsonData) + "limit: invalid value: integer `-1`, expected u32 at line 1 column 41"},
       {"/rag/chunks", "application/json", R"(["x"])", 422,
        std::string(test_support::kJsonData) + "invalid length 1, expected struct ChunksRequest with 3 elements at line 1 column 5"}});
}

// put stores an mtime of 1700000000.0. b.rs is moved to a fractional time and n.rs to NULL.
TEST_F(StoreRoutes, ModificationTimesOfTheWorkspaceAndOfOnePath) {
  put(file("a.rs"), chunks_n(2));
  put(file("b.rs"), chunks_n(1));
  exec("UPDATE rag_chunks SET mtime = 1700000001.5 WHERE path = " + sql_text(file("b.rs")));
  put(file("n.rs"), chunks_n(1));
  exec("UPDATE rag_chunks SET mtime = NULL WHERE path = " + sql_text(file("n.rs")));
  const std::string q = "workspaceId=" + test_support::query_escape(id);
  auto all = get("/rag/mtimes?" + q);
  ASSERT_EQ(all.status, 200) << all.body;
  auto body = test_support::HistoryClient::json(all);
  // count is 2: the row with a NULL mtime is left out of the workspace list.
  EXPECT_EQ(body.find("count")->number_as_double(), 2.0);
  std::map<std::string, std::string> seen;
  for (const auto& e : body.find("mtimes")->as_array()) {
    seen[e.find("path")->as_string()] = std::to_string(e.find("mtime")->number_as_double());
  }
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{file("a.rs"), std::to_string(1700000000.0)},
                                                       {file("b.rs"), std::to_string(1700000001.5)}}));
  // The raw body shows the fraction written as 1700000001.5, with the mtime key before path.
  EXPECT_NE(all.body.find("{\"mtime\":1700000001.5,\"path\":"), std::string::npos) << all.body;

  // The padded path is trimmed. For n.rs, the single-path route answers null instead of leaving it
  // out.
  EXPECT_EQ(get("/rag/mtime?" + q + "&path=" + test_support::query_escape(" " + file("b.rs"))).body,
            "{\"mtime\":1700000001.5,\"ok\":true,\"path\":" + json_quote(file("b.rs")) + "}");
  EXPECT_EQ(get("/rag/mtime?" + q + "&path=" + test_support::query_escape(file("n.rs"))).body,
            "{\"mtime\":null,\"ok\":true,\"path\":" + json_quote(file("n.rs")) + "}");
  // A time that is not a finite number is answered as null by both routes.
  put(file("inf.rs"), chunks_n(1));
  // The literal 1e999 overflows to infinity when stored as a real number.
  exec("UPDATE rag_chunks SET mtime = 1e999 WHERE path = " + sql_text(file("inf.rs")));
  EXPECT_EQ(get("/rag/mtime?" + q + "&path=" + test_support::query_escape(file("inf.rs"))).body,
            "{\"mtime\":null,\"ok\":true,\"path\":" + json_quote(file("inf.rs")) + "}");
  // The workspace list includes the infinite row as null, unlike the NULL row it omits.
  EXPECT_NE(get("/rag/mtimes?" + q).body.find("{\"mtime\":null,\"path\":" + json_quote(file("inf.rs")) + "}"),
            std::string::npos);
  // The row is removed so it does not affect the refusal cases below.
  exec("DELETE FROM rag_chunks WHERE path = " + sql_text(file("inf.rs")));

  // "+" in a query string decodes to a space, so path=+ is blank. The workspace checks come before
  // the path check, as the "/rag/mtime?path=" case shows.
  struct Case {
    std::string target;
    std::string reply;
  } cases[] = {
      {"/rag/mtimes", error_body("workspace_id_required", "workspace_id is required")},
      {"/rag/mtimes?workspace_id=%20", error_body("workspace_id_required", "workspace_id is required")},
      {"/rag/mtime?path=", error_body("workspace_id_required", "workspace_id is required")},
      {"/rag/mtime?" + q, error_body("path_required", "path is required")},
      {"/rag/mtime?" + q + "&path=+", error_body("path_required", "path is required")},
      {"/rag/mtimes?workspace_id=" + std::string(64, 'a'),
       error_body("validation_failed", "workspace_id mismatch: header '" + id + "' != body '" + std::string(64, 'a') + "'")},
  };
  for (const Case& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 400) << c.target;
    EXPECT_EQ(r.body, c.reply) << c.target;
  }
  // A workspace with nothing stored.
  const std::string empty_id = api->register_workspace({outside});
  test_support::HeaderList h{backend->token_header(), {"x-corvanti-workspace", empty_id}};
  auto none = api->send("GET", "/rag/mtimes?workspace_id=" + empty_id, h, "");
  EXPECT_EQ(none.body, R"({"count":0,"mtimes":[],"ok":true})");
}

TEST_F(StoreRoutes, StoreFailuresAre400ForEditsAnd500ForReads) {
  put(file("a.rs"), chunks_n(2));
  cache_something();
  // With the chunk table renamed, every route below fails at its store step.
  exec("ALTER TABLE rag_chunks RENAME TO rag_chunks_away");
  struct Case {
    std::string method, target, body;
    int status;
    std::string code;
  } cases[] = {
      {"POST", "/rag/delete", ws_body(",\"paths\":[" + json_quote(file("a.rs")) + "]"), 400, "rag_delete_failed"},
      {"POST", "/rag/rename", ws_body(",\"old_path\":" + json_quote(file("a.rs")) + ",\"new_path\":" + json_quote(file("b.rs"))),
       400, "rag_rename_failed"},
      {"POST", "/rag/reset", ws_body(), 400, "rag_reset_failed"},
      {"POST", "/rag/chunks", ws_body(",\"path\":\"a\""), 500, "rag_chunks_failed"},
      {"GET", "/rag/mtimes?workspace_id=" + id, "", 500, "rag_mtimes_failed"},
      {"GET", "/rag/mtime?workspace_id=" + id + "&path=a", "", 500, "rag_mtime_failed"},
  };
  // Edits answer 400 and reads 500. Each error names rag_chunks and carries no retryable field.
  for (const Case& c : cases) {
    auto r = c.method == "GET" ? get(c.target) : post(c.target, c.body, confirm());
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    auto body = test_support::HistoryClient::json(r);
    EXPECT_EQ(body.find("code")->as_string(), c.code) << c.target;
    EXPECT_NE(body.find("error")->as_string().find("rag_chunks"), std::string::npos) << r.body;
    EXPECT_FALSE(body.find("retryable"));
  }
  // Once the table is restored, the cached entry and a.rs's 2 rows are still there: the failed
  // edits changed nothing and did not invalidate.
  exec("ALTER TABLE rag_chunks_away RENAME TO rag_chunks");
  EXPECT_EQ(cached(), 1u);
  EXPECT_EQ(rows_of(file("a.rs")), 2);
}

}  // namespace
