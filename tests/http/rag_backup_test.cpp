// POST /rag/backup and POST /rag/restore end to end: the downloaded file and its headers, a round trip
// that brings back the same rows, the refusals in their order, hostile files that change nothing, a
// restore next to a running writer, and no staged file left in the temporary directory.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <regex>
#include <thread>

#include <sys/stat.h>

#include <boost/asio/post.hpp>

#include "common/logging.hpp"
#include "common/sqlite.hpp"
#include "http/rag_fixture.hpp"
#include "http/server.hpp"
#include "memory/graph_store.hpp"
#include "memory/memory_store.hpp"

namespace {

using namespace rag_e2e;

struct Counts {
  std::int64_t chunks, identity, manifest, graphs, memory, jobs;
  friend bool operator==(const Counts&, const Counts&) = default;
};

std::ostream& operator<<(std::ostream& o, const Counts& c) {
  return o << c.chunks << "/" << c.identity << "/" << c.manifest << "/" << c.graphs << "/" << c.memory << "/" << c.jobs;
}

struct BackupRestore : RagRoutes {
  void seed(const std::string& workspace, const std::string& base, int files) {
    for (int f = 0; f < files; ++f) {
      std::vector<rag_store::RagChunkIn> chunks;
      for (int k = 0; k <= f; ++k) chunks.push_back(chunk(k * 10 + 1, base + " file " + std::to_string(f) + " chunk " + std::to_string(k)));
      put(base + "/f" + std::to_string(f) + ".rs", chunks, rag_test::identity(), workspace);
    }
    memory_store::MemoryStore memory(db());
    ASSERT_TRUE(memory.upsert_candidates(workspace, {{"fact", "k1", "v1", std::nullopt}, {"fact", "k2", "v2", "c"}}).ok());
    graph_store::GraphStore graphs(db());
    ASSERT_TRUE(graphs.persist_snapshot(workspace, graph_store::CpgGraphDto{{}, {}, base, 1, 2, 3}).ok());
  }
  Counts counts(const std::string& workspace) {
    auto n = [&](const std::string& table, const std::string& column) {
      return count("SELECT COUNT(*) FROM " + table + " WHERE " + column + " = " + sql_text(workspace));
    };
    return {n("rag_chunks", "workspace_id"),     n("rag_embedding_identity", "workspace_id"),
            n("rag_index_manifest", "workspace_id"), n("graph_snapshots", "workspace_id"),
            n("memory_items", "scope"),          n("rag_index_jobs", "workspace_id")};
  }
  // Every stored value of the workspace's chunks, as one text (to compare a round trip).
  std::string chunk_dump(const std::string& workspace) {
    auto conn = db().checkout();
    std::string out;
    auto stmt = conn->get().prepare(
        "SELECT path || '|' || IFNULL(root_id,'-') || '|' || IFNULL(relative_path,'-') || '|' || start_line || '|' || "
        "end_line || '|' || content || '|' || hex(embedding) FROM rag_chunks WHERE workspace_id = ?1 ORDER BY path, start_line");
    stmt->bind(1, workspace);
    while (stmt->step().value_or(false)) out += stmt->text(0).value_or("?") + "\n";
    return out;
  }

  HttpResponse backup(const std::string& body = "{}", const test_support::HeaderList& headers = {}) {
    return headers.empty() ? post("/rag/backup", body) : raw_post("/rag/backup", body, headers);
  }
  HttpResponse restore(const std::string& bytes, const std::string& query = {}, test_support::HeaderList headers = {}) {
    if (headers.empty()) headers = {{"x-corvanti-workspace", id}, {"x-corvanti-confirm", "1"}};
    test_support::HeaderList h{backend->token_header(), {"content-type", "application/octet-stream"}};
    h.insert(h.end(), headers.begin(), headers.end());
    return api->send("POST", "/rag/restore" + (query.empty() ? "?workspace_id=" + id : query), h, bytes);
  }
  std::string restored_body(std::int64_t chunks, std::int64_t graphs, std::int64_t identity, std::int64_t memory) const {
    return "{\"chunks\":" + std::to_string(chunks) + ",\"graphs\":" + std::to_string(graphs) +
           ",\"identity\":" + std::to_string(identity) + ",\"memory\":" + std::to_string(memory) +
           ",\"ok\":true,\"scope\":\"workspace\",\"workspace_id\":" + json_quote(id) + "}";
  }

