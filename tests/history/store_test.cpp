// The conversation store: resolving the conversation a request means, creating, appending with
// automatic titles, loading, clearing, renaming, deleting with the choice of a new active
// conversation, and wiping.

#include "history/store.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "history/store_fixture.hpp"
#include "support/scoped_env.hpp"

namespace {

using history_test::StoreFixture;

// The project path most tests use; kQ is a second project, used to check that one project never
// reaches another's conversations.
constexpr const char* kStorePath = "/ws/p";
constexpr const char* kQ = "/ws/q";

// Helpers that default to the kStorePath project and check each store call's result, so the tests
// can state only the outcome they care about.
struct Store : StoreFixture {
  // On failure the EXPECT is recorded and an empty id is returned, so the test goes on and fails
  // later at the checks that use the id.
  std::string create(const char* project = kStorePath, std::optional<std::string_view> title = std::nullopt) {
    auto c = history::create_conversation(db, project, title);
    EXPECT_TRUE(c.ok());
    return c.ok() ? c->id : "";
  }
  // ASSERT_TRUE inside a void helper returns from the helper only; the calling test keeps running
  // after a failed append, with the error text in the failure message.
  void append(const std::string& role, const std::string& content, std::optional<std::string_view> id = std::nullopt,
              const char* project = kStorePath) {
    auto r = history::append_message(db, project, role, content, id);
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // Only the message contents are kept, in the order load_messages returns them; a failed load
  // yields an empty vector besides the recorded failure.
  std::vector<std::string> contents(std::optional<std::string_view> id = std::nullopt, const char* project = kStorePath) {
    std::vector<std::string> out;
    auto loaded = history::load_messages(db, project, id);
    EXPECT_TRUE(loaded.ok());
    if (loaded) {
      for (auto& m : *loaded) out.push_back(m.content);
    }
    return out;
  }
  std::string title(const std::string& id) { return one("SELECT title FROM conversations WHERE id = '" + id + "'"); }
  std::optional<std::string> active(const char* project = kStorePath) { return history::get_active_conversation(db, project).value(); }
  // Writes the stamp as given, bypassing the store, so ordering tests fix the update times
  // exactly.
  void set_updated(const std::string& id, const std::string& stamp) {
    exec("UPDATE conversations SET updated = '" + stamp + "' WHERE id = '" + id + "'");
  }
};

// With no conversation yet, clearing without an id still succeeds and does not create one.
TEST_F(Store, AProjectWithoutConversations) {
  EXPECT_TRUE(history::list_conversations(db, kStorePath).value().empty());
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_TRUE(contents().empty());
  EXPECT_TRUE(history::clear_messages(db, kStorePath, std::nullopt).ok());
  EXPECT_EQ(count("conversations"), 0u);
}

// Appending with no id and nothing to resolve makes a conversation, activates it and titles it
// from the first user message.
TEST_F(Store, FirstMessageCreatesActivatesAndTitles) {
  append("user", "hello world");  // eleven characters
  auto list = history::list_conversations(db, kStorePath).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].title, "hello world");
  EXPECT_EQ(active(), list[0].id);
  EXPECT_EQ(contents(), std::vector<std::string>{"hello world"});
  EXPECT_LE(list[0].created, list[0].updated);
  // Only the role and separator are compared, since the timestamp differs on each run.
  EXPECT_EQ(one("SELECT role || '|' || timestamp FROM messages").substr(0, 5), "user|");
}

