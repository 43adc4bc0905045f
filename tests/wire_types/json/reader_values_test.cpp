// The JSON reader, value rules: numbers at the range edges of every kind, the array form of records,
// enumerations, a kind of its own (the lenient megabyte reader), stored documents and engine replies.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "support/wire_cases.hpp"
#include "support/wire_test_records.hpp"
#include "wire_types/workspaces.hpp"

namespace {

using namespace wire_test;
using wire_types::Category;
using wire_types::JsonValue;

// ---- numbers at the range edges of every kind ---------------------------------------------------

TEST(WireReader, Numbers) {
  // One case for the loop below: a field name of Kinds, the raw JSON written after it, and the
  // expected outcome in the short form.
  struct NumCase {
    std::string key, value, expected;  // expected: "ok" or "<category>: <message> @<column>"
  };
  // The body is {"key":value}, so for the key u32 the value starts at byte 8 and a column is 7
  // plus the value bytes read. 4294967296 fails at 17, its last digit, and nul fails at 11, the
  // brace met where the l was due. Integers outside a kind's range are "invalid value". Anything
  // with a point or exponent, even -0, is floating point and so "invalid type". Underflow quietly
  // becomes 0.0 or -0.0, overflow is a syntax error, and a zero mantissa never overflows. Integers
  // above u64 max or below i64 min turn into floating point.
  std::vector<NumCase> cases = {
      {"u32", "0", "ok"},
      {"u32", "4294967295", "ok"},
      {"u32", "4294967296", "data: invalid value: integer `4294967296`, expected u32 @17"},
      {"u32", "-1", "data: invalid value: integer `-1`, expected u32 @9"},
      {"u32", "-0", "data: invalid type: floating point `-0.0`, expected u32 @9"},
      {"u32", "0.0", "data: invalid type: floating point `0.0`, expected u32 @10"},
      {"u32", "1.5e300", "data: invalid type: floating point `1.5e+300`, expected u32 @14"},
      {"u32", "1e-400", "data: invalid type: floating point `0.0`, expected u32 @13"},
      {"u32", "-1e-400", "data: invalid type: floating point `-0.0`, expected u32 @14"},
      {"u32", "1e400", "syntax: number out of range @12"},
      {"u32", "-1e400", "syntax: number out of range @13"},
      {"u32", "1e99999999999", "syntax: number out of range @19"},
      {"u32", "0e99999999999", "data: invalid type: floating point `0.0`, expected u32 @20"},
      {"u32", "null", "ok"},
      {"u32", "nul", "syntax: expected ident @11"},
      {"u32", "nulx", "syntax: expected ident @11"},
      {"u32", "true", "data: invalid type: boolean `true`, expected u32 @11"},
      {"u32", "false", "data: invalid type: boolean `false`, expected u32 @12"},
      {"u32", "[1]", "data: invalid type: sequence, expected u32 @7"},
      {"u32", "{}", "data: invalid type: map, expected u32 @7"},
      {"u32", "01", "syntax: invalid number @9"},
      {"u32", "1.", "syntax: invalid number @10"},
      {"u32", "1.x", "syntax: invalid number @10"},
      {"u32", "1e", "syntax: invalid number @10"},
      {"u32", "1e+", "syntax: invalid number @11"},
      {"u32", "-", "syntax: invalid number @9"},
      {"u32", "-x", "syntax: invalid number @9"},
      {"u32", "+1", "syntax: expected value @8"},
      {"u32", ".5", "syntax: expected value @8"},
      {"u64", "18446744073709551615", "ok"},
      {"u64", "18446744073709551616", "data: invalid type: floating point `1.8446744073709552e+19`, expected u64 @27"},
      {"u64", "-1", "data: invalid value: integer `-1`, expected u64 @9"},
      {"i64", "9223372036854775807", "ok"},
      {"i64", "-9223372036854775808", "ok"},
      {"i64", "9223372036854775808", "data: invalid value: integer `9223372036854775808`, expected i64 @26"},
      {"i64", "-9223372036854775809", "data: invalid type: floating point `-9.223372036854776e+18`, expected i64 @27"},
      {"i64", "1e3", "data: invalid type: floating point `1000.0`, expected i64 @10"},
      {"usz", "-1", "data: invalid value: integer `-1`, expected usize @9"},
      {"usz", "18446744073709551615", "ok"},
      {"u8", "256", "data: invalid value: integer `256`, expected u8 @9"},
      {"i32", "-2147483649", "data: invalid value: integer `-2147483649`, expected i32 @18"},
      {"f64", "512", "ok"},
      {"f64", "-9223372036854775809", "ok"},
      {"f64", "\"512\"", "data: invalid type: string \"512\", expected f64 @12"},
      {"f64", "1e400", "syntax: number out of range @12"},
      {"f32", "1e300", "ok"},
      {"f32", "\"x\"", "data: invalid type: string \"x\", expected f32 @10"},
      {"b", "\"true\"", "data: invalid type: string \"true\", expected a boolean @11"},
      {"b", "1", "data: invalid type: integer `1`, expected a boolean @6"},
      {"b", "tr", "syntax: expected ident @8"},
      {"flag", "null", "data: invalid type: null, expected a boolean @12"},
      {"list", "null", "data: invalid type: null, expected a sequence @12"},
      {"list", "{}", "data: invalid type: map, expected a sequence @8"},
      {"s", "[]", "data: invalid type: sequence, expected a string @5"},
      {"raw", "null", "ok"},
      {"any", "-0", "ok"},
  };
  // Builds each body, decodes it, and folds the result into the same "category: message @column"
  // layout as the table, so one string comparison checks category, text and position together.
  for (const auto& c : cases) {
    std::string body = "{\"" + c.key + "\":" + c.value + "}";
    SCOPED_TRACE(body);
    auto r = wire_types::decode_json<Kinds>(body);
    std::string got = "ok";
    if (!r) {
      const auto& e = r.error();
      // Maps the three categories to the words used in the expected strings; anything not Data or
      // Syntax is printed as eof.
      const char* cat = e.category == Category::Data ? "data" : e.category == Category::Syntax ? "syntax" : "eof";
      // Every body here is a single line, so only the column can vary.
      ASSERT_EQ(e.line, 1u);
      // rfind at position 0 tests a prefix. Data errors that begin with "invalid" must carry
      // exactly the key as their path, since the value sits directly under it.
      if (e.message.rfind("invalid", 0) == 0 && e.category == Category::Data) {
        EXPECT_EQ(e.path.to_string(), c.key);
      }
      got = std::string(cat) + ": " + e.message + " @" + std::to_string(e.column);
    }
    EXPECT_EQ(got, c.expected);
  }
  // Cut short by the end of the input.
  check_table<Kinds>({
      {R"({"b":tr)", "eof: b: EOF while parsing a value at line 1 column 7"},
      {R"({"u32":-)", "eof: u32: EOF while parsing a value at line 1 column 8"},
      {R"({"u32":1.)", "eof: u32: EOF while parsing a value at line 1 column 9"},
      {R"({"u32":1e)", "eof: u32: EOF while parsing a value at line 1 column 9"},
      {R"({"u32":1e-)", "eof: u32: EOF while parsing a value at line 1 column 10"},
      {R"({"u32":18446744073709551616.)", "eof: u32: EOF while parsing a value at line 1 column 28"},
  });
}

// One body fills the signed and unsigned integer extremes, puts an integer into f64, and nests a
// mixed any value, then checks what each field holds.
TEST(WireReader, NumberValuesAndAnyJson) {
  auto k = wire_types::decode_json<Kinds>(
      R"({"u64":18446744073709551615,"i64":-9223372036854775808,"f64":512,"f32":0.1,"usz":7,)"
      R"("any":{"b":[1,-1,1.5,-0,1e2,"s",true,null],"a":{"z":1,"z":2}},"raw":null})");
  ASSERT_TRUE(k) << k.error().to_string();
  EXPECT_EQ(*k->u64, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*k->i64, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(*k->f64, 512.0);
  EXPECT_EQ(*k->f32, 0.1f);
  EXPECT_EQ(*k->usz, 7u);
  EXPECT_TRUE(k->raw.is_null());
  // Numbers keep their class, objects are in key order and a repeated key holds its last value.
  EXPECT_EQ(wire_types::to_compact(*k->any).value(), R"({"a":{"z":2},"b":[1,-1,1.5,-0.0,100.0,"s",true,null]})");
  // null for any leaves that optional empty, while raw keeps its object with an explicit null
  // member.
  auto k2 = wire_types::decode_json<Kinds>(R"({"any":null,"raw":{"x":null}})");
  ASSERT_TRUE(k2);
  EXPECT_FALSE(k2->any.has_value());
  EXPECT_TRUE(k2->raw.find("x")->is_null());
  // 32-bit floats: read as 64-bit numbers and narrowed; too large ones become infinite.
  EXPECT_EQ(wire_types::decode_json<Kinds>(R"({"f32":1e300})")->f32, std::numeric_limits<float>::infinity());
  // -3.40282350e38 narrows exactly to the lowest finite float, and 1e-50 underflows to zero rather
  // than failing.
  EXPECT_EQ(wire_types::decode_json<Kinds>(R"({"f32":-3.40282350e38})")->f32, -std::numeric_limits<float>::max());
  EXPECT_EQ(wire_types::decode_json<Kinds>(R"({"f32":1e-50})")->f32, 0.0f);
  // A string is not converted to a number, nor a number to a string.
  EXPECT_EQ(wire_types::decode_json<Kinds>(R"({"f64":1})")->f64, 1.0);
}

// ---- array form -----------------------------------------------------------------------------------

TEST(WireReader, ArrayForm) {
  // Triple's array form is positional, with null filling its optional middle slot. A short list is
  // a data error at its closing bracket. After the third element anything but ] is "trailing
  // characters", except a comma followed by ], which is a trailing comma. In ["a","b","c","d"] the
  // error falls on the quote of "d", byte 14. Index paths start at [0].
  check_table<Triple>({
      {R"(["a","b","c"])", "ok"},
      {R"(["a"])", "data: invalid length 2, expected struct Triple with 3 elements at line 1 column 5"},
      {R"(["a","b"])", "data: invalid length 2, expected struct Triple with 3 elements at line 1 column 9"},
      {R"(["a","b"] )", "data: invalid length 2, expected struct Triple with 3 elements at line 1 column 9"},
      {"[]", "data: invalid length 0, expected struct Triple with 3 elements at line 1 column 2"},
      {R"(["a","b","c","d"])", "syntax: trailing characters at line 1 column 14"},
      {R"(["a","b","c",])", "syntax: trailing comma at line 1 column 14"},
      {R"(["a","b","c")", "eof: EOF while parsing a list at line 1 column 12"},
      {R"(["a","b","c" "d"])", "syntax: trailing characters at line 1 column 14"},
      {R"(["a","b","c"})", "syntax: trailing characters at line 1 column 13"},
      {R"(["a","b","c",)", "syntax: trailing characters at line 1 column 13"},
      {R"(["a",])", "syntax: trailing comma at line 1 column 6"},
      {R"(["a" "b"])", "syntax: expected `,` or `]` at line 1 column 6"},
      {R"([1])", "data: [0]: invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["a",null,"c"])", "ok"},
      {R"(["a",null,null])", "data: [2]: invalid type: null, expected a string at line 1 column 14"},
  });
  // Fixed-length arrays: the same length and leftover rules.
  check_table<Latency>({
      {R"({"count":1,"buckets":[1,2,3]})", "ok"},
      {R"({"count":1,"buckets":[1,2]})",
       "data: buckets: invalid length 2, expected an array of length 3 at line 1 column 26"},
      {R"({"count":1,"buckets":[1,2,3,4]})", "syntax: buckets: trailing characters at line 1 column 29"},
      {R"({"count":1,"buckets":[1,2,3,]})", "syntax: buckets: trailing comma at line 1 column 29"},
      {R"({"count":1,"buckets":[1,2,3 4]})", "syntax: buckets: trailing characters at line 1 column 29"},
  });
  // Every field defaulted: no length error.
  check_table<Kinds>({{"[]", "ok"}, {"[1,2]", "ok"}, {"[-1]", "data: [0]: invalid value: integer `-1`, expected u32 at line 1 column 3"}});
  // Both forms must land in the same record: the array form with null in the middle, and an object
  // form that leaves b out and lists the keys out of order.
  auto t = wire_types::decode_json<Triple>(R"(["a",null,"c"])");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Triple{"a", std::nullopt, "c"}));
  EXPECT_EQ(wire_types::decode_json<Triple>(R"({"c":"c","a":"a"})").value(), (Triple{"a", std::nullopt, "c"}));
}

