// Query strings: their splitting and the query records read from them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/json_body.hpp"
#include "support/wire_cases.hpp"
#include "wire_types/queries.hpp"

namespace {

using namespace wire_test;

// ---- query strings -------------------------------------------------------------------------------------

template <class T>
std::string query_outcome(std::optional<std::string> q) {
  // A failure becomes its status followed by its text, and a success becomes compact JSON, so each
  // case expects one string. nullopt stands for a request without a query string.
  auto r = http::decode_query<T>(q);
  if (!r) return std::to_string(r.error().status) + " " + r.error().text;
  return wire_types::to_compact(r.value()).value();
}

TEST(WireQuery, Splitting) {
  // Empty segments between '&' are dropped, a key without '=' gets an empty value, and only the
  // first '=' splits a pair. '+' becomes a space, but %2B stays '+'. Malformed escapes such as %zz
  // and a cut %4 are kept literally. %ff, which is not valid UTF-8, is replaced, while the valid
  // two-byte escape after it decodes.
  auto pairs = wire_types::parse_form_urlencoded("a=1&&b&c=x=y&=v&d=a%20b+c%2Bd%zz%4&e=%ff%C3%A9");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "v"}, {"d", "a b c+d%zz%4"}, {"e", "\xEF\xBF\xBD\xC3\xA9"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(wire_types::parse_form_urlencoded("").empty());
  EXPECT_TRUE(wire_types::parse_form_urlencoded("&&").empty());
}

// expected is either the compact JSON of the decoded record or the status and text of the refusal.
struct QCase {
  std::optional<std::string> query;
  std::string expected;
};

template <class T>
void check_queries(const std::vector<QCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.value_or("<none>"));
    EXPECT_EQ(query_outcome<T>(c.query), c.expected);
  }
}