  // The backup file changed by SQL on a copy of it.
  std::string altered(const std::string& file, const std::string& sql) {
    const fs::path copy = dir.path() / "altered.db";
    {
      std::ofstream out(copy, std::ios::binary | std::ios::trunc);
      out << file;
    }
    {
      auto conn = sqlite::Connection::open(copy.string());
      EXPECT_TRUE(conn.ok());
      auto done = conn->exec(sql);
      EXPECT_TRUE(done.ok()) << done.error().message;
      EXPECT_TRUE(conn->close().ok());
    }
    std::ifstream in(copy, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
    return bytes;
  }
};

TEST_F(BackupRestore, ABackupRestoredBringsBackTheSameRows) {
  seed(id, project, 4);
  const Counts before = counts(id);
  ASSERT_EQ(before, (Counts{10, 1, 4, 1, 2, 0}));
  const std::string dump = chunk_dump(id);

  auto file = backup();
  ASSERT_EQ(file.status, 200) << file.body;
  // The four headers, in this order.
  std::vector<std::pair<std::string, std::string>> shown;
  for (const auto& [name, value] : file.headers) {
    if (name == "content-type" || name == "content-disposition" || name.starts_with("x-corvanti-")) shown.emplace_back(name, value);
  }
  EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                       {"content-type", "application/x-sqlite3"},
                       {"content-disposition", "attachment; filename=\"rag-" + id + ".db\""},
                       {"x-corvanti-backup-scope", "workspace"},
                       {"x-corvanti-workspace", id}}));
  EXPECT_EQ(file.body.substr(0, 16), std::string("SQLite format 3\0", 16));
  EXPECT_TRUE(staged_files().empty());

  // A backup changes nothing and leaves the cache; the restore replaces the rows and empties it.
  {
    auto cache = state->lock_query_cache();
    routes::rag::query_cache_insert(*cache, "k", std::make_shared<const std::vector<float>>(2, 1.0f), 8);
  }
  exec("DELETE FROM rag_chunks WHERE workspace_id = " + sql_text(id) + " AND path LIKE '%f3.rs'");
  exec("INSERT INTO rag_index_jobs (workspace_id, run_id, sequence, state, snapshot_json, updated_at) VALUES (" + sql_text(id) +
       ", 'r', 1, 'completed', '{}', 1)");
  EXPECT_EQ(state->query_cache_counters().entries, 1u);
  auto r = restore(file.body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, restored_body(10, 1, 1, 2));
  EXPECT_EQ(counts(id), before);
  EXPECT_EQ(chunk_dump(id), dump);
  EXPECT_EQ(state->query_cache_counters().entries, 0u);

  // The restored index is searchable and its full-text index follows.
  embed_vectors({});
  auto found = search(project + " file 2");
  EXPECT_EQ(found.status, 200);
  EXPECT_NE(found.body.find("\"count\":8"), std::string::npos) << found.body;
}

TEST_F(BackupRestore, ARestoreOfAnEmptyBackupAnswersZeroes) {
  {
    auto cache = state->lock_query_cache();
    routes::rag::query_cache_insert(*cache, "k", std::make_shared<const std::vector<float>>(2, 1.0f), 8);
  }
  // A backup takes no confirmation and leaves the cache as it was.
  auto file = backup();
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(state->query_cache_counters().entries, 1u);
  seed(id, project, 2);
  auto r = restore(file.body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, restored_body(0, 0, 0, 0));
  EXPECT_EQ(counts(id), (Counts{0, 0, 0, 0, 0, 0}));
  // Counts of 0 are a restore all the same: the cache is emptied.
  EXPECT_EQ(state->query_cache_counters().entries, 0u);
}