// The title is the first N characters of the content, with N read from corvanti_title_max_len. Per
// the cases: unset, signed negative, space-led, non-numeric, empty or overflowing values fall back
// to 50; "+10" is taken as 10; "0" gives an empty title. The wide case has 60 two-byte characters
// and expects 100 bytes, so N counts characters, not bytes. Leading, trailing and newline
// whitespace is kept.
TEST_F(Store, AutomaticTitlesFollowTheVariableAndCountCharacters) {
  test_support::ScopedEnv env;
  const std::string sixty(60, 'a');
  std::string wide;
  for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";  // two bytes each
  struct Case {
    std::optional<std::string> variable;
    std::string content;
    std::string title;
  } cases[] = {
      {std::nullopt, sixty, std::string(50, 'a')},
      {"+10", sixty, std::string(10, 'a')},
      {"-10", sixty, std::string(50, 'a')},
      {" 10", sixty, std::string(50, 'a')},
      {"ten", sixty, std::string(50, 'a')},
      {"", sixty, std::string(50, 'a')},
      {"99999999999999999999999", sixty, std::string(50, 'a')},
      {"0", sixty, ""},
      {std::nullopt, wide, wide.substr(0, 100)},
      {std::nullopt, "  line one\nline two ", "  line one\nline two "},
  };
  for (const auto& c : cases) {
    // Each case gets its own new conversation, so every first user message meets a default title.
    c.variable ? env.set("corvanti_title_max_len", *c.variable) : env.unset("corvanti_title_max_len");
    const std::string id = create();
    append("user", c.content, id);
    EXPECT_EQ(title(id), c.title) << c.variable.value_or("unset");
  }
}

// Retitling happens only for role exactly "user" and only while the title still equals "New
// conversation"; later user messages leave it.
TEST_F(Store, OnlyAnExactUserMessageRetitlesANewConversation) {
  const std::string id = create();
  append("assistant", "first answer", id);
  EXPECT_EQ(title(id), "New conversation");
  append("User", "capital U", id);
  EXPECT_EQ(title(id), "New conversation");
  append("user", "the question", id);
  EXPECT_EQ(title(id), "the question");
  append("user", "later", id);
  EXPECT_EQ(title(id), "the question");
  // A rename back to the default title makes the next user message retitle it.
  ASSERT_TRUE(history::rename_conversation(db, kStorePath, id, "New conversation").ok());
  append("user", "again", id);
  EXPECT_EQ(title(id), "again");
  // A title emptied by a zero length is never replaced automatically.
  test_support::ScopedEnv env;
  // With zero length the first user message sets the title to empty, which no longer equals the
  // default, so the second message leaves it empty.
  env.set("corvanti_title_max_len", "0");
  const std::string other = create();
  append("user", "x", other);
  append("user", "y", other);
  EXPECT_EQ(title(other), "");
}

// Without an id the store takes the project's active conversation; with none, the most recently
// created one, archived or not.
TEST_F(Store, ResolvingWithoutAnIdPrefersActiveThenLatestCreatedArchivedIncluded) {
  const std::string a = create();
  const std::string b = create();
  EXPECT_EQ(history::resolve_conversation_id(db, kStorePath, std::nullopt).value(), b);
  ASSERT_TRUE(history::set_active_conversation(db, kStorePath, a).ok());
  EXPECT_EQ(history::resolve_conversation_id(db, kStorePath, std::nullopt).value(), a);
  EXPECT_EQ(history::resolve_conversation_id(db, kStorePath, "").value(), a);  // empty counts as absent
  // No active row: the most recently created, even archived.
  exec("DELETE FROM active_conversations");
  exec("UPDATE conversations SET archived = 1 WHERE id = '" + b + "'");
  // Moving a's creation back makes b the latest created, so the archived b is still the one
  // chosen.
  exec("UPDATE conversations SET created = '2000-01-01T00:00:00+00:00' WHERE id = '" + a + "'");
  EXPECT_EQ(history::resolve_conversation_id(db, kStorePath, std::nullopt).value(), b);
  // An active row naming another project's conversation does not count.
  const std::string q = create(kQ);
  // A planted active row for p that names q's conversation is ignored both by
  // get_active_conversation and by resolution.
  exec("INSERT OR REPLACE INTO active_conversations VALUES ('" + std::string(kStorePath) + "', '" + q + "')");
  EXPECT_EQ(active(), std::nullopt);
  EXPECT_EQ(history::resolve_conversation_id(db, kStorePath, std::nullopt).value(), b);
}

