// POST /conversations/restore of a backup holding values that the history could not read back (a
// BLOB or text that is not UTF-8 for a message, a BLOB title, "yes" for archived, a NULL key): 400 with the value
// named, nothing changed, and every route of the project still answering; a number where text is read
// restores as its text.

#include <gtest/gtest.h>

#include <fstream>

#include "http/history_fixture.hpp"
#include "support/digest.hpp"

namespace {

namespace fs = std::filesystem;
using history_e2e::HistoryRoutes;
using test_support::HistoryClient;
using test_support::json_quote;
using test_support::query_escape;

struct RestoreChecks : HistoryRoutes {
  test_support::TempDir tmp;  // the temporary directory of staged files

  void SetUp() override {
    HistoryRoutes::SetUp();
    env.set("TMPDIR", tmp.path().string());
  }

  test_support::HttpResponse restore(std::string_view body) {
    return api.send("POST", "/conversations/restore",
                    {{"x-corvanti-token", backend.token()}, {"x-corvanti-workspace", api.workspace()}, {"x-corvanti-confirm", "1"}},
                    body);
  }
  std::string rows() {
    std::string out;
    for (const char* sql : {"SELECT quote(id) || quote(project_path) || quote(title) || quote(archived) FROM conversations ORDER BY id",
                            "SELECT quote(conv_id) || quote(role) || quote(content) FROM messages ORDER BY id",
                            "SELECT quote(project_path) || quote(conv_id) FROM active_conversations ORDER BY 1"}) {
      for (const auto& row : column(sql)) out += row + "\n";
    }
    return test_support::sha256_hex(out);
  }
  // The backup `bytes` with `change` made on it.
  std::string altered(const std::string& bytes, const std::string& change) {
    const fs::path path = dir.path() / ("altered-" + std::to_string(++made_) + ".db");
    std::ofstream(path, std::ios::binary) << bytes;
    {
      auto conn = sqlite::Connection::open(path.string());
      EXPECT_TRUE(conn.ok());
      EXPECT_TRUE(conn->exec(change).ok()) << change;
    }
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t staged_leftovers() {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(tmp.path())) n += e.path().filename().string().find("corvanti-") == 0;
    return n;
  }
  int made_ = 0;
};

TEST_F(RestoreChecks, AValueTheHistoryCouldNotReadBackIsRefusedAndTheProjectStaysReadable) {
  ASSERT_EQ(api.save(project, "user", "question").status, 200);
  ASSERT_EQ(api.save(project, "assistant", "answer").status, 200);
  auto backup = api.post("/conversations/backup", "{}");
  ASSERT_EQ(backup.status, 200) << backup.body;
  const std::string before = rows();

  struct Case {
    const char* change;
    const char* invalid;
  } cases[] = {
      {"UPDATE messages SET content = x'00ff' WHERE role = 'assistant'", "messages.content"},
      {"UPDATE messages SET content = CAST(x'c328' AS TEXT)", "messages.content"},
      {"UPDATE conversations SET title = CAST('t' AS BLOB)", "conversations.title"},
      {"UPDATE conversations SET archived = 'yes'", "conversations.archived"},
      // A primary key that is not an INTEGER one takes NULL, which no reader takes back.
      {"UPDATE conversations SET id = NULL", "conversations.id"},
      {"UPDATE active_conversations SET project_path = NULL", "active_conversations.project_path"},
      {"UPDATE messages SET role = x'75736572'", "messages.role"},
  };
  for (const Case& c : cases) {
    auto r = restore(altered(backup.body, c.change));
    EXPECT_EQ(r.status, 400) << c.change << ": " << r.body;
    EXPECT_EQ(r.body, error_body("conversations_restore_failed", std::string("backup has an invalid value in ") + c.invalid))
        << c.change;
    EXPECT_EQ(rows(), before) << c.change;
    EXPECT_EQ(staged_leftovers(), 0u) << c.change;
    // Every route of the project, and the next backup, still answer.
    EXPECT_EQ(api.load(project).status, 200) << c.change;
    EXPECT_EQ(api.list(project).status, 200) << c.change;
    EXPECT_EQ(api.get("/conversations/export-all?project=" + query_escape(project)).status, 200) << c.change;
    EXPECT_EQ(api.post("/conversations/backup", "{}").status, 200) << c.change;
  }

  // A message text made anew on every read (twenty megabytes from a few bytes of the file), and a
  // table of the full-text module (with its hidden columns) in place of the active rows.
  for (const auto& [change, table] : std::vector<std::pair<std::string, std::string>>{
           {"ALTER TABLE messages DROP COLUMN content; ALTER TABLE messages ADD COLUMN content GENERATED ALWAYS AS "
            "(printf('%.*c', 20000000 + id, 'x')) VIRTUAL",
            "messages"},
           {"DROP TABLE active_conversations; CREATE VIRTUAL TABLE active_conversations USING fts5(project_path, conv_id)",
            "active_conversations"}}) {
    auto r = restore(altered(backup.body, change));
    EXPECT_EQ(r.body, error_body("conversations_restore_failed", "backup missing table " + table)) << change;
    EXPECT_EQ(r.status, 400) << change;
    EXPECT_EQ(rows(), before) << change;
    EXPECT_EQ(staged_leftovers(), 0u) << change;
  }

  // Indexes whose check computes SQL for every row: a function's (a tenth of a second for each call
  // here, many seconds at most), or many comparisons.
  std::string whens;
  for (int i = 0; i < 2000; ++i) whens += " WHEN " + std::to_string(1000 + i) + " THEN 1";
  for (const std::string& change : std::vector<std::string>{"CREATE INDEX heavy ON messages(length(printf('%.*c', 20000000, content)))",
                                                         "CREATE INDEX e ON messages(conv_id) WHERE CASE timestamp" + whens +
                                                             " ELSE 0 END = 0"}) {
    auto r = restore(altered(backup.body, change));
    EXPECT_EQ(r.body, error_body("conversations_restore_failed", "backup missing table messages")) << change;
    EXPECT_EQ(r.status, 400) << change;
    EXPECT_EQ(rows(), before) << change;
    EXPECT_EQ(staged_leftovers(), 0u) << change;
  }

  // A number where text is read (in a column without a declared type, where it stays a number) is
  // stored as its text, and reads back.
  auto numbered = restore(altered(backup.body,
                                  "CREATE TABLE c2 (id, project_path, title, created, updated, archived);"
                                  "INSERT INTO c2 SELECT * FROM conversations; DROP TABLE conversations;"
                                  "ALTER TABLE c2 RENAME TO conversations; UPDATE conversations SET title = 42"));
  ASSERT_EQ(numbered.status, 200) << numbered.body;
  auto listed = api.list(project);
  ASSERT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"title\":\"42\""), std::string::npos) << listed.body;
  EXPECT_EQ(api.load(project).status, 200);
  EXPECT_EQ(api.post("/conversations/backup", "{}").status, 200);
}

}  // namespace