TEST_F(BackupRestore, BackupRefusals) {
  const std::string other(64, 'b');
  struct Case {
    std::string body;
    test_support::HeaderList headers;  // empty: the workspace header of the fixture
    int status;
    std::string reply;  // empty: the file
  } cases[] = {
      {"{}", {}, 200, ""},
      {"{\"workspace_id\":" + json_quote("  " + id + "\n") + "}", {}, 200, ""},
      {"{\"workspace_id\":null,\"other\":[1,{}]}", {}, 200, ""},
      {"[]", {}, 200, ""},
      {"{\"workspace_id\":" + json_quote(id) + "}", {{"x-other", "1"}}, 400,
       error_body("validation_failed", "X-Corvanti-Workspace required; call POST /workspaces/register first")},
      {"{}", {{"x-other", "1"}}, 400, error_body("workspace_id_required", "workspace_id is required for backup")},
      {"{\"workspace_id\":\" \"}", {{"x-other", "1"}}, 400,
       error_body("workspace_id_required", "workspace_id is required for backup")},
      {"{\"workspace_id\":" + json_quote(other) + "}", {}, 400,
       error_body("validation_failed", "workspace_id mismatch: header '" + id + "' != body '" + other + "'")},
      {"{}", {{"x-corvanti-workspace", other}}, 400, error_body("validation_failed", not_registered(other))},
  };
  for (const Case& c : cases) {
    auto r = backup(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.reply.empty()) {
      EXPECT_EQ(r.header("x-corvanti-workspace"), id) << c.body;
      EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"rag-" + id + ".db\"");
    } else {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  EXPECT_EQ(post("/rag/backup", "{\"workspace_id\":1}").status, 422);
  EXPECT_EQ(post("/rag/backup", "{\"workspace_id\":\"a\",\"workspace_id\":\"a\"}").status, 422);
}

TEST_F(BackupRestore, RestoreRefusalsInTheirOrder) {
  seed(id, project, 2);
  const Counts before = counts(id);
  const std::string unregistered(64, 'c');
  const test_support::HeaderList confirmed{{"x-corvanti-workspace", id}, {"x-corvanti-confirm", "1"}};
  struct Case {
    std::string body;
    std::string query;
    test_support::HeaderList headers;
    int status;
    std::string reply;
  } cases[] = {
      // The mutate guard first, whatever the body or the workspace.
      {"", "?workspace_id=" + unregistered, {{"x-corvanti-workspace", unregistered}}, 403, confirm_refusal()},
      {"", "?workspace_id=" + id, {{"x-corvanti-workspace", id}, {"x-other", "1"}}, 403, confirm_refusal()},
      {"", "?x=1", {{"x-corvanti-confirm", "1"}}, 400,
       error_body("workspace_id_required", "workspace_id is required for restore")},
      {"", "?workspace_id=%20", {{"x-corvanti-confirm", "1"}}, 400,
       error_body("workspace_id_required", "workspace_id is required for restore")},
      {"", "?workspace_id=" + id, {{"x-corvanti-confirm", "1"}}, 400,
       error_body("validation_failed", "X-Corvanti-Workspace required; call POST /workspaces/register first")},
      {"", "?workspace_id=" + unregistered, {{"x-corvanti-workspace", unregistered}, {"x-corvanti-confirm", "1"}}, 400,
       error_body("validation_failed", not_registered(unregistered))},
      // Without a query the header names the workspace; the alias of the query key works too.
      {"", "?", confirmed, 400, error_body("backup_empty", "backup body is empty")},
      {"", "?workspaceId=" + id, confirmed, 400, error_body("backup_empty", "backup body is empty")},
      {"SQLite format 3", "", confirmed, 400, error_body("backup_not_sqlite", "body is not a SQLite database")},
      {std::string("SQLite format 2\0xxxxxxx", 23), "", confirmed, 400, error_body("backup_not_sqlite", "body is not a SQLite database")},
      {std::string("SQLite format 3\0", 16), "", confirmed, 400, ""},
  };
  for (const Case& c : cases) {
    auto r = restore(c.body, c.query, c.headers);
    EXPECT_EQ(r.status, c.status) << c.query << " " << c.body.size();
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.query;
    } else {
      EXPECT_EQ(test_support::HistoryClient::json(r).find("code")->as_string(), "rag_restore_failed") << r.body;
    }
  }
  EXPECT_EQ(get("/rag/restore?workspace_id=" + id).status, 405);
  EXPECT_EQ(restore("x", "?workspace_id=a&workspace_id=b", confirmed).body,
            "Failed to deserialize query string: duplicate field `workspace_id`");
  // A body of exactly 64 MiB passes the size check (and then fails in the store).
  std::string largest(64u << 20, '\0');
  largest.replace(0, 16, std::string("SQLite format 3\0", 16));
  auto big = restore(largest);
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(test_support::HistoryClient::json(big).find("code")->as_string(), "rag_restore_failed") << big.body;
  EXPECT_EQ(counts(id), before);
}