// ---- enumerations ------------------------------------------------------------------------------------

TEST(WireReader, Enumerations) {
  // A unit variant is read from a string, or from an object holding one key with a null value.
  // Escapes are decoded before matching, and matching is exact, case and spaces included. A failed
  // name is added to the path, as kind.Shared. A number, null or list is a syntax error at its
  // first byte, column 9. The object form must close right after its one entry, and its key must
  // be a string. The message lists the variants: one name alone, two joined by "or", more as "one
  // of".
  check_table<Enums>({
      {R"({"kind":"shared"})", "ok"},
      {R"({"kind":{"shared":null}})", "ok"},
      {R"({"kind": { "shared" : null } })", "ok"},
      {R"({"kind":"sh\u0061red"})", "ok"},
      {R"({"kind":"Shared"})",
       "data: kind.Shared: unknown variant `Shared`, expected one of `dedicated`, `shared`, `unknown` at line 1 column 16"},
      {R"({"kind":"dedicated "})",
       "data: kind.dedicated : unknown variant `dedicated `, expected one of `dedicated`, `shared`, `unknown` at line 1 column 20"},
      {R"({"kind":1})", "syntax: kind: expected value at line 1 column 9"},
      {R"({"kind":null})", "syntax: kind: expected value at line 1 column 9"},
      {R"({"kind":[]})", "syntax: kind: expected value at line 1 column 9"},
      {R"({"kind":{"shared":1}})", "data: kind.shared: invalid type: integer `1`, expected unit at line 1 column 19"},
      {R"({"kind":{"shared":nul}})", "syntax: kind.shared: expected ident at line 1 column 22"},
      {R"({"kind":{"shared":null,}})", "syntax: kind: expected value at line 1 column 22"},
      {R"({"kind":{"shared":null)", "eof: kind: EOF while parsing an object at line 1 column 22"},
      {R"({"kind":{"shared":)", "eof: kind.shared: EOF while parsing a value at line 1 column 18"},
      {R"({"kind":{1:null}})", "data: kind.?: invalid type: integer `1`, expected variant identifier at line 1 column 10"},
      {R"({"kind":{}})", "syntax: kind.?: expected value at line 1 column 10"},
      {R"({"kind":{"shared"}})", "syntax: kind.shared: expected `:` at line 1 column 18"},
      {R"({"kind":{"bad":null}})",
       "data: kind.bad: unknown variant `bad`, expected one of `dedicated`, `shared`, `unknown` at line 1 column 14"},
      {R"({"kind":"\q"})", "syntax: kind.?: invalid escape at line 1 column 11"},
      {R"({"kind":"shared","state":"failed"})",
       "data: state.failed: unknown variant `failed`, expected one of `discovering`, `indexing`, `embedding`, `writing`, "
       "`paused`, `cancelling`, `cancelled`, `ready`, `error` at line 1 column 33"},
      {R"({"kind":"shared","state":null,"one":null,"two":null})", "ok"},
      {R"({"kind":"shared","one":"x"})", "data: one.x: unknown variant `x`, expected `only` at line 1 column 26"},
      {R"({"kind":"shared","two":"x"})", "data: two.x: unknown variant `x`, expected `a` or `b` at line 1 column 26"},
      {R"({})", "data: missing field `kind` at line 1 column 2"},
  });
  // Object form in, string form out: the writer gives kind as "dedicated" and writes the unset one
  // as null.
  auto e = wire_types::decode_json<Enums>(R"({"kind":{"dedicated":null},"state":"ready","two":"b"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, MemKind::Dedicated);
  EXPECT_EQ(e->state, JobState::Ready);
  EXPECT_EQ(e->two, Two::B);
  EXPECT_EQ(wire_types::to_compact(*e).value(), R"({"kind":"dedicated","state":"ready","one":null,"two":"b"})");
}

// ---- the lenient megabyte reader: a kind of its own ----------------------------------------------

TEST(WireReader, CustomKind) {
  // Each case gives a raw vram_total_mb value and the number it must yield, or nullopt.
  struct MbCase {
    std::string value;
    std::optional<std::uint64_t> expected;
  };
  // vram_total_mb reads leniently. A string of ASCII digits is taken, with an optional leading +
  // and leading zeros allowed. A number drops its fraction, a negative gives 0, and 1e30 saturates
  // at u64 max. Every other shape yields no value instead of an error: spaces, a minus sign,
  // units, empty text, strings past u64 max, null, booleans, lists and objects. That is why the
  // loop asserts that each decode succeeds.
  std::vector<MbCase> cases = {
      {"4096", 4096}, {"\"4096\"", 4096}, {"\"+4096\"", 4096}, {"\"0004096\"", 4096}, {"4096.9", 4096},
      {"-5", 0}, {"-5.5", 0}, {"1e30", std::numeric_limits<std::uint64_t>::max()},
      {"\"4,096\"", std::nullopt}, {"\"-1\"", std::nullopt}, {"\" 4096\"", std::nullopt},
      {"\"4096MB\"", std::nullopt}, {"\"\"", std::nullopt}, {"\"+\"", std::nullopt},
      {"\"18446744073709551616\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt},
      {"[1]", std::nullopt}, {"{\"a\":1}", std::nullopt},
  };
  // Each value is put last in an otherwise fixed Hardware body. ram_mb is never given and must
  // stay empty.
  for (const auto& c : cases) {
    std::string body = R"({"device_kind":"gpu","memory_kind":"shared","os":"linux","vram_total_mb":)" + c.value + "}";
    SCOPED_TRACE(body);
    auto h = wire_types::decode_json<Hardware>(body);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(h->vram_total_mb, c.expected);
    EXPECT_FALSE(h->ram_mb.has_value());
  }
  // Leniency stops at syntax: a broken literal still fails the whole decode. Hardware's array form
  // takes five elements.
  check_table<Hardware>({
      {R"({"device_kind":"gpu","vram_total_mb":tru})", "syntax: vram_total_mb: expected ident at line 1 column 41"},
      {R"(["gpu",1])", "data: invalid length 2, expected struct Hardware with 5 elements at line 1 column 9"},
      {R"(["gpu",1,"shared",null,"linux"])", "ok"},
      {R"(["gpu",1,"shared",null])", "data: invalid length 4, expected struct Hardware with 5 elements at line 1 column 23"},
  });
}

// ---- stored documents and engine replies -------------------------------------------------------------

TEST(WireReader, StoredDocuments) {
  // decode_document, unlike decode_json, allows only whitespace after the value. Text after it is
  // an error at its first byte: byte 14 for the second {}, since the blank is byte 13. Its error
  // text carries no category.
  auto text = [](std::string_view doc) {
    auto r = wire_types::decode_document<wire_types::RegisterRequest>(doc);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(text("{\"roots\":[]} \n\t\r"), "ok");
  EXPECT_EQ(text(R"({"roots":[]} {})"), "trailing characters at line 1 column 14");
  EXPECT_EQ(text(R"({"roots":[]}x)"), "trailing characters at line 1 column 13");
  EXPECT_EQ(text(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(text("null"), "invalid type: null, expected struct RegisterRequest at line 1 column 4");
  // No path: the message alone.
  EXPECT_EQ(text(R"({"roots":[1]})"), "invalid type: integer `1`, expected a string at line 1 column 11");
  // Blanks are allowed on both sides of a document. An object read as JsonValue is written back in
  // key byte order.
  auto v = wire_types::decode_document<JsonValue>(R"( {"b":1,"a":[true]} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(wire_types::to_compact(*v).value(), R"({"a":[true],"b":1})");
}

}  // namespace
