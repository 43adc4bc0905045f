// Export documents byte for byte (JSON, Markdown, CSV, all of a project), their failures, and
// retention by age (the strict cutoff, the transaction of deletion, huge day counts).

#include "history/export.hpp"

#include <gtest/gtest.h>

#include "history/retention.hpp"
#include "history/store.hpp"
#include "history/store_fixture.hpp"

namespace {

using history_test::StoreFixture;

// Every test plants its rows under this project path. It matches the '/ws/p' literal in the SQL,
// so changing one means changing the other.
constexpr const char* kP = "/ws/p";

// The rows are inserted directly with exec rather than through the store's writers. This lets the
// tests fix texts, timestamps and insertion order exactly.
struct Documents : StoreFixture {
  // A conversation with fixed texts, its messages stored out of time order.
  std::string plant() {
    // The title holds double quotes so each format's escaping shows. JSON writes them as \", CSV
    // doubles them, and Markdown prints them unchanged.
    exec("INSERT INTO conversations (id, project_path, title, created, updated) VALUES "
         "('c1', '/ws/p', 'My \"title\"', '2024-01-01T00:00:00+00:00', '2024-01-02T00:00:00+00:00')");
    // The timestamps are inserted in the order 2, 1, 3, 4, so the expected order 1, 2, 3, 4 proves
    // that the export sorts by timestamp and not by insertion. 'tool' and the capitalised 'User'
    // show how headings treat roles that are not plain 'user' or 'assistant'.
    exec("INSERT INTO messages (conv_id, role, content, timestamp) VALUES "
         "('c1', 'assistant', 'second \"quoted\"\nline', '2024-01-01T00:00:02+00:00'),"
         "('c1', 'user', 'first é', '2024-01-01T00:00:01+00:00'),"
         "('c1', 'tool', 't', '2024-01-01T00:00:03+00:00'),"
         "('c1', 'User', 'u', '2024-01-01T00:00:04+00:00')");
    return "c1";
  }
};

// Each document is compared whole, so any change in key order, indentation or trailing newline
// makes this test fail.
TEST_F(Documents, OneConversationInEachFormat) {
  plant();
  // At both levels the keys come in alphabetical order, with two-space indentation and no newline
  // after the closing brace.
  const std::string json = R"({
  "created": "2024-01-01T00:00:00+00:00",
  "id": "c1",
  "messages": [
    {
      "content": "first é",
      "role": "user",
      "timestamp": "2024-01-01T00:00:01+00:00"
    },
    {
      "content": "second \"quoted\"\nline",
      "role": "assistant",
      "timestamp": "2024-01-01T00:00:02+00:00"
    },
    {
      "content": "t",
      "role": "tool",
      "timestamp": "2024-01-01T00:00:03+00:00"
    },
    {
      "content": "u",
      "role": "User",
      "timestamp": "2024-01-01T00:00:04+00:00"
    }
  ],
  "title": "My \"title\"",
  "updated": "2024-01-02T00:00:00+00:00"
})";
  // Headings capitalise 'user' and 'assistant', leave 'tool' lowercase and keep the stored 'User'
  // as it is. Content is not escaped, so its embedded newline comes through raw.
  const std::string markdown =
      "# My \"title\"\n\n*Created: 2024-01-01T00:00:00+00:00 | Updated: 2024-01-02T00:00:00+00:00*\n\n---\n\n"
      "### User (2024-01-01T00:00:01+00:00)\n\nfirst é\n\n"
      "### Assistant (2024-01-01T00:00:02+00:00)\n\nsecond \"quoted\"\nline\n\n"
      "### tool (2024-01-01T00:00:03+00:00)\n\nt\n\n"
      "### User (2024-01-01T00:00:04+00:00)\n\nu\n\n";
  // Every field below the header is quoted, inner quotes are doubled, and the newline stays inside
  // its quoted field, so the document has more line breaks than records.
  const std::string csv =
      "role,content,timestamp\n"
      "\"user\",\"first é\",\"2024-01-01T00:00:01+00:00\"\n"
      "\"assistant\",\"second \"\"quoted\"\"\nline\",\"2024-01-01T00:00:02+00:00\"\n"
      "\"tool\",\"t\",\"2024-01-01T00:00:03+00:00\"\n"
      "\"User\",\"u\",\"2024-01-01T00:00:04+00:00\"\n";
  struct Case {
    const char* format;
    const std::string& document;
  } cases[] = {{"json", json}, {"JSON", json}, {"md", markdown}, {"Markdown", markdown}, {"mArKdOwN", markdown}, {"CSV", csv}};
  for (const auto& c : cases) EXPECT_EQ(history::export_conversation(db, kP, "c1", c.format).value(), c.document) << c.format;
}