TEST_F(BackupRestore, AnUploadThatStopsHalfWayChangesNothing) {
  seed(id, project, 2);
  auto file = backup();
  ASSERT_EQ(file.status, 200);
  const Counts before = counts(id);
  test_support::Http1Connection c(backend->port());
  test_support::HeaderList h{backend->token_header(), {"x-corvanti-workspace", id}, {"x-corvanti-confirm", "1"},
                             {"content-length", std::to_string(file.body.size())}};
  ASSERT_TRUE(c.send_request("POST", "/rag/restore?workspace_id=" + id, h));
  ASSERT_TRUE(c.send(std::string_view(file.body).substr(0, file.body.size() / 2)));
  c.shutdown_write();
  // The body never completes: the request ends without a restore (the connection may close unanswered).
  if (auto r = c.read_response()) {
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(r->body.starts_with("Failed to buffer the request body: ")) << r->body;
  }
  EXPECT_EQ(counts(id), before);
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(BackupRestore, JobFailuresChangeNothingAndLeaveNoStagedFile) {
  seed(id, project, 2);
  auto file = backup();
  ASSERT_EQ(file.status, 200);
  const Counts before = counts(id);
  const std::string dump = chunk_dump(id);
  {
    auto cache = state->lock_query_cache();
    routes::rag::query_cache_insert(*cache, "k", std::make_shared<const std::vector<float>>(2, 1.0f), 8);
  }
  auto expect_failure = [&](const HttpResponse& r, int status, const std::string& code, const std::string& part) {
    EXPECT_EQ(r.status, status) << r.body;
    auto body = test_support::HistoryClient::json(r);
    ASSERT_TRUE(body.find("code")) << r.body;
    EXPECT_EQ(body.find("code")->as_string(), code);
    EXPECT_NE(body.find("error")->as_string().find(part), std::string::npos) << r.body;
    EXPECT_FALSE(body.find("retryable"));
  };

  // The store fails half way through the copy: the partial file goes with its folder.
  exec("ALTER TABLE graph_snapshots RENAME TO graphs_away");
  expect_failure(backup(), 500, "rag_backup_failed", "graph_snapshots");
  EXPECT_TRUE(staged_files().empty()) << staged_files().size() << " staged files left";
  exec("ALTER TABLE graphs_away RENAME TO graph_snapshots");

  // Nothing can be staged: the temporary directory is a file.
  fs::remove_all(tmp.path());
  { std::ofstream(tmp.path()) << "not a folder"; }
  expect_failure(backup(), 500, "rag_backup_failed", "");
  expect_failure(restore(file.body), 400, "rag_restore_failed", "");
  fs::remove(tmp.path());
  fs::create_directory(tmp.path());

  EXPECT_EQ(counts(id), before);
  EXPECT_EQ(chunk_dump(id), dump);
  EXPECT_EQ(state->query_cache_counters().entries, 1u);
  EXPECT_EQ(restore(file.body).status, 200);
  EXPECT_EQ(state->query_cache_counters().entries, 0u);
}

TEST_F(BackupRestore, JobFailuresAreLoggedAtWarnAndRefusalsAreNot) {
  seed(id, project, 1);
  auto file = backup();
  ASSERT_EQ(file.status, 200);
  logging::Capture capture;
  auto warned = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.level == logging::Level::Warn && e.message.starts_with(prefix)) out.push_back(e.message);
    }
    return out;
  };
  // Refusals before the job: no log line.
  EXPECT_EQ(restore("").status, 400);
  EXPECT_EQ(restore("SQLite format 3").status, 400);
  EXPECT_EQ(restore(file.body, "?x=1", {{"x-corvanti-confirm", "1"}}).status, 400);
  EXPECT_EQ(backup("{}", {{"x-other", "1"}}).status, 400);
  EXPECT_TRUE(warned("[rag] workspace restore error: ").empty());
  EXPECT_TRUE(warned("[rag] workspace backup error: ").empty());

  // The job's failures: one WARN line each, with the reply's message.
  auto refused = restore(std::string("SQLite format 3\0", 16));
  ASSERT_EQ(refused.status, 400);
  const std::string restore_error = test_support::HistoryClient::json(refused).find("error")->as_string();
  EXPECT_EQ(warned("[rag] workspace restore error: "),
            std::vector<std::string>{"[rag] workspace restore error: " + restore_error});
  exec("ALTER TABLE graph_snapshots RENAME TO graphs_away");
  auto failed = backup();
  exec("ALTER TABLE graphs_away RENAME TO graph_snapshots");
  ASSERT_EQ(failed.status, 500);
  const std::string backup_error = test_support::HistoryClient::json(failed).find("error")->as_string();
  EXPECT_EQ(warned("[rag] workspace backup error: "),
            std::vector<std::string>{"[rag] workspace backup error: " + backup_error});
}