// Append, clear, set_active and delete all fail with kNotInProject for another project's id and
// for an unknown id alike; loading returns nothing and renaming succeeds without changing
// anything.
TEST_F(Store, AnIdOfAnotherProjectIsRefusedOrEmpty) {
  const std::string q = create(kQ);
  append("user", "q's message", q, kQ);
  const std::string text(history::kNotInProject);
  EXPECT_EQ(history::append_message(db, kStorePath, "user", "x", q).error(), text);
  EXPECT_EQ(history::append_message(db, kStorePath, "user", "x", "conv-missing").error(), text);
  EXPECT_EQ(history::clear_messages(db, kStorePath, q).error(), text);
  EXPECT_EQ(history::set_active_conversation(db, kStorePath, q).error(), text);
  EXPECT_EQ(history::delete_conversation(db, kStorePath, q).error(), text);
  EXPECT_TRUE(contents(q).empty());  // loading answers no messages, no failure
  EXPECT_TRUE(history::rename_conversation(db, kStorePath, q, "stolen").ok());
  EXPECT_EQ(title(q), "q's message");
  // One message and one conversation, both q's: none of the refused calls wrote a row.
  EXPECT_EQ(count("messages"), 1u);
  EXPECT_EQ(count("conversations"), 1u);
}

// An explicit id reaches an archived conversation without unarchiving it or moving the active
// mark, while the list still leaves archived conversations out.
TEST_F(Store, LoadingAndAppendingByIdKeepTheActiveConversationAndArchivedState) {
  const std::string a = create();
  const std::string b = create();  // active
  exec("UPDATE conversations SET archived = 1 WHERE id = '" + a + "'");
  append("user", "to the archived one", a);
  EXPECT_EQ(contents(a), std::vector<std::string>{"to the archived one"});
  EXPECT_EQ(active(), b);
  EXPECT_EQ(one("SELECT archived FROM conversations WHERE id = '" + a + "'"), "1");
  auto list = history::list_conversations(db, kStorePath).value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].id, b);
}

TEST_F(Store, ListIsNewestUpdatedFirst) {
  const std::string a = create(), b = create(), c = create();
  set_updated(a, "2024-01-03T00:00:00+00:00");
  set_updated(b, "2024-01-01T00:00:00+00:00");
  // The fractional seconds put c between b and a, giving the expected order a, c, b.
  set_updated(c, "2024-01-02T00:00:00.5+00:00");
  std::vector<std::string> ids;
  const auto list = history::list_conversations(db, kStorePath).value();
  for (auto& s : list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{a, c, b}));
}

// An absent or empty title becomes the default, while whitespace is stored as given; a new
// conversation starts with created equal to updated, unarchived and active.
TEST_F(Store, CreateTitlesAndTimes) {
  auto untitled = history::create_conversation(db, kStorePath, std::nullopt).value();
  EXPECT_EQ(untitled.title, "New conversation");
  EXPECT_EQ(untitled.created, untitled.updated);
  EXPECT_EQ(history::create_conversation(db, kStorePath, "").value().title, "New conversation");
  auto spaces = history::create_conversation(db, kStorePath, "   ").value();
  EXPECT_EQ(spaces.title, "   ");
  EXPECT_EQ(active(), spaces.id);
  EXPECT_EQ(one("SELECT archived FROM conversations WHERE id = '" + spaces.id + "'"), "0");
}

TEST_F(Store, ClearKeepsTheConversationItsTitleAndTime) {
  append("user", "one");
  append("assistant", "two");
  const auto before = history::list_conversations(db, kStorePath).value();
  ASSERT_TRUE(history::clear_messages(db, kStorePath, std::nullopt).ok());
  EXPECT_TRUE(contents().empty());
  // The whole summary, title and update time included, compares equal to the one taken before
  // clearing.
  EXPECT_EQ(history::list_conversations(db, kStorePath).value(), before);
}

