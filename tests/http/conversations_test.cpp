// The conversation routes end to end: exports over HTTP, backup and restore of a workspace (the round
// trip, the untouched neighbours, every refusal leaving history as it was and no staged file), the
// route's own body limit, and a damaged history database.

#include <gtest/gtest.h>

#include <fstream>

#include "history/database.hpp"
#include "http/history_fixture.hpp"
#include "http/message.hpp"
#include "support/digest.hpp"

namespace {

namespace fs = std::filesystem;
using history_e2e::HistoryRoutes;
using test_support::HeaderList;
using test_support::HistoryClient;
using test_support::json_quote;
using test_support::query_escape;
using wire_types::JsonValue;

struct Conversations : HistoryRoutes {
  test_support::TempDir tmp;  // the temporary directory of staged files
  // A second client on the same backend and token; SetUp gives it its own workspace rooted at
  // `outside`, so a restore of `api`'s workspace can be checked against rows it must not touch.
  test_support::HistoryClient outside_api{backend.port(), backend.token()};

  void SetUp() override {
    HistoryRoutes::SetUp();
    // Set after the base SetUp, so TMPDIR is in place before any request of the test body.
    env.set("TMPDIR", tmp.path().string());
    outside_api.set_workspace(outside_api.register_workspace({outside}));
    // An empty id means the registration failed, and every later check on `outside` would be
    // meaningless.
    ASSERT_FALSE(outside_api.workspace().empty());
  }

  // Per project: three conversations of four messages (even m is "user", odd is "assistant"), each
  // followed by POST /conversations, which leaves a fourth, empty active one. Two projects thus
  // give 8 conversations, 24 messages and 2 active rows, the counts the restore test expects.
  void seed() {
    for (const auto& p : {project, other_project}) {
      for (int c = 0; c < 3; ++c) {
        for (int m = 0; m < 4; ++m) ASSERT_EQ(api.save(p, m % 2 ? "assistant" : "user", p + " c" + std::to_string(c) + " m" + std::to_string(m)).status, 200);
        ASSERT_EQ(api.post("/conversations", "{\"project\":" + json_quote(p) + "}").status, 200);
      }
    }
    ASSERT_EQ(outside_api.save(outside, "user", "outside message").status, 200);
    // Archives the conversations whose title ends in "c1 m0", so the archived column holds both
    // values in the digests.
    exec("UPDATE conversations SET archived = 1 WHERE title LIKE '%c1 m0'");
  }
  // The rows of a set of projects (message ids left out: a restore numbers them anew, keeping the
  // order within each conversation).
  std::string digest(const std::string& where) {
    // Rows of the three tables are concatenated one per line and hashed, so two states compare as
    // one string; ids and ordering make the text deterministic.
    std::string out;
    for (const std::string& sql :
         {"SELECT id || project_path || title || created || updated || archived FROM conversations WHERE " + where + " ORDER BY id",
          "SELECT m.conv_id || role || content || timestamp FROM messages m JOIN conversations c ON c.id = m.conv_id WHERE " + where +
              " ORDER BY m.conv_id, m.id",
          "SELECT project_path || conv_id FROM active_conversations c WHERE " + where + " ORDER BY project_path"}) {
      // Messages are filtered through their conversation's project by the join, and
      // active_conversations is aliased `c` so the same `where` on project_path fits all three
      // queries.
      for (const auto& row : column(sql)) out += row + "\n";
    }
    return test_support::sha256_hex(out);
  }
  // Matches every project path under the workspace root, i.e. both `project` and `other_project`.
  std::string workspace_rows() { return digest("project_path LIKE '" + root + "/%'"); }
  std::string outside_rows() { return digest("project_path = '" + outside + "'"); }
  std::size_t staged_leftovers() {
    std::size_t n = 0;
    // find() == 0 is a prefix test; the bool adds 0 or 1.
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) n += e.path().filename().string().find("corvanti-") == 0;
    return n;
  }
  // Sends the confirm header every restore here needs; `query` lets a test add workspace_id.
  test_support::HttpResponse restore(std::string_view body, const std::string& query = "") {
    return api.send("POST", "/conversations/restore" + query,
                    {{"x-corvanti-token", backend.token()}, {"x-corvanti-workspace", api.workspace()}, {"x-corvanti-confirm", "1"}},
                    body);
  }
  std::string export_all(const std::string& p) {
    std::string doc = api.get("/conversations/export-all?project=" + query_escape(p)).body;
    // The export carries its own time, which differs per call; cutting at "exported_at" lets two
    // exports of the same rows compare equal. Without that key the whole document is kept.
    const auto at = doc.find("\"exported_at\"");
    return at == std::string::npos ? doc : doc.substr(0, at);
  }
};