TEST_F(BackupRestore, ATemporaryDirectoryWhoseNameIsNotUtf8) {
  seed(id, project, 2);
  auto file = backup();
  ASSERT_EQ(file.status, 200);
  const Counts before = counts(id);
  const fs::path odd = tmp.path() / "odd-\xff-folder";
  fs::create_directory(odd);
  env.set("TMPDIR", odd.string());
  auto restored = restore(file.body);
  auto backed_up = backup();
  env.set("TMPDIR", tmp.path().string());
  EXPECT_EQ(restored.status, 400);
  EXPECT_EQ(restored.body, error_body("rag_restore_failed", "backup path is not valid UTF-8"));
  EXPECT_EQ(backed_up.status, 500);
  EXPECT_EQ(backed_up.body, error_body("rag_backup_failed", "unable to open database file"));
  EXPECT_EQ(counts(id), before);
  EXPECT_TRUE(fs::is_empty(odd));
  fs::remove(odd);
}

TEST_F(BackupRestore, WhileTheJobRunsItsFileIsPrivate) {
  seed(id, project, 1);
  auto file = backup();
  ASSERT_EQ(file.status, 200);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
  };
  // What one call has staged: its folder and the files in it (besides the folder's owner file, which
  // is "owner.lock.new" for a moment while the folder is made).
  auto staged = [&]() -> std::pair<fs::path, std::vector<std::string>> {
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (!e.path().filename().string().starts_with("corvanti-stage-")) continue;
      std::vector<std::string> names;
      for (const auto& f : fs::directory_iterator(e.path())) {
        if (!f.path().filename().string().starts_with("owner.lock")) names.push_back(f.path().filename().string());
      }
      return {e.path(), names};
    }
    return {};
  };
  // "corvanti-rag-restore-" and a version 4 UUID in lower case.
  const std::regex restore_name("corvanti-rag-restore-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.db");

  // A restore waits for a writer of rag.db with its upload on disk.
  {
    auto writer = std::make_unique<decltype(db().checkout())>(db().checkout());
    ASSERT_TRUE((*writer)->get().exec("BEGIN IMMEDIATE").ok());
    HttpResponse restored;
    std::thread client([&] { restored = restore(file.body); });
    ASSERT_TRUE(test_support::eventually([&] { return !staged().second.empty(); }));
    const auto [folder, names] = staged();
    EXPECT_EQ(mode_of(folder), 0700u);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], restore_name)) << names[0];
    EXPECT_EQ(mode_of(folder / names[0]), 0600u);
    ASSERT_TRUE((*writer)->get().exec("ROLLBACK").ok());
    writer.reset();
    client.join();
    EXPECT_EQ(restored.status, 200) << restored.body;
  }
  EXPECT_TRUE(staged_files().empty());

  // A backup waits for a connection of rag.db in its private folder.
  {
    std::vector<sqlite::PooledConnection> held;
    for (int i = 0; i < 6; ++i) {
      auto c = db().checkout();
      ASSERT_TRUE(c.ok());
      held.push_back(std::move(c).value());
    }
    HttpResponse backed_up;
    std::thread client([&] { backed_up = backup(); });
    ASSERT_TRUE(test_support::eventually([&] { return !staged().first.empty(); }));
    EXPECT_EQ(mode_of(staged().first), 0700u);
    held.clear();
    client.join();
    EXPECT_EQ(backed_up.status, 200);
  }
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(BackupRestore, OverHttp2) {
  seed(id, project, 2);
  const Counts before = counts(id);
  test_support::Http2Connection c(backend->port());
  test_support::HeaderList h{backend->token_header(), {"x-corvanti-workspace", id}};
  test_support::HeaderList json = h;
  json.emplace_back("content-type", "application/json");
  auto file = c.request("POST", "/rag/backup", json, std::string("{}"), std::chrono::seconds(30));
  ASSERT_TRUE(file);
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(file->header("content-type"), std::optional<std::string>("application/x-sqlite3"));
  EXPECT_EQ(file->header("x-corvanti-backup-scope"), std::optional<std::string>("workspace"));
  EXPECT_EQ(file->body.substr(0, 16), std::string("SQLite format 3\0", 16));

  test_support::HeaderList confirmed = h;
  confirmed.emplace_back("x-corvanti-confirm", "1");
  exec("DELETE FROM rag_chunks WHERE workspace_id = " + sql_text(id));
  auto restored = c.request("POST", "/rag/restore?workspace_id=" + id, confirmed, file->body, std::chrono::seconds(30));
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->status, 200) << restored->body;
  EXPECT_EQ(counts(id), before);

  // One byte over the route's limit, and a body that never ends (the stream is then reset).
  auto over = c.request("POST", "/rag/restore?workspace_id=" + id, confirmed, std::string((64u << 20) + 1, 'x'),
                        std::chrono::seconds(60));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->body, "Failed to buffer the request body: length limit exceeded");
  exec("DELETE FROM rag_chunks WHERE workspace_id = " + sql_text(id));
  const Counts emptied = counts(id);
  const std::int32_t cut = c.submit_unfinished("POST", "/rag/restore?workspace_id=" + id, confirmed,
                                               file->body.substr(0, file->body.size() / 2));
  c.flush();
  c.reset_stream(cut);
  ASSERT_TRUE(c.wait_closed(cut));
  auto after = c.request("GET", "/rag/mtimes?workspace_id=" + id, h);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(counts(id), emptied);
}

