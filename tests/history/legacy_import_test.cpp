// The import of a project's older JSON history: the line and index readers, what is imported, when the
// folder is retired, and the rules that keep a repeated import from adding anything twice.

#include "history/legacy_import.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/logging.hpp"
#include "history/legacy_reader.hpp"
#include "history/store.hpp"
#include "history/store_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using history::ChatMessage;
using history_test::StoreFixture;

TEST(LegacyReader, ValidLinesOnlyInFileOrder) {
  // Each line is read alone as one JSON value. An object needs role, content and timestamp exactly
  // once each, all as strings; extra members are ignored and member order does not matter.
  const std::string text =
      "{\"role\":\"user\",\"content\":\"one\",\"timestamp\":\"t1\"}\r\n"
      "\n"
      "   \t \xc2\xa0\n"                                                      // blank (Unicode white space)
      "{\"role\":\"user\",\"content\":\"x\",\"timestamp\":\"t\"} trailing\n"   // text after the value
      "{\"role\":\"user\",\"content\":\"no stamp\"}\n"                         // missing member
      "{\"role\":\"user\",\"role\":\"user\",\"content\":\"c\",\"timestamp\":\"t\"}\n"  // member twice
      "{\"role\":1,\"content\":\"c\",\"timestamp\":\"t\"}\n"                   // not a string
      " \t{\"extra\":[1,{}],\"timestamp\":\"t2\",\"content\":\"two\",\"role\":\"tool\"} \r\n"
      "[\"assistant\",\"three\",\"t3\"]\n"
      "[\"assistant\",\"short\"]\n"
      "[\"a\",\"b\",\"c\",\"d\"]\n"
      "\xc2\xa0{\"role\":\"user\",\"content\":\"nbsp before\",\"timestamp\":\"t\"}\n"  // not JSON white space
      "{\"role\":\"user\",\"content\":\"cr\\r kept\",\"timestamp\":\"t4\"}\r\r\n"
      "{\"role\":\"user\",\"content\":\"last\",\"timestamp\":\"t5\"}";
  // Five of the fourteen lines survive. An array counts only with exactly three items, taken as
  // role, content and timestamp. Spaces, tabs and carriage returns around a value are JSON white
  // space and are dropped, while the escaped \r inside content is kept.
  const std::vector<ChatMessage> expected = {
      {"user", "one", "t1"}, {"tool", "two", "t2"}, {"assistant", "three", "t3"},
      {"user", "cr\r kept", "t4"}, {"user", "last", "t5"},
  };
  // The result keeps file order.
  EXPECT_EQ(history::parse_legacy_messages(text), expected);
  // Empty input yields no messages rather than an error.
  EXPECT_TRUE(history::parse_legacy_messages("").empty());
  // A byte-order mark makes the first line invalid.
  EXPECT_TRUE(history::parse_legacy_messages("\xef\xbb\xbf{\"role\":\"u\",\"content\":\"c\",\"timestamp\":\"t\"}").empty());
}

TEST(LegacyReader, IndexMembersAndTheirFallbacks) {
  // Entries that are not objects, or that lack a non-empty string id, are dropped. A title that is
  // missing or not a string falls back to 'New conversation', missing created and updated become
  // empty, and a repeated id is kept as a second entry.
  auto index = history::parse_legacy_index(
      R"({"active":"b","conversations":[{"id":"a","title":"T","created":"c","updated":"u","x":1},)"
      R"({"id":""},{"title":"no id"},7,{"id":"b","title":5},{"id":"a"}]})");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->conversations, (std::vector<history::LegacyConversation>{
                                      {"a", "T", "c", "u"}, {"b", "New conversation", "", ""}, {"a", "New conversation", "", ""}}));
  EXPECT_EQ(index->active, "b");
  // An empty active reads as no active. A conversations member that is not an array yields an
  // empty list, and so does a top-level array.
  EXPECT_EQ(history::parse_legacy_index(R"({"active":"","conversations":{}})")->active, std::nullopt);
  EXPECT_TRUE(history::parse_legacy_index("[]")->conversations.empty());
  // Only text that does not parse yields no index at all. The byte-order mark counts as such text.
  EXPECT_FALSE(history::parse_legacy_index("{").has_value());
  EXPECT_FALSE(history::parse_legacy_index("\xef\xbb\xbf{}").has_value());

  // An id is refused if it contains a slash, a backslash, a colon or a NUL, or if it is '.', '..'
  // or empty. Other dots and a leading space pass.
  for (const char* id : {"a/b", "a\\b", "C:x", "..", ".", ""}) EXPECT_FALSE(history::names_plain_file(id)) << id;
  EXPECT_FALSE(history::names_plain_file(std::string("x\0y", 3)));
  for (const char* id : {"conv-1", "a.b", "...", " x"}) EXPECT_TRUE(history::names_plain_file(id)) << id;
}