TEST(WireQuery, Records) {
  // Every refused query record gives status 400 with this prefix.
  const std::string kPrefix = "400 Failed to deserialize query string: ";
  // An empty value is an empty string, not a missing field, and the text "null" stays a string. An
  // unknown key is ignored. conv_id is null when absent and "" when given empty.
  std::vector<QCase> history = {
      {std::nullopt, kPrefix + "missing field `project`"},
      {"conv_id=c", kPrefix + "missing field `project`"},
      {"project=", R"({"project":"","conv_id":null})"},
      {"project=a&project=a", kPrefix + "duplicate field `project`"},
      {"project=p&x=1", R"({"project":"p","conv_id":null})"},
      {"project=a%20b", R"({"project":"a b","conv_id":null})"},
      {"project=a+b&conv_id=", R"({"project":"a b","conv_id":""})"},
      {"project=a%2Bb", R"({"project":"a+b","conv_id":null})"},
      {"project=a%zz", R"({"project":"a%zz","conv_id":null})"},
      {"project=null", R"({"project":"null","conv_id":null})"},
  };
  // A repeated key is refused even when both values are equal.
  check_queries<wire_types::HistoryQuery>(history);
  check_queries<wire_types::ProjectQuery>({
      {"project=a&project=b", kPrefix + "duplicate field `project`"},
      {"project=p&x=1", R"({"project":"p"})"},
  });
  check_queries<wire_types::ExportQuery>({
      {"project=a&conv_id=c&project=a", kPrefix + "duplicate field `project`"},
      {"project=a", kPrefix + "missing field `conv_id`"},
      {"conv_id=c&project=a&format=md", R"({"project":"a","conv_id":"c","format":"md"})"},
  });
  // RagQuery takes camelCase spellings, and using both spellings of one key counts as a duplicate
  // named by the snake_case name. after_sequence is read as an unsigned 64-bit integer: a leading
  // '+' passes, while a space, '-' or a decimal point is refused. The maximum value fits, and one
  // more is too large. Fields are checked in order of appearance and the first failure is
  // reported. A run of twenty nines overflows before its trailing x is reached, an x after the
  // first digit fails at once, and a bad first value fails before the duplicate is seen.
  std::vector<QCase> rag = {
      {"workspaceId=w", R"({"workspace_id":"w","path":null,"run_id":null,"after_sequence":null})"},
      {"workspace_id=w&workspaceId=w", kPrefix + "duplicate field `workspace_id`"},
      {"runId=a&run_id=b", kPrefix + "duplicate field `run_id`"},
      {"after_sequence=%2B5", R"({"workspace_id":null,"path":null,"run_id":null,"after_sequence":5})"},
      {"afterSequence=18446744073709551615",
       R"({"workspace_id":null,"path":null,"run_id":null,"after_sequence":18446744073709551615})"},
      {"after_sequence=-1", kPrefix + "invalid digit found in string"},
      {"after_sequence=%205", kPrefix + "invalid digit found in string"},
      {"after_sequence=4096.0", kPrefix + "invalid digit found in string"},
      {"after_sequence=+", kPrefix + "invalid digit found in string"},
      {"after_sequence=-", kPrefix + "invalid digit found in string"},
      {"after_sequence=", kPrefix + "cannot parse integer from empty string"},
      {"after_sequence", kPrefix + "cannot parse integer from empty string"},
      {"after_sequence=18446744073709551616", kPrefix + "number too large to fit in target type"},
      {"after_sequence=99999999999999999999x", kPrefix + "number too large to fit in target type"},
      {"after_sequence=1x99999999999999999999", kPrefix + "invalid digit found in string"},
      {"after_sequence=x&after_sequence=1", kPrefix + "invalid digit found in string"},
      {"after_sequence=1&after_sequence=x", kPrefix + "duplicate field `after_sequence`"},
  };
  check_queries<wire_types::RagQuery>(rag);
  // Only the exact lower-case words true and false are taken; an absent force defaults to false,
  // but an empty or valueless force is refused.
  std::vector<QCase> force = {
      {std::nullopt, R"({"force":false})"},
      {"force=false", R"({"force":false})"},
      {"force=true", R"({"force":true})"},
      {"force=True", kPrefix + "provided string was not `true` or `false`"},
      {"force=TRUE", kPrefix + "provided string was not `true` or `false`"},
      {"force=1", kPrefix + "provided string was not `true` or `false`"},
      {"force=yes", kPrefix + "provided string was not `true` or `false`"},
      {"force=", kPrefix + "provided string was not `true` or `false`"},
      {"force", kPrefix + "provided string was not `true` or `false`"},
  };
  check_queries<wire_types::ForceQuery>(force);
  // Fields left out of the query stay empty, so fim_model, custom_config and remote_provider are
  // all unset.
  auto sel = http::decode_query<wire_types::ModelSelectionConfig>(std::string("chat_manual=true&chat_model=qwen2.5-coder:7b"));
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->chat_manual, true);
  EXPECT_EQ(sel->chat_model, "qwen2.5-coder:7b");
  EXPECT_FALSE(sel->fim_model || sel->custom_config || sel->remote_provider);
  EXPECT_EQ(query_outcome<wire_types::ModelSelectionConfig>(std::string("custom_config=TRUE")),
            kPrefix + "provided string was not `true` or `false`");
  // workspace_id is required in WorkspaceQuery but optional in RestoreQuery, which gives null when
  // it is absent.
  EXPECT_EQ(query_outcome<wire_types::WorkspaceQuery>(std::nullopt), kPrefix + "missing field `workspace_id`");
  EXPECT_EQ(query_outcome<wire_types::RestoreQuery>(std::nullopt), R"({"workspace_id":null})");
  EXPECT_EQ(query_outcome<wire_types::RecommendQuery>(std::string("vram_mb=4096&ram_mb=x")),
            kPrefix + "invalid digit found in string");

  // The other query records: their required keys, their duplicates, and empty values.
  check_queries<wire_types::ProjectQuery>({
      {std::nullopt, kPrefix + "missing field `project`"},
      {"project=p&project=p", kPrefix + "duplicate field `project`"},
      {"project=&conv_id=c", R"({"project":""})"},
  });
  // Unlike RagQuery, ExportQuery does not take convId, so the key is ignored and conv_id is
  // reported missing. An empty format is kept as "".
  check_queries<wire_types::ExportQuery>({
      {"project=p", kPrefix + "missing field `conv_id`"},
      {"conv_id=c", kPrefix + "missing field `project`"},
      {"project=p&conv_id=c&project=q", kPrefix + "duplicate field `project`"},
      {"convId=c&project=p", kPrefix + "missing field `conv_id`"},
      {"project=p&conv_id=c&format=md", R"({"project":"p","conv_id":"c","format":"md"})"},
      {"project=p&conv_id=c&format=", R"({"project":"p","conv_id":"c","format":""})"},
  });
  // The percent-decoded colon and backslash survive, and the backslash appears escaped in the JSON
  // output.
  check_queries<wire_types::GitPathQuery>({
      {std::nullopt, kPrefix + "missing field `path`"},
      {"path=a&path=a", kPrefix + "duplicate field `path`"},
      {"path=C%3A%5Crepo", R"({"path":"C:\\repo"})"},
  });
  // WorkspaceQuery and MemoryQuery ignore workspaceId, so workspace_id is missing or null.
  check_queries<wire_types::WorkspaceQuery>({
      {"workspaceId=w", kPrefix + "missing field `workspace_id`"},
      {"workspace_id=w", R"({"workspace_id":"w"})"},
  });
  check_queries<wire_types::RestoreQuery>({
      {"workspace_id=", R"({"workspace_id":""})"},
      {"workspace_id=a&workspace_id=b", kPrefix + "duplicate field `workspace_id`"},
  });
  check_queries<wire_types::MemoryQuery>({
      {std::nullopt, R"({"workspace_id":null,"scope":null})"},
      {"scope=global&workspaceId=w", R"({"workspace_id":null,"scope":"global"})"},
  });
  // An empty ram_mb is refused rather than treated as absent, and %2B before the digits decodes to
  // an accepted '+'.
  check_queries<wire_types::RecommendQuery>({
      {"vram_mb=%2B4096&policy=4gb", R"({"vram_mb":4096,"ram_mb":null,"policy":"4gb"})"},
      {"ram_mb=", kPrefix + "cannot parse integer from empty string"},
      {"vram_mb=18446744073709551616", kPrefix + "number too large to fit in target type"},
  });
}

}  // namespace