TEST_F(Store, RenameStoresAnyTitleAndMovesTheUpdateTime) {
  const std::string id = create();
  set_updated(id, "2000-01-01T00:00:00+00:00");
  ASSERT_TRUE(history::rename_conversation(db, kStorePath, id, "").ok());
  EXPECT_EQ(title(id), "");
  // A plain string comparison; the stamps share one fixed format, so text order follows time order
  // here.
  EXPECT_GT(one("SELECT updated FROM conversations WHERE id = '" + id + "'"), "2000-01-01T00:00:00+00:00");
  // Renaming an unknown id succeeds, unlike the calls refused with kNotInProject.
  EXPECT_TRUE(history::rename_conversation(db, kStorePath, "conv-none", "x").ok());
}

// When the active conversation is deleted, the new active is the latest updated survivor: a at
// 2024-01-03 beats b at 2024-01-02 though a is archived. Its messages go with it, and three log
// lines trace the delete.
TEST_F(Store, DeletingTheActiveConversationPicksTheLatestUpdated) {
  logging::Capture capture;
  const std::string a = create(), b = create(), c = create();  // c active
  append("user", "c's", c);
  set_updated(a, "2024-01-03T00:00:00+00:00");  // archived, but the latest update
  exec("UPDATE conversations SET archived = 1 WHERE id = '" + a + "'");
  set_updated(b, "2024-01-02T00:00:00+00:00");
  ASSERT_TRUE(history::delete_conversation(db, kStorePath, c).ok());
  EXPECT_EQ(active(), a);
  EXPECT_EQ(count("messages"), 0u);
  EXPECT_EQ(capture.count("[history] delete_conversation: project=/ws/p conv_id=" + c), 1u);
  EXPECT_EQ(capture.count("[history] delete_conversation: new active=" + a), 1u);
  EXPECT_EQ(capture.count("[history] delete_conversation: success conv_id=" + c), 1u);

  // Not the active one: the active stays, no choice is logged.
  capture.clear();
  // b is not active, so a stays active and neither the new-active nor the none-left line is
  // logged.
  ASSERT_TRUE(history::delete_conversation(db, kStorePath, b).ok());
  EXPECT_EQ(active(), a);
  EXPECT_EQ(capture.count("new active"), 0u);
  EXPECT_EQ(capture.count("no conversations left"), 0u);

  // The last one: no active row remains.
  ASSERT_TRUE(history::delete_conversation(db, kStorePath, a).ok());
  EXPECT_EQ(capture.count("[history] delete_conversation: no conversations left, active=null"), 1u);
  // After the last delete the project has no active row at all.
  EXPECT_EQ(count("active_conversations"), 0u);
}

TEST_F(Store, DeleteIsAllOrNothing) {
  const std::string a = create();
  append("user", "keep me", a);
  // A failure after the first deletion (a trigger refuses the second) leaves everything in place.
  exec("CREATE TRIGGER refuse BEFORE DELETE ON conversations BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = history::delete_conversation(db, kStorePath, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(contents(a), std::vector<std::string>{"keep me"});
  EXPECT_EQ(active(), a);
}

// Wiping removes p's conversations, messages and active row, leaving q's rows and q's active mark
// untouched.
TEST_F(Store, WipeAllTouchesOnlyTheProject) {
  append("user", "p1");
  const std::string q = create(kQ);
  append("user", "q1", q, kQ);
  // A message whose conversation is another project's stays even if it names no conversation of p.
  exec("INSERT INTO messages (conv_id, role, content, timestamp) VALUES ('orphan', 'user', 'o', 't')");
  ASSERT_TRUE(history::wipe_all(db, kStorePath).ok());
  EXPECT_TRUE(history::list_conversations(db, kStorePath).value().empty());
  EXPECT_EQ(active(), std::nullopt);
  // Ordered by rowid, so the surviving rows appear in insertion order: q's message, then the
  // orphan.
  EXPECT_EQ(column("SELECT content FROM messages ORDER BY id"), (std::vector<std::string>{"q1", "o"}));
  EXPECT_EQ(active(kQ), q);
}

}  // namespace