struct LegacyImport : StoreFixture {
  // The project lives under the fixture's temporary directory, and the legacy folder lies inside
  // it. Listing the project's conversations is what runs the import in these tests.
  fs::path project = dir.path() / "proj";
  fs::path legacy = project / ".corvanti";

  void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The file is written in binary mode, so the test's bytes, including invalid ones, reach the
    // file unchanged.
    std::ofstream(path, std::ios::binary) << text;
  }
  void index(const std::string& text) { write(legacy / "index.json", text); }
  // A conversation's file is its id plus '.json' inside the conversations folder.
  void conversation(const std::string& id, const std::string& text) { write(legacy / "conversations" / (id + ".json"), text); }
  // The content is spliced in unescaped, so it must not contain quotes or backslashes.
  static std::string line(const std::string& content) {
    return "{\"role\":\"user\",\"content\":\"" + content + "\",\"timestamp\":\"t\"}\n";
  }
  std::vector<std::string> contents(const std::string& conv) {
    return column("SELECT content FROM messages WHERE conv_id = '" + conv + "' ORDER BY id");
  }
  // Retired means the legacy folder is gone and the folder named by retired_folder exists, which
  // is what a successful rename leaves.
  bool retired() { return !fs::exists(legacy) && fs::exists(history::retired_folder(legacy)); }
  void list(const fs::path& p) { ASSERT_TRUE(history::list_conversations(db, p.string()).ok()); }
};

TEST_F(LegacyImport, NoIndexFileCostsNothingAndLogsNothing) {
  logging::Capture capture;
  // The conversations folder exists but index.json does not; without the index nothing is imported
  // or logged.
  fs::create_directories(legacy / "conversations");
  list(project);
  EXPECT_TRUE(history::load_messages(db, project.string(), std::nullopt).ok());
  EXPECT_EQ(capture.count("[history]"), 0u);
  EXPECT_EQ(count("conversations"), 0u);
}

