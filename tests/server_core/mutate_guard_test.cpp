// The mutate guard: which headers confirm a state change, the trusted client list of
// CORVANTI_MUTATE_CLIENTS, and the exact refusal.

#include "server_core/mutate_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.hpp"

namespace {

using traffic_controller::parse_mutate_clients;
using traffic_controller::require_mutation_confirmation;

using Fields = std::vector<std::pair<std::string, std::string>>;

// Adds the fields in order, so a repeated name gives several values, of which the guard reads only
// the first.
http::Headers headers_of(const Fields& fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

// The exact refusal text; it carries the normalised client id, so callers pass the lower-cased
// form.
std::string refusal_message(const std::string& client) {
  return "Client '" + client +
         "' cannot mutate without confirmation; send header X-Corvanti-Confirm: 1 (or X-Corvanti-Mutate-Scope: "
         "trusted for trusted clients)";
}

TEST(MutateGuard, RefusalIsA403NamingTheClient) {
  test_support::ScopedEnv env;
  env.unset("CORVANTI_MUTATE_CLIENTS");
  // No headers and the variable unset: the client is anonymous and nothing confirms.
  auto r = require_mutation_confirmation(http::Headers{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 403);
  EXPECT_EQ(r.error().code, "MUTATE_CONFIRM_REQUIRED");
  EXPECT_EQ(r.error().message, refusal_message("anonymous"));
  // retryable is set to true, not left empty.
  EXPECT_EQ(r.error().retryable, std::optional<bool>(true));

  // Turned into a reply, the refusal becomes a JSON body with the keys code, error and retryable
  // in that order.
  const http::Response reply = r.error().into_response();
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.headers.first("content-type"), std::optional<std::string_view>("application/json"));
  EXPECT_EQ(reply.body, "{\"code\":\"MUTATE_CONFIRM_REQUIRED\",\"error\":\"" + refusal_message("anonymous") +
                            "\",\"retryable\":true}");

  // The client id is the rate limiter's: trimmed and lower-cased, "anonymous" when not an id.
  r = require_mutation_confirmation(headers_of({{"X-Corvanti-Client", " Editor-1 "}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, refusal_message("editor-1"));
  // A value that is not a valid id falls back to anonymous instead of being shown.
  r = require_mutation_confirmation(headers_of({{"x-corvanti-client", "not an id"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, refusal_message("anonymous"));
}

TEST(MutateGuard, HeadersAndTrustedList) {
  struct Case {
    const char* what;
    std::optional<std::string> env;  // CORVANTI_MUTATE_CLIENTS; nothing: unset
    Fields headers;
    bool pass;
  } cases[] = {
      // The confirmation header, for any client: trimmed, then "1", "true" or "yes" in any ASCII case.
      {"no headers", std::nullopt, {}, false},
      {"TRUE with spaces", std::nullopt, {{"x-corvanti-confirm", "  TRUE \t"}}, true},
      {"Yes", std::nullopt, {{"x-corvanti-confirm", "Yes"}}, true},
      {"1", std::nullopt, {{"X-Corvanti-Confirm", "1"}}, true},
      {"2", std::nullopt, {{"x-corvanti-confirm", "2"}}, false},
      {"y", std::nullopt, {{"x-corvanti-confirm", "y"}}, false},
      {"on", std::nullopt, {{"x-corvanti-confirm", "on"}}, false},
      {"empty", std::nullopt, {{"x-corvanti-confirm", ""}}, false},
      {"1 inside", std::nullopt, {{"x-corvanti-confirm", "1 1"}}, false},
      {"only the first value counts", std::nullopt, {{"x-corvanti-confirm", "no"}, {"x-corvanti-confirm", "1"}}, false},
      {"first value confirms", std::nullopt, {{"x-corvanti-confirm", "yes"}, {"x-corvanti-confirm", "no"}}, true},
      {"non-visible byte: missing", std::nullopt, {{"x-corvanti-confirm", "1\x01"}}, false},
      {"non-ASCII byte: missing", std::nullopt, {{"x-corvanti-confirm", "yes\xc2\xa0"}}, false},
      {"untrusted client confirms", std::nullopt, {{"x-corvanti-client", "other"}, {"x-corvanti-confirm", "true"}}, true},

      // The scope header: exactly "trusted", only for a listed client. The default list is "vs".
      {"default client with scope", std::nullopt, {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "trusted"}}, true},
      {"default client in upper case", std::nullopt, {{"x-corvanti-client", "VS"}, {"x-corvanti-mutate-scope", "trusted"}}, true},
      {"Trusted", std::nullopt, {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "Trusted"}}, false},
      {"scope not trimmed", std::nullopt, {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", " trusted"}}, false},
      {"scope with a non-visible byte", std::nullopt, {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "trusted\x7f"}}, false},
      {"default client without scope", std::nullopt, {{"x-corvanti-client", "vs"}}, false},
      {"trusted client confirms without scope", std::nullopt, {{"x-corvanti-client", "vs"}, {"x-corvanti-confirm", "1"}}, true},
      {"unlisted client with scope", std::nullopt, {{"x-corvanti-client", "other"}, {"x-corvanti-mutate-scope", "trusted"}}, false},
      {"anonymous with scope", std::nullopt, {{"x-corvanti-mutate-scope", "trusted"}}, false},
      {"client header with a non-ASCII byte is anonymous", std::nullopt,
       {{"x-corvanti-client", "vs\x80"}, {"x-corvanti-mutate-scope", "trusted"}}, false},

      // The list: split at ",", pieces trimmed and lower-cased; the client id is lower-cased too.
      {"listed, mixed case", "Alpha , BETA-2", {{"x-corvanti-client", "beta-2"}, {"x-corvanti-mutate-scope", "trusted"}}, true},
      {"listed, client in upper case", "Alpha , BETA-2", {{"x-corvanti-client", "ALPHA"}, {"x-corvanti-mutate-scope", "trusted"}}, true},
      {"the list replaces the default", "Alpha , BETA-2", {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "trusted"}}, false},
      {"anonymous listed", "anonymous", {{"x-corvanti-mutate-scope", "trusted"}}, true},
      {"commas and spaces: nobody", " , ,", {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "trusted"}}, false},
      {"commas and spaces: confirmation still passes", ", ,", {{"x-corvanti-confirm", "1"}}, true},
      {"blank: the default", " \t ", {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "trusted"}}, true},
      {"empty: the default", "", {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "trusted"}}, true},
      {"not UTF-8: the default", "vs,\xff", {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "trusted"}}, true},
      {"not UTF-8: its ids are not used", "ab,\xff", {{"x-corvanti-client", "ab"}, {"x-corvanti-mutate-scope", "trusted"}}, false},
  };
  // Each case sets or unsets the variable itself before its call, so no case depends on the one
  // before.
  for (const auto& k : cases) {
    test_support::ScopedEnv env;
    if (k.env) {
      env.set("CORVANTI_MUTATE_CLIENTS", *k.env);
    } else {
      env.unset("CORVANTI_MUTATE_CLIENTS");
    }
    // It passes when the first confirmation value is an accepted word, or when the scope header is
    // exactly "trusted" and the normalised client id is on the list.
    auto r = require_mutation_confirmation(headers_of(k.headers));
    EXPECT_EQ(r.ok(), k.pass) << k.what;
    if (!r) {
      // Every refusal is a 403, whatever the reason.
      EXPECT_EQ(r.error().status, 403) << k.what;
    }
  }
}

// The same headers pass or fail as the variable changes, with no restart between calls.
TEST(MutateGuard, EnvironmentIsReadAtEveryCall) {
  test_support::ScopedEnv env;
  const http::Headers h = headers_of({{"x-corvanti-client", "ci"}, {"x-corvanti-mutate-scope", "trusted"}});
  env.unset("CORVANTI_MUTATE_CLIENTS");
  // Unset: the default list holds only "vs", so "ci" is refused.
  EXPECT_FALSE(require_mutation_confirmation(h));
  env.set("CORVANTI_MUTATE_CLIENTS", "ci");
  EXPECT_TRUE(require_mutation_confirmation(h));
  env.set("CORVANTI_MUTATE_CLIENTS", "other");
  EXPECT_FALSE(require_mutation_confirmation(h));
}

TEST(MutateGuard, ParsedList) {
  using Value = env::Value;
  using List = std::vector<std::string>;
  EXPECT_EQ(parse_mutate_clients(Value::unset()), List{"vs"});
  EXPECT_EQ(parse_mutate_clients(Value::of("  ")), List{"vs"});
  EXPECT_EQ(parse_mutate_clients(Value::of("\xff")), List{"vs"});
  // Only commas and blanks give an empty list, not the default; the default comes only from unset,
  // blank or non-UTF-8 values.
  EXPECT_EQ(parse_mutate_clients(Value::of(", ,")), List{});
  // Pieces are trimmed of Unicode white space and lower-cased in ASCII only; not otherwise checked.
  EXPECT_EQ(parse_mutate_clients(Value::of("A b ,\xe2\x80\x83X\xc3\x89,,not an id!")),
            (List{"a b", "x\xc3\x89", "not an id!"}));
}

}  // namespace
