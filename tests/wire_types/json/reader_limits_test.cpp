// The JSON reader, budgets: the depth budget, unknown members nested beyond it skipped without
// recursion, and the memory budget of a document.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/wire_cases.hpp"
#include "support/wire_test_records.hpp"
#include "wire_types/workspaces.hpp"

namespace {

using namespace wire_test;
using wire_types::Category;

// ---- depth budget ------------------------------------------------------------------------------------

std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Records nested through lists: `levels` records below the top one, the innermost carrying `tail`.
std::string nested_records(std::size_t levels, const std::string& tail) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += "{\"children\":[";
  s += "{" + tail + "}";
  for (std::size_t i = 0; i < levels; ++i) s += "]}";
  return s;
}

TEST(WireReader, DepthBudget) {
  // The top-level record is the first unit: 126 arrays inside it make 127.
  EXPECT_EQ(outcome<Kinds>("{\"raw\":" + nested_arrays(126) + "}"), "ok");
  std::string path = "raw";
  for (int i = 0; i < 126; ++i) path += "[0]";
  EXPECT_EQ(outcome<Kinds>("{\"raw\":" + nested_arrays(127) + "}"),
            "syntax: " + path + ": recursion limit exceeded at line 1 column 134");
  // Records and lists: each level below the top costs a list and a record.
  EXPECT_EQ(outcome<Nest>(nested_records(63, "")), "ok");  // 1 + 2 * 63 = 127
  auto deep = outcome<Nest>(nested_records(63, "\"children\":[]"));
  EXPECT_NE(deep.find("recursion limit exceeded"), std::string::npos) << deep;
  EXPECT_EQ(deep.rfind("syntax: children[0]", 0), 0u) << deep;
  // Enumerations in object form take a unit too.
  EXPECT_EQ(outcome<Nest>(nested_records(62, "\"e\":{\"shared\":null},\"es\":[{\"shared\":null}]")), "ok");  // 127
  auto enum_deep = outcome<Nest>(nested_records(63, "\"e\":{\"shared\":null}"));
  EXPECT_NE(enum_deep.find(".e: recursion limit exceeded"), std::string::npos) << enum_deep;
  // Skipped values take none, at any depth, and are skipped without recursion.
  EXPECT_EQ(outcome<wire_types::RegisterRequest>("{\"x\":" + nested_arrays(500) + ",\"roots\":[]}"), "ok");
  EXPECT_EQ(outcome<wire_types::RegisterRequest>("{\"x\":" + std::string(200000, '{') + "}"),
            "syntax: x: key must be a string at line 1 column 7");
}

TEST(WireReader, HugeUnknownNestingIsSkippedIteratively) {
  std::string body = "{\"x\":" + std::string(16u * 1024 * 1024, '[');
  auto r = wire_types::decode_json<wire_types::RegisterRequest>(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, Category::Eof);
  EXPECT_EQ(r.error().message, "EOF while parsing a list");
  EXPECT_EQ(r.error().column, body.size());
  EXPECT_EQ(r.error().path.to_string(), "x");
}

TEST(WireReader, MemoryBudget) {
  // Millions of tiny values would take far more memory decoded than the body: refused.
  std::string body = "{\"raw\":[0";
  for (int i = 0; i < 1000000; ++i) body += ",0";
  body += "]}";
  auto r = wire_types::decode_json<Kinds>(body);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category, Category::Data);
  EXPECT_EQ(r.error().message, "decoded values exceed the memory budget of the input");
  EXPECT_EQ(r.error().path.segments().front().key, "raw");
  // Ordinary bodies stay far below it.
  std::string texts = "{\"list\":[\"ab\"";
  for (int i = 0; i < 200000; ++i) texts += ",\"ab\"";
  texts += "]}";
  EXPECT_TRUE(wire_types::decode_json<Kinds>(texts));
}

}  // namespace