TEST_F(Documents, RefusalsAndTheirOrder) {
  plant();
  // The refusal echoes the format exactly as given, so an empty format leaves a trailing space
  // after the colon.
  EXPECT_EQ(history::export_conversation(db, kP, "c1", "txt").error(), "Unsupported export format: txt");
  EXPECT_EQ(history::export_conversation(db, kP, "c1", "").error(), "Unsupported export format: ");
  // The format is looked at only for a conversation that exists.
  EXPECT_EQ(history::export_conversation(db, kP, "nope", "txt").error(), "Conversation not found");
  // A conversation that belongs to another project reads as not found, so an export never reaches
  // across projects.
  EXPECT_EQ(history::export_conversation(db, "/ws/other", "c1", "json").error(), "Conversation not found");
}

TEST_F(Documents, EmptyConversationAndAllOfAProject) {
  // 'e' is archived and updated earlier, while 'f' is active and updated later. The created value
  // 'c' shows that timestamps are exported as stored text, without being parsed.
  exec("INSERT INTO conversations (id, project_path, title, created, updated, archived) VALUES "
       "('e', '/ws/p', 'E', 'c', '2024-01-01T00:00:00+00:00', 1), ('f', '/ws/p', 'F', 'c', '2024-02-01T00:00:00+00:00', 0)");
  // With no messages, the array prints as [] on one line.
  EXPECT_EQ(history::export_conversation(db, kP, "e", "json").value(),
            "{\n  \"created\": \"c\",\n  \"id\": \"e\",\n  \"messages\": [],\n  \"title\": \"E\",\n  \"updated\": \"2024-01-01T00:00:00+00:00\"\n}");
  // An empty conversation's Markdown ends right after the separator.
  EXPECT_EQ(history::export_conversation(db, kP, "e", "md").value(), "# E\n\n*Created: c | Updated: 2024-01-01T00:00:00+00:00*\n\n---\n\n");
  // CSV keeps its header even when no rows follow.
  EXPECT_EQ(history::export_conversation(db, kP, "e", "csv").value(), "role,content,timestamp\n");

  // exported_at holds the current time, so only the fixed text around it is compared.
  const std::string all = history::export_all(db, kP).value();
  const std::string head = "{\n  \"conversations\": [\n    {\n      \"created\": \"c\",\n      \"id\": \"f\",";
  EXPECT_EQ(all.substr(0, head.size()), head);  // latest update first; archived ones included
  EXPECT_NE(all.find("\"id\": \"e\""), std::string::npos);
  const auto stamp = all.find("\"exported_at\": \"");
  ASSERT_NE(stamp, std::string::npos);
  // The tail shows exported_at directly before project, the last key, which keeps the alphabetical
  // order.
  const std::string tail = "\",\n  \"project\": \"/ws/p\"\n}";
  EXPECT_EQ(all.substr(all.size() - tail.size()), tail);
  // 25 is the length of the brace, newline, two spaces, the quoted key, colon, space, '[]', comma
  // and newline.
  EXPECT_EQ(history::export_all(db, "/ws/none").value().substr(0, 25), "{\n  \"conversations\": [],\n");
}

TEST_F(Documents, UnreadableRowsAreLeftOut) {
  plant();
  // One content is raw bytes cast to text and the other is a blob. The export leaves both rows out
  // rather than failing.
  exec("INSERT INTO messages (conv_id, role, content, timestamp) VALUES "
       "('c1', 'user', CAST(x'ff' AS TEXT), '2024-01-01T00:00:05+00:00'), ('c1', 'user', x'00', '2024-01-01T00:00:06+00:00')");
  exec("INSERT INTO conversations (id, project_path, title, created, updated) VALUES "
       "('bad', '/ws/p', CAST(x'ff' AS TEXT), 'c', 'u')");
  const std::string csv = history::export_conversation(db, kP, "c1", "csv").value();
  // The two rows from above add nothing to this count, so a count of 8 would mean they had been
  // exported.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 6);  // header, four readable lines, one embedded line break
  EXPECT_EQ(history::export_all(db, kP).value().find("\"id\": \"bad\""), std::string::npos);
  // A conversation whose title cannot be read counts as absent for both exporters.
  EXPECT_EQ(history::export_conversation(db, kP, "bad", "json").error(), "Conversation not found");
}

// ---- retention ----