TEST_F(LegacyImport, ImportsConversationsMessagesAndTheActiveOneThenRetiresTheFolder) {
  logging::Capture capture;
  // c1 has no file, so it becomes a row with the fallback title and no messages. c2's file
  // supplies two messages.
  index(R"({"active":"c1","conversations":[{"id":"c1"},{"id":"c2","title":"Second","created":"2023","updated":"2024"}]})");
  conversation("c2", line("a") + line("b"));
  list(project);
  // Imported rows take the listed project's path and the index's created and updated as given
  // (empty for c1), and are not archived.
  EXPECT_EQ(column("SELECT id || '|' || project_path || '|' || title || '|' || created || '|' || updated || '|' || archived "
                   "FROM conversations ORDER BY id"),
            (std::vector<std::string>{"c1|" + project.string() + "|New conversation|||0",
                                      "c2|" + project.string() + "|Second|2023|2024|0"}));
  EXPECT_EQ(contents("c2"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(history::get_active_conversation(db, project.string()).value(), "c1");
  EXPECT_TRUE(retired());
  EXPECT_EQ(capture.count("[history] Migrating from JSON at " + legacy.string()), 1u);
  EXPECT_EQ(capture.count("[history] Migration complete, renamed to " + legacy.string() + ".corvanti.migrated"), 1u);
  // Once retired, never again.
  capture.clear();
  // After retirement no index is found, so this listing logs nothing.
  list(project);
  EXPECT_EQ(capture.count("[history]"), 0u);
}

TEST_F(LegacyImport, WhatIsSkippedAndWhatStillRetiresTheFolder) {
  struct Case {
    const char* what;
    std::string index;
    bool retires;
    std::size_t conversations;
  } cases[] = {
      {"empty array", "[]", true, 0},
      {"no conversations array", R"({"conversations":"x"})", true, 0},
      {"byte-order mark", "\xef\xbb\xbf{\"conversations\":[{\"id\":\"x\"}]}", false, 0},
      {"not JSON", "{\"conversations\":", false, 0},
      {"not UTF-8", "{\"conversations\":[{\"id\":\"\xff\"}]}", false, 0},
  };
  for (const auto& c : cases) {
    // Each case starts clean: both folders are removed and all conversation rows are deleted.
    fs::remove_all(legacy);
    fs::remove_all(history::retired_folder(legacy));
    exec("DELETE FROM conversations");
    index(c.index);
    list(project);
    EXPECT_EQ(retired(), c.retires) << c.what;
    EXPECT_EQ(count("conversations"), c.conversations) << c.what;
  }
}

TEST_F(LegacyImport, IdsThatNameNoFileAndUnreadableFilesImportTheRowOnly) {
  // The id holds a JSON escape for NUL between 'x' and 'y'. If the name were cut at the NUL,
  // 'x.json' would be read, and that file is planted below.
  const std::string nul_id = std::string("x\\u0000y");
  index(R"({"conversations":[{"id":"a/b"},{"id":".."},{"id":"C:x"},{"id":")" + nul_id + R"("},{"id":"bad"},{"id":"dir"}]})");
  conversation("x", line("must not be read through a NUL"));
  conversation("bad", "{\"role\":\"user\",\"content\":\"\xff\",\"timestamp\":\"t\"}\n");
  // A directory named 'dir.json' stands where a file is expected.
  fs::create_directories(legacy / "conversations" / "dir.json");
  list(project);
  // All six ids become rows, none gets messages, and the folder still retires.
  EXPECT_EQ(count("conversations"), 6u);
  EXPECT_EQ(count("messages"), 0u);
  EXPECT_TRUE(retired());
}

TEST_F(LegacyImport, LinksToDevicesAndFifosAreNotRead) {
  // A conversation file that is a link to an endless device, or a FIFO nobody writes to: the row is
  // imported without messages, and the import neither blocks nor reads without end.
  index(R"({"conversations":[{"id":"zero"},{"id":"fifo"},{"id":"plain"}]})");
  fs::create_directories(legacy / "conversations");
  fs::create_symlink("/dev/zero", legacy / "conversations" / "zero.json");
  // A FIFO that nobody writes to would make a reader wait forever, and /dev/zero never ends, so
  // neither may be opened for reading.
  ASSERT_EQ(::mkfifo((legacy / "conversations" / "fifo.json").c_str(), 0600), 0);
  conversation("plain", line("kept"));
  list(project);
  EXPECT_EQ(count("conversations"), 3u);
  EXPECT_EQ(contents("plain"), std::vector<std::string>{"kept"});
  EXPECT_EQ(count("messages"), 1u);
  EXPECT_TRUE(retired());

  // An index that is such a link is not read: nothing imported, the folder kept.
  fs::remove_all(history::retired_folder(legacy));
  exec("DELETE FROM conversations");
  fs::create_directories(legacy);
  // With the index itself a link to /dev/zero, nothing is imported and the folder is not retired.
  fs::create_symlink("/dev/zero", legacy / "index.json");
  list(project);
  EXPECT_EQ(count("conversations"), 0u);
  EXPECT_TRUE(fs::exists(legacy));
}

TEST_F(LegacyImport, AnExistingConversationKeepsItsRowAndGetsNoMessages) {
  // The id already exists under another project. The import keeps that row's title and path and
  // adds none of the file's messages.
  auto existing = history::create_conversation(db, "/elsewhere", "Mine").value();
  ASSERT_TRUE(history::append_message(db, "/elsewhere", "user", "original", existing.id).ok());
  index(R"({"conversations":[{"id":")" + existing.id + R"(","title":"Imported","created":"c","updated":"u"}]})");
  conversation(existing.id, line("from the file"));
  list(project);
  EXPECT_EQ(one("SELECT title || '|' || project_path FROM conversations WHERE id = '" + existing.id + "'"), "Mine|/elsewhere");
  EXPECT_EQ(contents(existing.id), std::vector<std::string>{"original"});
}

TEST_F(LegacyImport, TheSameFolderCopiedIntoAnotherProjectAddsNothingToTheFirst) {
  index(R"({"active":"c1","conversations":[{"id":"c1"}]})");
  conversation("c1", line("once"));
  const fs::path copy = dir.path() / "copy";
  fs::create_directories(copy);
  fs::copy(legacy, copy / ".corvanti", fs::copy_options::recursive);
  list(project);
  // The copy's index names the same c1. Since c1 already exists, the second listing adds no
  // messages and no row for the copy.
  list(copy);
  EXPECT_EQ(contents("c1"), std::vector<std::string>{"once"});
  EXPECT_EQ(one("SELECT project_path FROM conversations WHERE id = 'c1'"), project.string());
  EXPECT_TRUE(history::list_conversations(db, copy.string()).value().empty());
}

TEST_F(LegacyImport, AFailedRenameAddsNoDuplicateLater) {
  index(R"({"conversations":[{"id":"c1"}]})");
  conversation("c1", line("one") + line("two"));
  // The retired name is taken by a folder that is not empty: the rename fails every time.
  write(history::retired_folder(legacy) / "keep", "x");
  // All three listings re-read the folder, yet each message appears once, because conversations
  // that already exist receive nothing from the file.
  for (int i = 0; i < 3; ++i) list(project);
  EXPECT_TRUE(fs::exists(legacy / "index.json"));
  EXPECT_EQ(contents("c1"), (std::vector<std::string>{"one", "two"}));
}

TEST_F(LegacyImport, TwoConcurrentFirstListingsImportEachMessageOnce) {
  std::string conversations, lines;
  for (int i = 0; i < 20; ++i) {
    conversations += std::string(i ? "," : "") + "{\"id\":\"c" + std::to_string(i) + "\"}";
    conversation("c" + std::to_string(i), line("m" + std::to_string(i) + "a") + line("m" + std::to_string(i) + "b"));
  }
  index("{\"conversations\":[" + conversations + "]}");
  // Both threads start with the folder unretired. The import must not add a message twice even
  // when both read the same files at once.
  std::thread other([&] { list(project); });
  list(project);
  other.join();
  EXPECT_EQ(count("messages"), 40u);
  // The number of distinct (conversation, content) pairs equals the total of 40 (20 conversations
  // with 2 messages each), so no message is duplicated.
  EXPECT_EQ(count("(SELECT DISTINCT conv_id, content FROM messages)"), 40u);
}

TEST_F(LegacyImport, AFailingStatementRollsBackAndKeepsTheFolder) {
  index(R"({"conversations":[{"id":"c1"},{"id":"c2"}]})");
  conversation("c1", line("one"));
  conversation("c2", line("two"));
  // The trigger refuses only c2's message. That neither c1's rows nor any conversation remain
  // shows that the whole import runs as one transaction, and the folder stays for the retry.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.content = 'two' BEGIN SELECT RAISE(ABORT, 'no'); END");
  list(project);
  EXPECT_EQ(count("conversations"), 0u);
  EXPECT_EQ(count("messages"), 0u);
  EXPECT_TRUE(fs::exists(legacy / "index.json"));
  exec("DROP TRIGGER refuse");
  list(project);
  EXPECT_EQ(count("messages"), 2u);
  EXPECT_TRUE(retired());
}

TEST_F(LegacyImport, EmptyActiveKeepsTheActiveOneAndAnyOtherReplacesIt) {
  // Creating a conversation makes it the project's active one, as the check below relies on.
  auto mine = history::create_conversation(db, project.string(), std::nullopt).value();
  index(R"({"active":"","conversations":[{"id":"c1"}]})");
  list(project);
  EXPECT_EQ(history::get_active_conversation(db, project.string()).value(), mine.id);
  // The folder is moved back so that a second import can run with a new index.
  fs::rename(history::retired_folder(legacy), legacy);
  index(R"({"active":"never-imported","conversations":[]})");
  list(project);
  // A non-empty active id replaces the current one even though it names no imported conversation.
  EXPECT_EQ(one("SELECT conv_id FROM active_conversations"), "never-imported");
}

TEST_F(LegacyImport, TheFolderOfTheLiveDatabaseIsNeverMigrated) {
  // The project is the folder that holds `.corvanti/corvanti.db` itself.
  const fs::path live = db_path.parent_path();
  write(live / "index.json", R"({"conversations":[{"id":"c1"}]})");
  list(dir.path());
  EXPECT_TRUE(fs::exists(live / "corvanti.db"));
  EXPECT_TRUE(fs::exists(live / "index.json"));
  EXPECT_EQ(count("conversations"), 0u);
}

TEST(LegacyImportUnavailable, WarnsOnEveryCallAndRetiresOnceTheDatabaseWorks) {
  test_support::TempDir dir;
  const fs::path project = dir.path() / "proj";
  fs::create_directories(project / ".corvanti");
  std::ofstream(project / ".corvanti" / "index.json") << R"({"conversations":[{"id":"c1"}]})";
  { std::ofstream(dir.path() / "blocked") << "a file where the database folder should be"; }
  history::HistoryOptions o;
  // A plain file stands where the database's parent folder should be, so the pool cannot open the
  // database. The 100 ms timeout keeps each failed attempt short.
  o.path = dir.path() / "blocked" / "corvanti.db";
  o.pool.connection_timeout = std::chrono::milliseconds(100);
  history::HistoryPool broken(o);
  logging::Capture capture;
  // Each call logs its own warning and leaves the folder. The failure is not remembered, so a
  // later call with a working pool still imports.
  for (int i = 0; i < 2; ++i) history::migrate_from_json(broken, project.string());
  EXPECT_EQ(capture.count("[history] migrate_from_json skipped: database unavailable", logging::Level::Warn), 2u);
  EXPECT_TRUE(fs::exists(project / ".corvanti" / "index.json"));

  history::HistoryOptions good;
  good.path = dir.path() / "db" / "corvanti.db";
  history::HistoryPool working(good);
  history::migrate_from_json(working, project.string());
  // With a working database the folder is renamed away.
  EXPECT_FALSE(fs::exists(project / ".corvanti"));
}

}  // namespace