TEST_F(Conversations, ExportsAreTextPlainInEveryFormat) {
  ASSERT_EQ(api.save(project, "user", "a \"quoted\" question").status, 200);
  const std::string id = HistoryClient::json(api.list(project)).find("active")->as_string();
  const std::string base = "/conversations/export?project=" + query_escape(project) + "&conv_id=" + id;
  // The empty format is the default, and "MD" and "Csv" check that format names are matched
  // regardless of case; every one is served as text/plain.
  for (const char* format : {"", "&format=json", "&format=MD", "&format=Csv"}) {
    auto r = api.get(base + format);
    EXPECT_EQ(r.status, 200) << format;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8") << format;
  }
  // CSV doubles the quotes inside a field, so the content a "quoted" question becomes "a
  // ""quoted"" question".
  EXPECT_TRUE(api.get(base + "&format=csv").body.starts_with("role,content,timestamp\n\"user\",\"a \"\"quoted\"\" question\",\""));
  EXPECT_TRUE(api.get(base).body.starts_with("{\n  \"created\": \""));
  auto unsupported = api.get(base + "&format=txt");
  EXPECT_EQ(unsupported.status, 500);
  EXPECT_EQ(unsupported.body, error_body("conversation_export_failed", "Failed to export conversation: Unsupported export format: txt"));
  auto all = api.get("/conversations/export-all?project=" + query_escape(project));
  EXPECT_EQ(all.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(all.body.ends_with("\"project\": " + json_quote(project) + "\n}"));
}

TEST_F(Conversations, BackupWipeRestoreGivesEverythingBack) {
  seed();
  const std::string before = workspace_rows();
  const std::string outside_before = outside_rows();
  const std::string exported = export_all(project);
  ASSERT_FALSE(exported.empty());

  auto backup = api.post("/conversations/backup", "{}");
  ASSERT_EQ(backup.status, 200) << backup.body;
  EXPECT_EQ(backup.header("content-type"), "application/x-sqlite3");
  EXPECT_EQ(backup.header("content-disposition"), "attachment; filename=\"conversations-" + api.workspace() + ".db\"");
  EXPECT_EQ(backup.header("x-corvanti-backup-scope"), "workspace");
  EXPECT_EQ(backup.header("x-corvanti-workspace"), api.workspace());
  // The length 16 keeps the terminating NUL of the SQLite magic, which a plain literal conversion
  // would drop.
  EXPECT_TRUE(backup.body.starts_with(std::string("SQLite format 3\0", 16)));
  EXPECT_EQ(staged_leftovers(), 0u);

  for (const auto& p : {project, other_project}) {
    ASSERT_EQ(api.post("/conversations/wipe-all", "{\"project\":" + json_quote(p) + "}", confirm()).status, 200);
  }
  // Without this the restore check below could pass on rows that were never removed.
  ASSERT_NE(workspace_rows(), before);
  // Written after the backup: the restore must keep it, so outside rows match this later state and
  // not the one before.
  ASSERT_EQ(outside_api.save(outside, "assistant", "written meanwhile").status, 200);
  const std::string outside_meanwhile = outside_rows();

  // The workspace id is wrapped in encoded spaces; a 200 shows the padded id is still accepted.
  auto restored = restore(backup.body, "?workspace_id=%20" + api.workspace() + "%20");
  ASSERT_EQ(restored.status, 200) << restored.body;
  // 8 conversations, 24 messages and 2 active rows, as produced by seed() for two projects.
  EXPECT_EQ(restored.body, "{\"active\":2,\"conversations\":8,\"messages\":24,\"ok\":true,\"scope\":\"workspace\",\"workspace_id\":" +
                               json_quote(api.workspace()) + "}");
  EXPECT_EQ(workspace_rows(), before);
  EXPECT_EQ(export_all(project), exported);
  EXPECT_EQ(outside_rows(), outside_meanwhile);
  EXPECT_NE(outside_rows(), outside_before);
  EXPECT_EQ(staged_leftovers(), 0u);
  // The database keeps working after the restore's connection went away.
  EXPECT_EQ(api.save(project, "user", "after the restore").status, 200);
}

TEST_F(Conversations, RefusedRestoresChangeNothingAndLeaveNoFile) {
  seed();
  auto backup = api.post("/conversations/backup", "{\"workspace_id\":" + json_quote(api.workspace()) + "}");
  ASSERT_EQ(backup.status, 200);
  auto outside_backup = outside_api.post("/conversations/backup", "{}");
  ASSERT_EQ(outside_backup.status, 200);
  const std::string before = workspace_rows() + outside_rows();

  std::string flipped = backup.body;
  // Inverts the first 12 bytes of every 4096-byte page except page 0, so the SQLite header stays
  // valid while later pages are damaged; page + 12 <= size keeps every write inside the string.
  for (std::size_t page = 4096; page + 12 <= flipped.size(); page += 4096) {
    for (std::size_t i = page; i < page + 12; ++i) flipped[i] = static_cast<char>(~flipped[i]);
  }
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string code;
    std::string message;  // empty: any message
  } cases[] = {
      {"empty", "", 400, "backup_empty", "backup body is empty"},
      {"not SQLite", "PK\x03\x04 zip file", 400, "backup_not_sqlite", "body is not a SQLite database"},
      {"only the magic", "SQLite format 3", 400, "backup_not_sqlite", "body is not a SQLite database"},
      {"another workspace's backup", outside_backup.body, 400, "conversations_restore_failed",
       "backup contains conversations outside workspace roots"},
      {"truncated", backup.body.substr(0, backup.body.size() / 2), 400, "conversations_restore_failed", ""},
      {"flipped bytes", flipped, 400, "conversations_restore_failed", ""},
      {"header and garbage", std::string("SQLite format 3\0", 16) + std::string(5000, 'z'), 400, "conversations_restore_failed",
       "file is not a database"},
  };
  // Whatever the refusal, both workspaces' rows must be unchanged and no staged file left.
  for (const auto& c : cases) {
    auto r = restore(c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    const JsonValue body = HistoryClient::json(r);
    ASSERT_TRUE(body.is_object()) << c.what;
    EXPECT_EQ(body.find("code")->as_string(), c.code) << c.what;
    if (!c.message.empty()) {
      EXPECT_EQ(body.find("error")->as_string(), c.message) << c.what;
    }
    EXPECT_EQ(workspace_rows() + outside_rows(), before) << c.what;
    EXPECT_EQ(staged_leftovers(), 0u) << c.what;
  }
}

TEST_F(Conversations, RestoreHasItsOwnBodyLimit) {
  // 60 MiB reach the restore handler (and fail in the store), while the backup route refuses them.
  std::string big = std::string("SQLite format 3\0", 16) + std::string(60u * 1024 * 1024, '\0');
  auto r = restore(big);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(HistoryClient::json(r).find("code")->as_string(), "conversations_restore_failed");
  auto refused = api.post("/conversations/backup", big);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  // One byte over 64 MiB is refused before the handler, before the mutate guard.
  test_support::Http1Connection c(backend.port());
  ASSERT_TRUE(c.send("POST /conversations/restore HTTP/1.1\r\nhost: 127.0.0.1\r\nx-corvanti-token: " + backend.token() +
                     "\r\nexpect: 100-continue\r\ncontent-length: " + std::to_string(http::kRestoreBodyLimit + 1) + "\r\n\r\n"));
  auto over = c.read_response();
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(staged_leftovers(), 0u);
}

// A history database damaged before the first request: truncated, with flipped bytes, or not a
// database at all (its connections then never open: the pool's 30-second build wait, then that
// failure for good).
enum class Damage { Truncated, Flipped, NotADatabase };

struct DamagedDatabase : Conversations, ::testing::WithParamInterface<Damage> {
  void TestBody() override {}
};

// The history file is written directly before any request: WAL mode, the backup schema and 2000
// conversations with 100-byte titles in one transaction, so the file spans enough pages for the
// damage below to hit table data.
TEST_P(DamagedDatabase, EachRouteAnswersItsFailureWithSqlitesText) {
  const fs::path db = db_path();
  fs::create_directories(db.parent_path());
  {
    auto conn = sqlite::Connection::open(db.string());
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(conn->exec("PRAGMA journal_mode=WAL").ok());
    ASSERT_TRUE(conn->exec(history::kBackupSchemaBatch).ok());
    auto tx = sqlite::Transaction::begin(*conn);
    for (int i = 0; i < 2000; ++i) {
      ASSERT_TRUE(sqlite::execute(*conn, "INSERT INTO conversations (id, project_path, title, created, updated) VALUES (?1, ?2, ?3, 'c', 'u')",
                                  "c" + std::to_string(i), project, std::string(100, 't'))
                      .ok());
    }
    ASSERT_TRUE(tx->commit().ok());
  }
  std::string bytes;
  {
    std::ifstream in(db, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::string expected;
  switch (GetParam()) {
    case Damage::Truncated:
      // Half the file is gone, so pages the schema points to are missing.
      bytes.resize(bytes.size() / 2);
      expected = "database disk image is malformed";
      break;
    case Damage::Flipped:
      // Same 12-byte inversion per page as in the refused-restore test, leaving the header
      // readable.
      for (std::size_t page = 4096; page + 12 <= bytes.size(); page += 4096) {
        for (std::size_t i = page; i < page + 12; ++i) bytes[i] = static_cast<char>(~bytes[i]);
      }
      expected = "database disk image is malformed";
      break;
    case Damage::NotADatabase:
      // 8192 bytes with no SQLite header; connections then fail to open, giving the pool-timeout
      // text.
      bytes = std::string(8192, 'n');
      expected = "Failed to create SQLite connection pool: timed out waiting for connection: file is not a database";
      break;
  }
  // trunc replaces the whole file, so none of the valid bytes remain past the new end.
  std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;

  struct Route {
    std::string method, target, body, code, prefix;
  } routes[] = {
      {"GET", "/conversations?project=" + query_escape(project), "", "conversations_list_failed", "Failed to list conversations: "},
      {"GET", "/history?project=" + query_escape(project), "", "history_load_failed", "Failed to load history: "},
      {"POST", "/history", "{\"project\":" + json_quote(project) + ",\"role\":\"user\",\"content\":\"x\"}", "history_save_failed",
       "Failed to save history: "},
      {"GET", "/conversations/export-all?project=" + query_escape(project), "", "conversations_export_failed",
       "Failed to export conversations: "},
      {"POST", "/conversations/auto-archive", "{\"project\":" + json_quote(project) + ",\"days\":1}",
       "conversations_auto_archive_failed", "Failed to auto-archive: "},
      {"POST", "/conversations/backup", "{}", "conversations_backup_failed", "Failed to backup conversations: "},
  };
  // Each route must answer 500 with its own code, its own message prefix, and SQLite's text
  // somewhere after it.
  for (const auto& route : routes) {
    auto r = api.send(route.method, route.target, api.headers(), route.body);
    EXPECT_EQ(r.status, 500) << route.target;
    const JsonValue body = HistoryClient::json(r);
    ASSERT_TRUE(body.is_object()) << route.target << ": " << r.body;
    EXPECT_EQ(body.find("code")->as_string(), route.code);
    const std::string& message = body.find("error")->as_string();
    EXPECT_TRUE(message.starts_with(route.prefix)) << message;
    EXPECT_NE(message.find(expected), std::string::npos) << route.target << ": " << message;
  }
  // The process and the routes that need no history stay up.
  EXPECT_FALSE(api.register_workspace({root}).empty());
}

// One run of the route test per kind of damage.
INSTANTIATE_TEST_SUITE_P(Damages, DamagedDatabase,
                         ::testing::Values(Damage::Truncated, Damage::Flipped, Damage::NotADatabase));

}  // namespace