struct Retention : StoreFixture {
  // A conversation updated `seconds` ago, with one message.
  void plant(const std::string& id, std::int64_t seconds, int archived = 0, const char* project = kP) {
    // Stamps come from the wall clock at planting time. For that reason the cases below sit 5
    // seconds away from the one-day boundary, which absorbs the delay before the call.
    const auto when = std::chrono::system_clock::now() - std::chrono::seconds(seconds);
    const std::string stamp = history::timestamp_of(when);
    exec("INSERT INTO conversations (id, project_path, title, created, updated, archived) VALUES ('" + id + "', '" +
         project + "', 't', '" + stamp + "', '" + stamp + "', " + std::to_string(archived) + ")");
    // The one message per conversation lets the message counts show whether a conversation's
    // messages go with it.
    exec("INSERT INTO messages (conv_id, role, content, timestamp) VALUES ('" + id + "', 'user', 'm', 't')");
  }
};

TEST_F(Retention, TheCutoffIsStrictAndArchivingCountsOnlyNewlyArchived) {
  plant("old", 86401 + 5);
  plant("young", 86399 - 5);
  plant("other-project", 10 * 86400, 0, "/ws/q");
  plant("archived-old", 3 * 86400, 1);
  // Only 'old' is newly archived. 'young' is within the day, 'other-project' belongs to /ws/q, and
  // 'archived-old' was already archived, so the first run returns 1 and the second returns 0.
  EXPECT_EQ(history::auto_archive_older_than(db, kP, 1).value(), 1u);
  EXPECT_EQ(history::auto_archive_older_than(db, kP, 1).value(), 0u);
  EXPECT_EQ(column("SELECT id FROM conversations WHERE archived = 1 ORDER BY id"),
            (std::vector<std::string>{"archived-old", "old"}));
  // Archiving keeps all four messages.
  EXPECT_EQ(count("messages"), 4u);
}

TEST_F(Retention, DeletionRemovesArchivedTooAndLeavesNoActiveRow) {
  plant("old", 2 * 86400);
  plant("old-archived", 2 * 86400, 1);
  plant("young", 60);
  plant("q-old", 2 * 86400, 0, "/ws/q");
  ASSERT_TRUE(history::set_active_conversation(db, kP, "old").ok());
  // The count of 2 covers both old conversations of /ws/p, archived or not. 'q-old' is as old but
  // belongs to another project.
  EXPECT_EQ(history::auto_delete_older_than(db, kP, 1).value(), 2u);
  EXPECT_EQ(column("SELECT id FROM conversations ORDER BY id"), (std::vector<std::string>{"q-old", "young"}));
  EXPECT_EQ(count("messages"), 2u);
  EXPECT_EQ(count("active_conversations"), 0u);  // no other is chosen
  EXPECT_EQ(history::auto_delete_older_than(db, kP, 1).value(), 0u);
}

TEST_F(Retention, AFailedDeletionChangesNothing) {
  plant("a", 2 * 86400);
  plant("b", 2 * 86400);
  // The trigger aborts the first delete of a conversation. Both messages and both conversations
  // remain afterwards, so whatever the deletion did before that point is rolled back together, and
  // the trigger's text comes back as the error.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = history::auto_delete_older_than(db, kP, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(count("messages"), 2u);
  EXPECT_EQ(count("conversations"), 2u);
}

TEST_F(Retention, HugeDayCountsReachBeforeTheYearOne) {
  plant("ancient", 0);
  // Setting updated to the year one means that only a cutoff earlier still could keep this row.
  exec("UPDATE conversations SET updated = '0001-01-01T00:00:00+00:00'");
  const auto now = std::chrono::system_clock::now();
  // A day count that reaches past what the cutoff can express gives nullopt. 800000 days already
  // does this, while 700000 days (about 1916 years) still gives a cutoff.
  EXPECT_EQ(history::retention_cutoff(4294967295u, now), std::nullopt);
  EXPECT_EQ(history::retention_cutoff(800000u, now), std::nullopt);  // about 2190 years back
  EXPECT_TRUE(history::retention_cutoff(700000u, now).has_value());
  // With no cutoff, both calls succeed and touch zero rows instead of treating every row as old.
  EXPECT_EQ(history::auto_archive_older_than(db, kP, 4294967295u).value(), 0u);
  EXPECT_EQ(history::auto_delete_older_than(db, kP, 4294967295u).value(), 0u);
  EXPECT_EQ(count("conversations"), 1u);
  // The cutoff keeps the current time's fraction.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  // 1700000000.250 seconds less one day of 86400 seconds gives 1699913600.250. This is printed
  // with milliseconds and a +00:00 offset.
  EXPECT_EQ(history::retention_cutoff(1, t).value(), "2023-11-13T22:13:20.250+00:00");
}

}  // namespace
