// The role a role text names, and the keep-alive rules: the default per role, the test for "unload at
// once", and the resolution of a request's own value against the planned one.

#include "resource_planning/resource_plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/text.hpp"
#include "wire_types/json/record.hpp"

namespace {

using resource_plan::WorkloadRole;
using wire_types::JsonValue;

// The decode result is unwrapped with value() and not checked, so each case text below must be
// valid JSON or the test stops.
JsonValue json(std::string_view text) { return wire_types::decode_json<JsonValue>(text).value(); }
// Values are compared as compact JSON text, which keeps a number apart from a string: -1 and 0
// appear bare, while 30s appears quoted.
std::string record_compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

// Matching trims both ends and ignores case, and several texts name one role (FIM, complete and
// Ghost all give Ghost). White space or a hyphen inside the text, or a text that is empty after
// trimming, names nothing.
TEST(WorkloadRoleText, TheRoleATextNames) {
  struct Case {
    std::string text;
    std::optional<WorkloadRole> role;
  } cases[] = {
      {"chat", WorkloadRole::Chat},
      {" Ghost\t", WorkloadRole::Ghost},
      {"FIM", WorkloadRole::Ghost},
      {"complete", WorkloadRole::Ghost},
      {"embed", WorkloadRole::Embed},
      {"\u00a0EMBEDDING\u2003", WorkloadRole::Embed},
      {"index", WorkloadRole::Index},
      {"\u3000warmup", WorkloadRole::Warmup},
      // Not UTF-8: the white space trim still decodes each sequence, so a broken one that decodes to
      // white space goes with it; any other broken sequence stays and names nothing.
      {"\xc0\xa0" "chat", WorkloadRole::Chat},
      {"index\xc0\xa0", WorkloadRole::Index},
      {"\xe0\x80\xa0" "fim\xc0\x89", WorkloadRole::Ghost},
      {"\xc2\x05" "warmup", WorkloadRole::Warmup},
      {"\xc0\xa0", std::nullopt},
      {"chat\xff", std::nullopt},
      {"\xed\xa0\x80" "embed", std::nullopt},
      {"", std::nullopt},
      {" \t", std::nullopt},
      {"agent", std::nullopt},
      {"fim complete", std::nullopt},
      {"warm-up", std::nullopt},
  };
  // The failure message quotes the case text, so control bytes and broken sequences show up
  // readably.
  for (const auto& c : cases) EXPECT_EQ(resource_plan::workload_role_from_text(c.text), c.role) << text::debug_quoted(c.text);
}

// Chat and Warmup get -1, Embed gets the number 0, and Ghost and Index both get the string 30s.
TEST(KeepAlive, DefaultPerRole) {
  EXPECT_EQ(record_compact(resource_plan::keep_alive_for_role(WorkloadRole::Chat)), "-1");
  EXPECT_EQ(record_compact(resource_plan::keep_alive_for_role(WorkloadRole::Warmup)), "-1");
  EXPECT_EQ(record_compact(resource_plan::keep_alive_for_role(WorkloadRole::Embed)), "0");
  EXPECT_EQ(record_compact(resource_plan::keep_alive_for_role(WorkloadRole::Ghost)), "\"30s\"");
  EXPECT_EQ(record_compact(resource_plan::keep_alive_for_role(WorkloadRole::Index)), "\"30s\"");
}

// Zero means the number zero in any spelling, including 0.0 and -0.0, or a string holding one 0
// with an optional s or ms unit in any case, with white space trimmed. A space before the unit, a
// doubled 0, a minutes unit, an empty string and every non-number, non-string type are not zero.
TEST(KeepAlive, WhatMeansUnloadAtOnce) {
  struct Case {
    const char* value;
    bool zero;
  } cases[] = {
      {"0", true},          {"0.0", true},         {"-0.0", true},        {"\"0\"", true},
      {"\" 0S \"", true},   {"\"0ms\"", true},     {"\"0MS\"", true},     {"\"\\u00a00s\\t\"", true},
      {"\"0 s\"", false},   {"\"00\"", false},     {"\"0m\"", false},     {"\"\"", false},
      {"-1", false},        {"0.5", false},        {"\"30s\"", false},    {"null", false},
      {"false", false},     {"[0]", false},        {"{\"a\":0}", false},  {"1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(resource_plan::keep_alive_is_zero(json(c.value)), c.zero) << c.value;
}

// The cases are consistent with this order: a zero request wins and is always sent as the number 0
// (Ghost "0" against a planned 30s gives 0), else a planned value wins (Warmup 300 against 30s
// gives 30s), else the role default applies (Chat asking 10m with no plan gives -1).
TEST(KeepAlive, ResolvedAgainstThePlannedValue) {
  struct Case {
    WorkloadRole role;
    std::optional<std::string> requested;
    std::optional<std::string> planned;
    std::string sent;
  } cases[] = {
      {WorkloadRole::Chat, "\"10m\"", std::nullopt, "-1"},
      {WorkloadRole::Embed, std::nullopt, std::nullopt, "0"},
      {WorkloadRole::Ghost, "\"0\"", "\"30s\"", "0"},
      {WorkloadRole::Ghost, "\"0ms\"", std::nullopt, "0"},
      {WorkloadRole::Warmup, "300", "\"30s\"", "\"30s\""},
      {WorkloadRole::Chat, "-1", "\"5m\"", "\"5m\""},
      {WorkloadRole::Index, std::nullopt, std::nullopt, "\"30s\""},
  };
  // An absent case string stays an absent value rather than JSON null, which would be a different
  // input.
  for (const auto& c : cases) {
    std::optional<JsonValue> requested, planned;
    if (c.requested) requested = json(*c.requested);
    if (c.planned) planned = json(*c.planned);
    EXPECT_EQ(record_compact(resource_plan::resolve_keep_alive(c.role, requested, planned)), c.sent)
        << c.requested.value_or("-") << " / " << c.planned.value_or("-");
  }
}

}  // namespace