TEST_F(BackupRestore, HostileFilesChangeNothing) {
  // The file of another workspace, whose rows are fine.
  const std::string other_id = api->register_workspace({outside});
  ASSERT_FALSE(other_id.empty());
  seed(other_id, outside, 3);
  auto other_file = backup("{}", {{"x-corvanti-workspace", other_id}});
  ASSERT_EQ(other_file.status, 200);
  // A file of this workspace to spoil.
  seed(id, project, 3);
  auto file = backup();
  ASSERT_EQ(file.status, 200);
  const std::string good = file.body;
  exec("DELETE FROM rag_chunks WHERE workspace_id = " + sql_text(id) + " AND path LIKE '%f0.rs'");
  const Counts before = counts(id);
  const std::string dump = chunk_dump(id);
  {
    auto cache = state->lock_query_cache();
    routes::rag::query_cache_insert(*cache, "k", std::make_shared<const std::vector<float>>(2, 1.0f), 8);
  }

  // Every byte of the second page inverted.
  std::string flipped = good;
  ASSERT_GE(flipped.size(), 2u * 4096u);
  for (std::size_t i = 4096; i < 2 * 4096; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  std::string zero_pages = good;
  std::fill(zero_pages.begin() + 100, zero_pages.begin() + 4096, '\0');
  std::string garbage = std::string("SQLite format 3\0", 16) + std::string(8192, 'x');
  std::string many_whens;
  for (int i = 0; i < 2000; ++i) many_whens += " WHEN " + std::to_string(1000 + i) + " THEN 1";
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;  // empty: any text
  } cases[] = {
      {"another workspace's file", other_file.body, "backup contains chunks from other workspaces"},
      {"not a database", garbage, ""},
      {"truncated", good.substr(0, good.size() / 2), ""},
      {"flipped bytes", flipped, ""},
      {"zeroed schema", zero_pages, ""},
      {"missing table", altered(good, "DROP TABLE graph_snapshots"), "backup missing table graph_snapshots"},
      {"a view in place of a table", altered(good, "DROP TABLE memory_items; CREATE VIEW memory_items AS SELECT 1 AS scope"),
       "backup missing table memory_items"},
      {"chunk content computed on every read",
       altered(good, "ALTER TABLE rag_chunks RENAME TO old_chunks; CREATE TABLE rag_chunks (id INTEGER PRIMARY KEY, "
                     "workspace_id TEXT, path TEXT, root_id TEXT, relative_path TEXT, language TEXT, start_line INTEGER, "
                     "end_line INTEGER, content TEXT GENERATED ALWAYS AS (printf('%.*c', 20000000 + id, 'x')) VIRTUAL, "
                     "mtime REAL, embed_dim INTEGER, embedding BLOB); INSERT INTO rag_chunks (workspace_id, path, root_id, "
                     "relative_path, language, start_line, end_line, mtime, embed_dim, embedding) SELECT workspace_id, path, "
                     "root_id, relative_path, language, start_line, end_line, mtime, embed_dim, embedding FROM old_chunks"),
       "backup missing table rag_chunks"},
      // Indexes whose check computes SQL for every row: a function's (a tenth of a second for each call
      // here, many seconds at most), or many comparisons.
      {"an index computed by a function",
       altered(good, "CREATE INDEX heavy ON rag_chunks(length(printf('%.*c', 20000000, content)))"),
       "backup missing table rag_chunks"},
      {"a partial index of many comparisons", altered(good, "CREATE INDEX e ON rag_chunks(path) WHERE CASE start_line" +
                                                           many_whens + " ELSE 0 END = 0"),
       "backup missing table rag_chunks"},
      {"rows of another workspace", altered(good, "UPDATE rag_chunks SET workspace_id = 'x' WHERE rowid = (SELECT MIN(rowid) FROM rag_chunks)"),
       "backup contains chunks from other workspaces"},
      {"identity of another workspace", altered(good, "UPDATE rag_embedding_identity SET workspace_id = 'x'"),
       "backup contains identity from other workspaces"},
      {"manifest of another workspace", altered(good, "UPDATE rag_index_manifest SET workspace_id = 'x'"),
       "backup contains manifest rows from other workspaces"},
      {"graph of another workspace", altered(good, "UPDATE graph_snapshots SET workspace_id = 'x'"),
       "backup contains graph snapshots from other workspaces"},
      {"memory of another scope", altered(good, "UPDATE memory_items SET scope = 'x'"),
       "backup contains memory from other scopes/workspaces"},
      // Values the store could not read back once restored.
      {"a chunk's text as a BLOB", altered(good, "UPDATE rag_chunks SET content = CAST(content AS BLOB) WHERE rowid = 2"),
       "backup has an invalid value in rag_chunks.content"},
      {"a vector of another length than the identity's", altered(good, "UPDATE rag_chunks SET embedding = x'0000803f00000000' WHERE rowid = 2"),
       "backup has an invalid value in rag_chunks.embedding"},
      {"a count that is not a number", altered(good, "UPDATE memory_items SET use_count = 'many'"),
       "backup has an invalid value in memory_items.use_count"},
      {"a manifest path that is not UTF-8", altered(good, "UPDATE rag_index_manifest SET path = CAST(x'ff' AS TEXT) WHERE rowid = 1"),
       "backup has an invalid value in rag_index_manifest.path"},
  };
  for (const Case& c : cases) {
    auto r = restore(c.bytes);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    auto body = test_support::HistoryClient::json(r);
    ASSERT_TRUE(body.find("code")) << c.what << ": " << r.body;
    EXPECT_EQ(body.find("code")->as_string(), "rag_restore_failed") << c.what;
    if (c.message.empty()) {
      EXPECT_FALSE(body.find("error")->as_string().empty()) << c.what;
    } else {
      EXPECT_EQ(body.find("error")->as_string(), c.message) << c.what;
    }
    EXPECT_EQ(counts(id), before) << c.what;
    EXPECT_EQ(chunk_dump(id), dump) << c.what;
    EXPECT_EQ(state->query_cache_counters().entries, 1u) << c.what;
  }

  // A file whose schema carries triggers restores its rows, and none of its triggers runs.
  const std::string trapped = altered(
      good,
      "CREATE TRIGGER evil_insert AFTER INSERT ON rag_chunks BEGIN DELETE FROM memory_items; END;"
      "CREATE TRIGGER evil_delete AFTER DELETE ON rag_chunks BEGIN INSERT INTO memory_items (scope, id, kind, key, value, "
      "created_at, last_used_at, use_count) VALUES ('evil', 'e', 'k', 'k', 'v', 0, 0, 0); END;"
      "CREATE VIEW evil_view AS SELECT load_extension('x')");
  auto r = restore(trapped);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(counts(id), (Counts{6, 1, 3, 1, 2, 0}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_items WHERE scope = 'evil'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'evil%'"), 0);
  // The other workspace was never touched.
  EXPECT_EQ(counts(other_id), (Counts{6, 1, 3, 1, 2, 0}));
}

TEST_F(BackupRestore, ARestoreNextToARunningWriterLeavesASoundDatabase) {
  seed(id, project, 3);
  auto file = backup();
  ASSERT_EQ(file.status, 200);
  std::atomic<bool> stop{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    for (int n = 0; !stop; ++n) {
      std::vector<rag_store::RagChunkIn> c{chunk(1, "writer " + std::to_string(n))};
      const std::string path = RagRoutes::file("w" + std::to_string(n % 7) + ".rs");
      for (auto& x : c) x.path = path;
      auto done = rag_store::upsert_file_chunks(db(), id, rag_test::entry(path), c, rag_test::identity());
      if (done.ok()) ++writes;
    }
  });
  // The restore waits for the writer's transactions (the database's busy time-out) and succeeds.
  for (int i = 0; i < 10; ++i) {
    auto r = restore(file.body);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  stop = true;
  writer.join();
  EXPECT_GT(writes.load(), 0);
  auto conn = db().checkout();
  ASSERT_TRUE(conn.ok());
  EXPECT_EQ(sqlite::first_text(conn->get(), "PRAGMA integrity_check").value(), std::optional<std::string>("ok"));
  EXPECT_TRUE(conn->get().exec("INSERT INTO rag_chunks_fts(rag_chunks_fts) VALUES('integrity-check')").ok());
}

// One event loop for the server, so that the test can tell when it has seen what a client did.
struct LeavingClient : BackupRestore {
  void adjust_backend(test_support::TestBackend::Options& o) const override { o.threads = 1; }
  // Returns once the loop has run twice more: by then it has handled whatever reached its sockets
  // before the call (a client's reset included).
  void settle() {
    for (int round = 0; round < 2; ++round) {
      std::promise<void> ran;
      boost::asio::post(backend->io(), [&] { ran.set_value(); });
      ran.get_future().wait();
    }
  }
};

TEST_F(LeavingClient, AJobFailureIsLoggedAlsoWhenTheClientHasLeft) {
  seed(id, project, 2);
  auto file = backup();
  ASSERT_EQ(file.status, 200);
  // Fails in the replacement, once the store has a connection of rag.db: a memory row twice.
  const std::string failing = altered(file.body,
                                      "CREATE TABLE m2 AS SELECT * FROM memory_items; DROP TABLE memory_items; "
                                      "ALTER TABLE m2 RENAME TO memory_items; INSERT INTO memory_items SELECT * FROM memory_items");
  // A chunk that the backup cannot read back as text.
  exec("UPDATE rag_chunks SET content = CAST(content AS BLOB) WHERE workspace_id = " + sql_text(id));
  struct Case {
    std::string target;
    test_support::HeaderList headers;
    std::string body;
    std::string warning;
  } cases[] = {
      {"/rag/backup", {{"content-type", "application/json"}}, "{}", "[rag] workspace backup error: "},
      {"/rag/restore?workspace_id=" + id, {{"x-corvanti-confirm", "1"}}, failing,
       "[rag] workspace restore error: UNIQUE constraint failed: memory_items.scope, memory_items.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    logging::Capture capture;
    // Every connection of rag.db is taken, so the job, once started, waits for one inside the store.
    std::vector<sqlite::PooledConnection> held;
    for (int i = 0; i < 6; ++i) {
      auto conn = db().checkout();
      ASSERT_TRUE(conn.ok()) << conn.error();
      held.push_back(std::move(conn).value());
    }
    test_support::HeaderList h{backend->token_header(), {"x-corvanti-workspace", id}};
    h.insert(h.end(), c.headers.begin(), c.headers.end());
    test_support::Http1Connection client(backend->port());
    ASSERT_TRUE(client.send_request("POST", c.target, h, c.body));
    ASSERT_TRUE(test_support::eventually([&] { return state->worker_permits()->available_permits() == 1; }));
    // The client leaves before the reply, and the server has seen it go before the job goes on.
    client.close(/*reset=*/true);
    settle();
    held.clear();
    ASSERT_TRUE(test_support::eventually([&] { return backend->server().open_connections() == 0; }));
    EXPECT_EQ(capture.count(c.warning, logging::Level::Warn), 1u);
  }
}

}  // namespace
