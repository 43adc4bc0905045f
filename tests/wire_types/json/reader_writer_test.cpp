// The JSON engine: reader goldens (messages, categories, paths, positions), query strings, body
// rejections, writer goldens and round trips.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "server_core/api_error.hpp"
#include "support/wire_cases.hpp"
#include "support/wire_test_records.hpp"
#include "wire_types/chat.hpp"
#include "http/json_body.hpp"
#include "wire_types/graph.hpp"
#include "wire_types/queries.hpp"
#include "wire_types/workspaces.hpp"

namespace {

using namespace wire_test;
using wire_types::Category;
using wire_types::JsonArray;
using wire_types::JsonObject;
using wire_types::JsonValue;

// ---- the examples and edge cases of the decoding rules -------------------------------------------

TEST(WireReader, DocumentedExamples) {
  // Each row is a ChatRequest body with the outcome it must give. A position is the byte, counted
  // from 1, where the rule broke: {"model":tru} fails at 13, the brace met in place of the e.
  // decode_json stops after one complete value, so trailing text or a second object is accepted.
  // Unknown keys, even repeated ones, are passed over, and keys match with case. A known key seen
  // twice fails on the second key's closing quote, even if the first value was null. Exponent
  // numbers such as 4e3 are floating point and print as 4000.0.
  check_table<wire_types::ChatRequest>({
      {R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"user"}]})",
       "data: messages[1]: missing field `content` at line 1 column 71"},
      {R"({"model":"m","num_ctx":-1})", "data: num_ctx: invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"model":tru})", "syntax: model: expected ident at line 1 column 13"},
      {"", "eof: EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"model\":\"m\"}", "syntax: expected value at line 1 column 1"},
      {"null", "data: invalid type: null, expected struct ChatRequest at line 1 column 4"},
      {R"({"model":"m"} trailing text)", "ok"},
      {R"({"model":"m"}{"model":5})", "ok"},
      {R"({"model":"m","model":"n"})", "data: duplicate field `model` at line 1 column 20"},
      {R"({"model":"m","role":null,"role":"y"})", "data: duplicate field `role` at line 1 column 31"},
      {R"({"model":"m","Model":"x","x":1,"x":[1]})", "ok"},
      {R"({"model":"m","x": tru})", "syntax: x: expected ident at line 1 column 22"},
      {R"({"model":"m","messages":[{"role":"user"}]})", "data: messages[0]: missing field `content` at line 1 column 40"},
      {R"({"model":"m","messages":[["user","hi"]]})", "ok"},
      {R"({"model":"m","messages":[null]})",
       "data: messages[0]: invalid type: null, expected struct ChatMessage at line 1 column 29"},
      {R"({"model":"m","stream":"true"})",
       "data: stream: invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {R"({"model":"m","format":{"type":"object"}})", "data: format: invalid type: map, expected a string at line 1 column 22"},
      {R"({"model":"m","seed":1.5})", "data: seed: invalid type: floating point `1.5`, expected i64 at line 1 column 23"},
      {R"({"model":"m","seed":9223372036854775808})",
       "data: seed: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 39"},
      {R"({"model":"m","images":[null]})", "data: images[0]: invalid type: null, expected a string at line 1 column 27"},
      {R"({"model":"m","keep_alive":"5m","options":5})", "ok"},
      {R"(["m"])", "data: invalid length 1, expected struct ChatRequest with 17 elements at line 1 column 5"},
      {R"(["m",null,null,null,null,null,null,null,null,null])", "ok"},
      {R"({})", "data: missing field `model` at line 1 column 2"},
      {R"({"model":"m","num_ctx":4096.0})",
       "data: num_ctx: invalid type: floating point `4096.0`, expected u32 at line 1 column 29"},
      {R"({"model":"m","num_ctx":4e3})", "data: num_ctx: invalid type: floating point `4000.0`, expected u32 at line 1 column 26"},
      {R"({"model":"m","num_ctx":"4096"})",
       "data: num_ctx: invalid type: string \"4096\", expected u32 at line 1 column 29"},
      {R"({"model":"m","num_ctx":4294967296})",
       "data: num_ctx: invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
  });
  // ChatMessage's array form has two elements, so [] fails at the bracket that closes it, byte 2.
  check_table<wire_types::ChatMessage>({
      {"[]", "data: invalid length 0, expected struct ChatMessage with 2 elements at line 1 column 2"},
      {R"({"content":"x"})", "data: missing field `role` at line 1 column 15"},
  });
  // A single-element array form, so the message uses the singular "element".
  check_table<wire_types::InvalidateRequest>({
      {"[]", "data: invalid length 0, expected struct InvalidateRequest with 1 element at line 1 column 2"},
      {R"(["w"])", "ok"},
  });
  check_table<wire_types::RegisterRequest>({
      {R"({"roots":["a",1]})", "data: roots[1]: invalid type: integer `1`, expected a string at line 1 column 15"},
      {"[]", "data: invalid length 1, expected struct RegisterRequest with 2 elements at line 1 column 2"},
      {R"([null,["w"]])", "ok"},
      {R"({"workspace_id":"x"})", "data: missing field `roots` at line 1 column 20"},
      {R"({"workspace_id":"x","workspaceId":"y","roots":[]})", "ok"},
      {R"({"r\u006fots":["a"]})", "ok"},
      {R"({"r\u006fots":[1]})", "data: roots[0]: invalid type: integer `1`, expected a string at line 1 column 16"},
      {R"({"workspace_id":5})", "data: workspace_id: invalid type: integer `5`, expected a string at line 1 column 17"},
      {"{\"roots\":[\"\xC3\xA9\",1]}", "data: roots[1]: invalid type: integer `1`, expected a string at line 1 column 16"},
  });
  // A trailing comma where a key was due gets the segment ?, giving graph.? at byte 41. A record
  // lacking a required field fails at its own closing brace, byte 98.
  check_table<wire_types::PersistBody>({
      {R"({"workspace_id":"w","graph":{"nodes":[],}})", "syntax: graph.?: trailing comma at line 1 column 41"},
      {R"({"workspace_id":"w","graph":{"nodes":[{"id":1}],"edges":[]}})",
       "data: graph.nodes[0].id: invalid type: integer `1`, expected a string at line 1 column 45"},
      {R"({"workspace_id":"w","graph":{"nodes":[],"edges":[],"project_path":"p","built_at":0,"file_count":0}})",
       "data: graph: missing field `symbol_count` at line 1 column 98"},
  });
}

// ---- syntax between tokens: separators, keys, colons, ends ------------------------------------------

TEST(WireReader, ObjectAndListSyntax) {
  // Blank input ends at a column equal to the blanks read. A newline starts the next line at
  // column 0, while a bare carriage return is one more column, so the 1 in {\r"roots":1} is byte
  // 11. Separator errors name the separator wanted. Values under the unknown key x are skipped but
  // must still be well-formed, and their errors carry the path x.
  check_table<wire_types::RegisterRequest>({
      {"   ", "eof: EOF while parsing a value at line 1 column 3"},
      {"\n\n", "eof: EOF while parsing a value at line 3 column 0"},
      {"{", "eof: EOF while parsing an object at line 1 column 1"},
      {"[", "eof: EOF while parsing a list at line 1 column 1"},
      {"}", "syntax: expected value at line 1 column 1"},
      {"+1", "syntax: expected value at line 1 column 1"},
      {"5", "data: invalid type: integer `5`, expected struct RegisterRequest at line 1 column 1"},
      {R"("x")", "data: invalid type: string \"x\", expected struct RegisterRequest at line 1 column 3"},
      {R"({"roots")", "eof: EOF while parsing an object at line 1 column 8"},
      {R"({"roots" [])", "syntax: expected `:` at line 1 column 10"},
      {R"({"roots":[])", "eof: EOF while parsing an object at line 1 column 11"},
      {R"({"roots":[] "x":1})", "syntax: expected `,` or `}` at line 1 column 13"},
      {R"({"roots":[],})", "syntax: trailing comma at line 1 column 13"},
      {R"({"roots":[],)", "eof: EOF while parsing a value at line 1 column 12"},
      {R"({1:2})", "syntax: key must be a string at line 1 column 2"},
      {R"({,})", "syntax: key must be a string at line 1 column 2"},
      {R"({"roots":["a" "b"]})", "syntax: roots: expected `,` or `]` at line 1 column 15"},
      {R"({"roots":["a",]})", "syntax: roots: trailing comma at line 1 column 15"},
      {R"({"roots":["a",)", "eof: roots: EOF while parsing a value at line 1 column 14"},
      {R"({"roots":["a")", "eof: roots: EOF while parsing a list at line 1 column 13"},
      {R"({"roots":null})", "data: roots: invalid type: null, expected a sequence at line 1 column 13"},
      {R"({"roots":[],"roots":[]})", "data: duplicate field `roots` at line 1 column 19"},
      {R"({"roots":[],"roots"  :[]})", "data: duplicate field `roots` at line 1 column 21"},
      {"{ } ", "data: missing field `roots` at line 1 column 3"},
      {"{\n\"roots\":\n[1]}", "data: roots[0]: invalid type: integer `1`, expected a string at line 3 column 2"},
      {"{\r\"roots\":1}", "data: roots: invalid type: integer `1`, expected a sequence at line 1 column 11"},
      {R"({"x":[1,],"roots":[]})", "syntax: x: expected value at line 1 column 9"},
      {R"({"x":{"a":1,},"roots":[]})", "syntax: x: key must be a string at line 1 column 13"},
      {R"({"x":{"a" 1},"roots":[]})", "syntax: x: expected `:` at line 1 column 11"},
      {R"({"x":[1 2],"roots":[]})", "syntax: x: expected `,` or `]` at line 1 column 9"},
      {R"({"x":{"a":1 "b":2},"roots":[]})", "syntax: x: expected `,` or `}` at line 1 column 13"},
      {R"({"x":[[],{},[{}],{"a":[]}],"roots":[]})", "ok"},
      {R"({"x":[1e999,-0,0.5e-999],"roots":[]})", "ok"},
      {R"({"x":[)", "eof: x: EOF while parsing a list at line 1 column 6"},
      {R"({"x":{"a")", "eof: x: EOF while parsing an object at line 1 column 9"},
      {R"({"x":-)", "syntax: x: invalid number at line 1 column 6"},
      {R"({"x":1.)", "syntax: x: invalid number at line 1 column 7"},
      {R"({"x":1e)", "syntax: x: invalid number at line 1 column 7"},
  });
  // Either spelling of an aliased field marks it as present. So workspaceId followed by
  // workspace_id is a duplicate, placed at the second key's closing quote, byte 33. A type error
  // keeps the spelling from the body, runId.
  check_table<Aliased>({
      {R"({"workspaceId":"a"})", "ok"},
      {R"({"workspaceId":"a","workspace_id":"b"})", "data: duplicate field `workspace_id` at line 1 column 33"},
      {R"({"workspace_id":"a","runId":null,"run_id":null})", "data: duplicate field `run_id` at line 1 column 41"},
      {R"({"runId":5})", "data: runId: invalid type: integer `5`, expected a string at line 1 column 10"},
  });
}

// ---- strings: escapes, surrogates, UTF-8, control characters -------------------------------------

TEST(WireReader, Strings) {
  check_table<wire_types::RegisterRequest>({
      {R"({"roots":["\ud83d\ude00","a\"\\\/\b\f\n\r\t\u00e9"]})", "ok"},
      {R"({"roots":["\ud800"]})", "syntax: roots[0]: unexpected end of hex escape at line 1 column 18"},
      {R"({"roots":["\ud800\n"]})", "syntax: roots[0]: unexpected end of hex escape at line 1 column 19"},
      {R"({"roots":["\udc00"]})", "syntax: roots[0]: lone leading surrogate in hex escape at line 1 column 17"},
      {R"({"roots":["\ud800\u0041"]})", "syntax: roots[0]: lone leading surrogate in hex escape at line 1 column 23"},
      {R"({"roots":["\ud800)", "eof: roots[0]: EOF while parsing a string at line 1 column 17"},
      {R"({"roots":["\u12x4"]})", "syntax: roots[0]: invalid escape at line 1 column 17"},
      {R"({"roots":["\u12)", "eof: roots[0]: EOF while parsing a string at line 1 column 15"},
      {R"({"roots":["\q"]})", "syntax: roots[0]: invalid escape at line 1 column 13"},
      {R"({"roots":["\)", "eof: roots[0]: EOF while parsing a string at line 1 column 12"},
      {R"({"roots":["ab)", "eof: roots[0]: EOF while parsing a string at line 1 column 13"},
      {"{\"roots\":[\"a\tb\"]}",
       "syntax: roots[0]: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
      {"{\"roots\":[\"\xC3\"]}", "syntax: roots[0]: invalid unicode code point at line 1 column 13"},
      {"{\"roots\":[\"\xC3\\q\"]}", "syntax: roots[0]: invalid escape at line 1 column 14"},
      {"{\"roots\":[\"\xED\xA0\x80\"]}", "syntax: roots[0]: invalid unicode code point at line 1 column 15"},
      {"{\"\xFF\":1}", "syntax: invalid unicode code point at line 1 column 4"},
      {R"({"a\q":1})", "syntax: invalid escape at line 1 column 5"},
      // Skipped strings: escapes are checked, UTF-8 and surrogates are not; a control byte is not counted.
      {"{\"x\":\"\xFF\\ud800\",\"roots\":[]}", "ok"},
      {"{\"x\":\"a\tb\"}", "syntax: x: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 7"},
      {R"({"x":"\q"})", "syntax: x: invalid escape at line 1 column 8"},
      {R"({"x":"\u12g4"})", "syntax: x: invalid escape at line 1 column 12"},
  });
  // The q of \q in a key under graph, byte 14, is reported with the path graph.?.
  check_table<wire_types::PersistBody>({
      {R"({"graph":{"a\q":1}})", "syntax: graph.?: invalid escape at line 1 column 14"},
  });
  // The texts of "string" descriptions are debug-quoted.
  check_table<Kinds>({
      {R"({"u32":"a\"b\\c"})", "data: u32: invalid type: string \"a\\\"b\\\\c\", expected u32 at line 1 column 16"},
      {R"({"u32":"tab\there"})", "data: u32: invalid type: string \"tab\\there\", expected u32 at line 1 column 18"},
      {R"({"u32":"\u001f'"})", "data: u32: invalid type: string \"\\u{1f}'\", expected u32 at line 1 column 16"},
      {R"({"u32":"\u00e9\u00ad\u0301"})",
       "data: u32: invalid type: string \"\xC3\xA9\\u{ad}\\u{301}\", expected u32 at line 1 column 27"},
  });
}

// ---- numbers at the range edges of every kind ---------------------------------------------------

TEST(WireReader, Numbers) {
  // Case layout for the loop: a Kinds field, the raw value put after it, and the outcome as
  // "category: message @column".
  struct NumCase {
    std::string key, value, expected;  // expected: "ok" or "<category>: <message> @<column>"
  };
  // Bodies read {"key":value}, so with the key u32 the column is 7 plus the value bytes read: -1
  // ends at 9, and 1e400 at 12. In-range integers pass, and beyond a kind's range they are
  // "invalid value". Anything with a fraction or exponent, even -0 and 0.0, is floating point, and
  // so are integers above u64 max or below i64 min. Exponents that overflow a double are syntax
  // errors, ones that underflow give 0.0, and 0e99999999999 is 0.0. null passes for optional kinds
  // but not for flag or list.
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
  // Turns each result into one string, so category, message and column are compared in one check.
  for (const auto& c : cases) {
    std::string body = "{\"" + c.key + "\":" + c.value + "}";
    SCOPED_TRACE(body);
    auto r = wire_types::decode_json<Kinds>(body);
    std::string got = "ok";
    if (!r) {
      const auto& e = r.error();
      // Category to word; anything that is not Data or Syntax counts as eof.
      const char* cat = e.category == Category::Data ? "data" : e.category == Category::Syntax ? "syntax" : "eof";
      ASSERT_EQ(e.line, 1u);
      // A prefix test: data errors beginning with "invalid" must sit at the path of the key
      // itself.
      if (e.message.rfind("invalid", 0) == 0 && e.category == Category::Data) {
        EXPECT_EQ(e.path.to_string(), c.key);
      }
      // got has the same layout as expected, for example "data: invalid value: integer `-1`,
      // expected u32 @9".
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

// One body fills the signed and unsigned extremes, puts an integer into f64, and nests a mixed any
// value.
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
  // null for any leaves the optional empty; raw instead keeps its object with an explicit null
  // member.
  auto k2 = wire_types::decode_json<Kinds>(R"({"any":null,"raw":{"x":null}})");
  ASSERT_TRUE(k2);
  EXPECT_FALSE(k2->any.has_value());
  EXPECT_TRUE(k2->raw.find("x")->is_null());
  // 32-bit floats: read as 64-bit numbers and narrowed; too large ones become infinite.
  EXPECT_EQ(wire_types::decode_json<Kinds>(R"({"f32":1e300})")->f32, std::numeric_limits<float>::infinity());
  // -3.40282350e38 narrows to the lowest finite float exactly, and 1e-50 narrows to zero.
  EXPECT_EQ(wire_types::decode_json<Kinds>(R"({"f32":-3.40282350e38})")->f32, -std::numeric_limits<float>::max());
  EXPECT_EQ(wire_types::decode_json<Kinds>(R"({"f32":1e-50})")->f32, 0.0f);
  // A string is not converted to a number, nor a number to a string.
  EXPECT_EQ(wire_types::decode_json<Kinds>(R"({"f64":1})")->f64, 1.0);
}

// ---- array form -----------------------------------------------------------------------------------

TEST(WireReader, ArrayForm) {
  // Triple's array form is positional, with null filling its optional middle slot. A short list
  // fails at its closing bracket. After the third element anything but ] fails as trailing
  // characters, except a comma followed by ], which is a trailing comma. In ["a","b","c","d"] the
  // error falls on the quote of "d", byte 14. Index paths begin at [0].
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
  // The array form, and an object form with b absent and the keys reordered, must yield equal
  // Triples.
  auto t = wire_types::decode_json<Triple>(R"(["a",null,"c"])");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Triple{"a", std::nullopt, "c"}));
  EXPECT_EQ(wire_types::decode_json<Triple>(R"({"c":"c","a":"a"})").value(), (Triple{"a", std::nullopt, "c"}));
}

// ---- enumerations ------------------------------------------------------------------------------------

TEST(WireReader, Enumerations) {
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
  // Written back, kind takes the string form and the unset one is written as null.
  auto e = wire_types::decode_json<Enums>(R"({"kind":{"dedicated":null},"state":"ready","two":"b"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, MemKind::Dedicated);
  EXPECT_EQ(e->state, JobState::Ready);
  EXPECT_EQ(e->two, Two::B);
  EXPECT_EQ(wire_types::to_compact(*e).value(), R"({"kind":"dedicated","state":"ready","one":null,"two":"b"})");
}

// ---- depth budget ------------------------------------------------------------------------------------

std::string nested_arrays(std::size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// Records nested through lists: `levels` records below the top one, the innermost carrying `tail`.
std::string nested_records(std::size_t levels, const std::string& tail) {
  // Opens `levels` records, each holding the next inside its children list. The innermost gets
  // tail as its body, then all are closed. With levels 2 and an empty tail:
  // {"children":[{"children":[{}]}]}.
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += "{\"children\":[";
  s += "{" + tail + "}";
  for (std::size_t i = 0; i < levels; ++i) s += "]}";
  return s;
}

// The budget is 127 units. The top record is one unit, and each nested array, record or
// object-form enumeration below it takes one more.
TEST(WireReader, DepthBudget) {
  // The top-level record is the first unit: 126 arrays inside it make 127.
  EXPECT_EQ(outcome<Kinds>("{\"raw\":" + nested_arrays(126) + "}"), "ok");
  // The failing array sits 126 levels under raw, each level adding one [0] path segment.
  std::string path = "raw";
  for (int i = 0; i < 126; ++i) path += "[0]";
  // Column 134 is the 127th bracket: 7 bytes of {"raw": plus 127.
  EXPECT_EQ(outcome<Kinds>("{\"raw\":" + nested_arrays(127) + "}"),
            "syntax: " + path + ": recursion limit exceeded at line 1 column 134");
  // Records and lists: each level below the top costs a list and a record.
  EXPECT_EQ(outcome<Nest>(nested_records(63, "")), "ok");  // 1 + 2 * 63 = 127
  // An empty children list in the innermost record adds a 128th unit, and the error's path starts
  // at children[0].
  auto deep = outcome<Nest>(nested_records(63, "\"children\":[]"));
  EXPECT_NE(deep.find("recursion limit exceeded"), std::string::npos) << deep;
  EXPECT_EQ(deep.rfind("syntax: children[0]", 0), 0u) << deep;
  // Enumerations in object form take a unit too.
  EXPECT_EQ(outcome<Nest>(nested_records(62, "\"e\":{\"shared\":null},\"es\":[{\"shared\":null}]")), "ok");  // 127
  // At 62 levels the innermost record is unit 125, so e and the list es take 126 and es's element
  // 127. At 63 levels the innermost record is 127, so the e object alone is 128.
  auto enum_deep = outcome<Nest>(nested_records(63, "\"e\":{\"shared\":null}"));
  EXPECT_NE(enum_deep.find(".e: recursion limit exceeded"), std::string::npos) << enum_deep;
  // Skipped values take none, at any depth, and are skipped without recursion.
  EXPECT_EQ(outcome<wire_types::RegisterRequest>("{\"x\":" + nested_arrays(500) + ",\"roots\":[]}"), "ok");
  // 200000 unclosed braces under x fail at once on the second brace, byte 7, where a key string
  // was due.
  EXPECT_EQ(outcome<wire_types::RegisterRequest>("{\"x\":" + std::string(200000, '{') + "}"),
            "syntax: x: key must be a string at line 1 column 7");
}

TEST(WireReader, HugeUnknownNestingIsSkippedIteratively) {
  // 16 MiB of open brackets under the unknown key x, never closed.
  std::string body = "{\"x\":" + std::string(16u * 1024 * 1024, '[');
  auto r = wire_types::decode_json<wire_types::RegisterRequest>(body);
  ASSERT_FALSE(r);
  // An Eof error is expected, not a crash.
  EXPECT_EQ(r.error().category, Category::Eof);
  EXPECT_EQ(r.error().message, "EOF while parsing a list");
  // The column equals the body size: 5 bytes of {"x": plus 16777216 brackets, so the error falls
  // on the last byte read.
  EXPECT_EQ(r.error().column, body.size());
  EXPECT_EQ(r.error().path.to_string(), "x");
}

TEST(WireReader, MemoryBudget) {
  // Millions of tiny values would take far more memory decoded than the body: refused.
  std::string body = "{\"raw\":[0";
  // Appends one million more zeros, about 2 MB of text, all read into raw as a JsonValue.
  for (int i = 0; i < 1000000; ++i) body += ",0";
  body += "]}";
  auto r = wire_types::decode_json<Kinds>(body);
  ASSERT_FALSE(r);
  // Going over the budget is a Data error rather than a syntax error, and its path starts at raw.
  EXPECT_EQ(r.error().category, Category::Data);
  EXPECT_EQ(r.error().message, "decoded values exceed the memory budget of the input");
  EXPECT_EQ(r.error().path.segments().front().key, "raw");
  // Ordinary bodies stay far below it.
  std::string texts = "{\"list\":[\"ab\"";
  // 200001 two-letter strings, about 1 MB, decode within the budget.
  for (int i = 0; i < 200000; ++i) texts += ",\"ab\"";
  texts += "]}";
  EXPECT_TRUE(wire_types::decode_json<Kinds>(texts));
}

// ---- the lenient megabyte reader: a kind of its own ----------------------------------------------

TEST(WireReader, CustomKind) {
  struct MbCase {
    std::string value;
    std::optional<std::uint64_t> expected;
  };
  std::vector<MbCase> cases = {
      {"4096", 4096}, {"\"4096\"", 4096}, {"\"+4096\"", 4096}, {"\"0004096\"", 4096}, {"4096.9", 4096},
      {"-5", 0}, {"-5.5", 0}, {"1e30", std::numeric_limits<std::uint64_t>::max()},
      {"\"4,096\"", std::nullopt}, {"\"-1\"", std::nullopt}, {"\" 4096\"", std::nullopt},
      {"\"4096MB\"", std::nullopt}, {"\"\"", std::nullopt}, {"\"+\"", std::nullopt},
      {"\"18446744073709551616\"", std::nullopt}, {"null", std::nullopt}, {"true", std::nullopt},
      {"[1]", std::nullopt}, {"{\"a\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string body = R"({"device_kind":"gpu","memory_kind":"shared","os":"linux","vram_total_mb":)" + c.value + "}";
    SCOPED_TRACE(body);
    auto h = wire_types::decode_json<Hardware>(body);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(h->vram_total_mb, c.expected);
    EXPECT_FALSE(h->ram_mb.has_value());
  }
  check_table<Hardware>({
      {R"({"device_kind":"gpu","vram_total_mb":tru})", "syntax: vram_total_mb: expected ident at line 1 column 41"},
      {R"(["gpu",1])", "data: invalid length 2, expected struct Hardware with 5 elements at line 1 column 9"},
      {R"(["gpu",1,"shared",null,"linux"])", "ok"},
      {R"(["gpu",1,"shared",null])", "data: invalid length 4, expected struct Hardware with 5 elements at line 1 column 23"},
  });
}

// ---- stored documents and engine replies -------------------------------------------------------------

TEST(WireReader, StoredDocuments) {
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
  auto v = wire_types::decode_document<JsonValue>(R"( {"b":1,"a":[true]} )");
  ASSERT_TRUE(v);
  EXPECT_EQ(wire_types::to_compact(*v).value(), R"({"a":[true],"b":1})");
}

// ---- query strings -------------------------------------------------------------------------------------

template <class T>
std::string query_outcome(std::optional<std::string> q) {
  // A rejection becomes its status and text, as "400 Failed to deserialize query string: ...". A
  // decoded record is written compact, so unset optionals show as null.
  auto r = http::decode_query<T>(q);
  if (!r) return std::to_string(r.error().status) + " " + r.error().text;
  return wire_types::to_compact(r.value()).value();
}

TEST(WireQuery, Splitting) {
  // Splits on &, skipping empty pieces, and divides each pair at the first =. A piece with no =
  // gets an empty value, "c=x=y" keeps x=y, and an empty key stays. + becomes a space, and %20 and
  // %2B decode. Malformed escapes such as %zz and a truncated %4 stay as written. %ff, which is
  // not UTF-8 on its own, is replaced by the three bytes in the expected value.
  auto pairs = wire_types::parse_form_urlencoded("a=1&&b&c=x=y&=v&d=a%20b+c%2Bd%zz%4&e=%ff%C3%A9");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "v"}, {"d", "a b c+d%zz%4"}, {"e", "\xEF\xBF\xBD\xC3\xA9"}};
  EXPECT_EQ(pairs, expected);
  // Empty text, or text holding only separators, gives no pairs.
  EXPECT_TRUE(wire_types::parse_form_urlencoded("").empty());
  EXPECT_TRUE(wire_types::parse_form_urlencoded("&&").empty());
}

// A query string, or nullopt for none, and the outcome text it must give.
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
  // Every query rejection here has status 400 and this prefix.
  const std::string kPrefix = "400 Failed to deserialize query string: ";
  // A missing query acts like an empty one. Values stay text after decoding: project=null is the
  // string null, and an empty value is an empty string, never null. Unknown keys are ignored. A
  // repeated key fails even when both values are equal.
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
  // RagQuery accepts camelCase spellings such as workspaceId, and a repeat across spellings is a
  // duplicate. after_sequence is an unsigned integer read from the decoded text. A leading +, from
  // %2B, is allowed, while a minus, a blank, a point or a lone sign is "invalid digit". An empty
  // value has its own message, and values past u64 max are "too large". Digits are read left to
  // right, so 99999999999999999999x overflows before the x is reached. Pairs are read in order:
  // x&after_sequence=1 fails on the x, 1&after_sequence=x on the duplicate.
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
  // When absent, force is false. Only the exact lowercase true and false pass, so an empty value
  // or a bare key fails.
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
  // Values keep : and . unchanged, and unset optionals stay empty.
  auto sel = http::decode_query<wire_types::ModelSelectionConfig>(std::string("chat_manual=true&chat_model=qwen2.5-coder:7b"));
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->chat_manual, true);
  EXPECT_EQ(sel->chat_model, "qwen2.5-coder:7b");
  EXPECT_FALSE(sel->fim_model || sel->custom_config || sel->remote_provider);
  // The same exact-spelling rule applies to each boolean of this record.
  EXPECT_EQ(query_outcome<wire_types::ModelSelectionConfig>(std::string("custom_config=TRUE")),
            kPrefix + "provided string was not `true` or `false`");
  // WorkspaceQuery requires workspace_id, while RestoreQuery leaves it null when absent.
  EXPECT_EQ(query_outcome<wire_types::WorkspaceQuery>(std::nullopt), kPrefix + "missing field `workspace_id`");
  EXPECT_EQ(query_outcome<wire_types::RestoreQuery>(std::nullopt), R"({"workspace_id":null})");
  // ram_mb=x fails the whole query even though vram_mb is valid.
  EXPECT_EQ(query_outcome<wire_types::RecommendQuery>(std::string("vram_mb=4096&ram_mb=x")),
            kPrefix + "invalid digit found in string");

  // The other query records: their required keys, their duplicates, and empty values.
  check_queries<wire_types::ProjectQuery>({
      {std::nullopt, kPrefix + "missing field `project`"},
      {"project=p&project=p", kPrefix + "duplicate field `project`"},
      {"project=&conv_id=c", R"({"project":""})"},
  });
  // ExportQuery has no convId spelling, so convId=c is unknown and conv_id is missing. An empty
  // format stays an empty string.
  check_queries<wire_types::ExportQuery>({
      {"project=p", kPrefix + "missing field `conv_id`"},
      {"conv_id=c", kPrefix + "missing field `project`"},
      {"project=p&conv_id=c&project=q", kPrefix + "duplicate field `project`"},
      {"convId=c&project=p", kPrefix + "missing field `conv_id`"},
      {"project=p&conv_id=c&format=md", R"({"project":"p","conv_id":"c","format":"md"})"},
      {"project=p&conv_id=c&format=", R"({"project":"p","conv_id":"c","format":""})"},
  });
  // %3A and %5C decode to : and \, and the backslash is escaped again in the JSON output.
  check_queries<wire_types::GitPathQuery>({
      {std::nullopt, kPrefix + "missing field `path`"},
      {"path=a&path=a", kPrefix + "duplicate field `path`"},
      {"path=C%3A%5Crepo", R"({"path":"C:\\repo"})"},
  });
  // WorkspaceQuery reads only workspace_id; workspaceId is an unknown key there.
  check_queries<wire_types::WorkspaceQuery>({
      {"workspaceId=w", kPrefix + "missing field `workspace_id`"},
      {"workspace_id=w", R"({"workspace_id":"w"})"},
  });
  check_queries<wire_types::RestoreQuery>({
      {"workspace_id=", R"({"workspace_id":""})"},
      {"workspace_id=a&workspace_id=b", kPrefix + "duplicate field `workspace_id`"},
  });
  // MemoryQuery passes over workspaceId as unknown while it reads scope.
  check_queries<wire_types::MemoryQuery>({
      {std::nullopt, R"({"workspace_id":null,"scope":null})"},
      {"scope=global&workspaceId=w", R"({"workspace_id":null,"scope":"global"})"},
  });
  // %2B before the digits decodes to a leading +, which is accepted. An empty ram_mb and a value
  // past u64 max are rejected.
  check_queries<wire_types::RecommendQuery>({
      {"vram_mb=%2B4096&policy=4gb", R"({"vram_mb":4096,"ram_mb":null,"policy":"4gb"})"},
      {"ram_mb=", kPrefix + "cannot parse integer from empty string"},
      {"vram_mb=18446744073709551616", kPrefix + "number too large to fit in target type"},
  });
}

// ---- request bodies: the rejection table -------------------------------------------------------------

class FakeBody : public http::BodySource {
 public:
  // Holds a body to hand out; error_ stays empty.
  explicit FakeBody(std::string body) : body_(std::move(body)) {}
  // Holds a failure that read_all returns before it looks at any limit.
  FakeBody(http::BodyError::Kind kind, std::string text) : error_(http::BodyError{kind, std::move(text)}) {}
  // An injected error wins. Otherwise a body longer than limit gives TooLarge with "length limit
  // exceeded", a body exactly at the limit passes, and any other body is returned whole.
  boost::asio::awaitable<corvanti::Result<std::string, http::BodyError>> read_all(std::size_t limit) override {
    if (error_) co_return corvanti::err(*error_);
    if (body_.size() > limit) {
      http::BodyError e{http::BodyError::Kind::TooLarge, "length limit exceeded"};
      co_return corvanti::err(std::move(e));
    }
    co_return body_;
  }

 private:
  std::string body_;
  std::optional<http::BodyError> error_;
};

template <class T>
corvanti::Result<T, http::Rejection> run_decode(http::Request& req) {
  // Runs decode_body on a private io_context. io.run returns when no work is left, and the result
  // is then taken from out, which the spawned coroutine filled.
  boost::asio::io_context io;
  std::optional<corvanti::Result<T, http::Rejection>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await http::decode_body<T>(req)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

// A POST request whose body is a FakeBody. The Content-Type header is added only when one is
// given, so nullopt tests a request without it.
http::Request json_request(std::string body, std::optional<std::string> content_type = "application/json") {
  http::Request req;
  req.method = "POST";
  if (content_type) req.headers.add("Content-Type", *content_type);
  req.body = std::make_shared<FakeBody>(std::move(body));
  return req;
}

// Each media type is tried on a valid body; a rejected one must give 415 and the fixed text.
TEST(WireBody, ContentTypes) {
  struct CtCase {
    std::optional<std::string> content_type;
    bool accepted;
  };
  // Type and subtype compare without case. Parameters follow a ;, and an empty list is fine, but
  // each parameter needs an =. The subtype json, or one ending in +json, passes: vnd.a+b+json
  // does, but json+xml and xml+json+xml do not. text/json, a blank before ;, a missing type or
  // subtype, non-ASCII bytes and a missing header all fail.
  std::vector<CtCase> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/vnd.api+json", true},
      {"APPLICATION/VND.API+JSON; x=y", true},
      {"application/json;", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/vnd.a+b+json", true},
      {"application/xml+json+xml", false},
      {"application", false},
      {"application/json ; charset=utf-8", false},
      {"application/json; charset", false},
      {"application/j\xC3\xA9son", false},
      {"/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("<none>"));
    auto req = json_request(R"({"roots":[]})", c.content_type);
    auto r = run_decode<wire_types::RegisterRequest>(req);
    if (c.accepted) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, 415u);
      EXPECT_EQ(r.error().text, "Expected request with `Content-Type: application/json`");
    }
  }
}

// Each case injects a body source, and status 200 marks the one case expected to decode.
TEST(WireBody, RejectionTable) {
  struct BodyCase {
    std::shared_ptr<http::BodySource> body;
    unsigned status;
    std::string text;
  };
  // Unlike stored documents, a body may carry text after its value. kDefaultBodyLimit + 1 bytes
  // give 413, and a transport failure gives 400. Syntax and end-of-input errors are 400 "Failed to
  // parse", while data errors are 422 "Failed to deserialize". Both add the path and position, and
  // the BOM case shows that a BOM is not skipped.
  std::vector<BodyCase> cases = {
      {std::make_shared<FakeBody>(R"({"roots":["a"]} garbage)"), 200, ""},
      {std::make_shared<FakeBody>(std::string(http::kDefaultBodyLimit + 1, ' ')), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {std::make_shared<FakeBody>(http::BodyError::Kind::Transport, "connection reset"), 400,
       "Failed to buffer the request body: connection reset"},
      {std::make_shared<FakeBody>(""), 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {std::make_shared<FakeBody>("\xEF\xBB\xBF{}"), 400, "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {std::make_shared<FakeBody>(R"({"roots":[1]})"), 422,
       "Failed to deserialize the JSON body into the target type: roots[0]: invalid type: integer `1`, expected a string at line 1 column 11"},
      {std::make_shared<FakeBody>(R"({"roots":[)"), 400,
       "Failed to parse the request body as JSON: roots: EOF while parsing a list at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    http::Request req;
    // The lowercase header name is enough for these bodies to be read as JSON.
    req.headers.add("content-type", "application/json");
    req.body = c.body;
    auto r = run_decode<wire_types::RegisterRequest>(req);
    if (c.status == 200) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->roots, std::vector<std::string>{"a"});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().text, c.text);
    // The rejection becomes a plain-text reply with the same status and text.
    auto reply = r.error().into_response();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.first("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, c.text);
  }
}

// ---- writer -------------------------------------------------------------------------------------------

TEST(WireWriter, Floats) {
  struct F64Case {
    double v;
    std::string text;
  };
  // Doubles are written with the fewest digits that read back to the same bits, and integral
  // values get .0. Decimal notation holds from 1e-5 up to 1e15; outside that range exponent form
  // is used, with e+ or e-. 9007199254740993.0 is not a double, so its nearest neighbour, ...992,
  // is written.
  std::vector<F64Case> f64 = {
      {1.0, "1.0"}, {0.1, "0.1"}, {100.0, "100.0"}, {12.5, "12.5"}, {0.001, "0.001"}, {1e15, "1000000000000000.0"},
      {1e16, "1e+16"}, {1e-5, "0.00001"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {0.0, "0.0"}, {-0.0, "-0.0"},
      {-1.5, "-1.5"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {5e-324, "5e-324"},
      {123456789012345680.0, "1.2345678901234568e+17"}, {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992.0"}, {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1234.5e10, "12345000000000.0"}, {-1e-300, "-1e-300"}, {1e21, "1e+21"}, {4096.0, "4096.0"},
  };
  for (const auto& c : f64) {
    SCOPED_TRACE(c.text);
    // Written as a single compact value.
    EXPECT_EQ(wire_types::to_compact(JsonValue(c.v)).value(), c.text);
    // What is written reads back to the same bits.
    auto back = wire_types::decode_document<double>(c.text);
    ASSERT_TRUE(back);
    // Compared as bits, so -0.0 and 0.0 differ and the subnormal 5e-324 must survive.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(c.v));
  }
  struct F32Case {
    float v;
    std::string text;
  };
  // Floats get their own shortest digits, not those of the widened double, and their own limits.
  // Decimal holds up to 1e12 and down to 1e-6; from 1e13 and at 1e-7 exponent form is used.
  // 16777217 is not a float and is written as 16777216.
  std::vector<F32Case> f32 = {
      {0.1f, "0.1"}, {1e12f, "1000000000000.0"}, {1e13f, "1e+13"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"},
      {1.0f, "1.0"}, {-0.0f, "-0.0"}, {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"}, {16777217.0f, "16777216.0"},
      {0.33333334f, "0.33333334"},
  };
  for (const auto& c : f32) {
    SCOPED_TRACE(c.text);
    std::vector<float> one{c.v};
    // Written through a vector<float>, so the float's own digits are expected.
    EXPECT_EQ(wire_types::to_compact(one).value(), "[" + c.text + "]");
  }
  // Not finite: null, directly and once converted.
  std::vector<double> nf{std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // NaN and both infinities are written as null.
  EXPECT_EQ(wire_types::to_compact(nf).value(), "[null,null,null]");
  std::vector<float> nf32{std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(wire_types::to_compact(nf32).value(), "[null]");
  // Converting to a JsonValue first still gives nulls.
  EXPECT_EQ(wire_types::to_compact(wire_types::to_json_value(nf).value()).value(), "[null,null,null]");
  // A 32-bit tenth: its own digits written directly, its widening once converted.
  std::vector<float> tenth{0.1f};
  // Once 0.1f is widened to a double, all the digits of that double appear: 0.10000000149011612.
  EXPECT_EQ(wire_types::to_compact(wire_types::to_json_value(tenth).value()).value(), "[0.10000000149011612]");
}

TEST(WireWriter, StringsAndIntegers) {
  // Quote, backslash, tab, newline and carriage return get two-character escapes.
  EXPECT_EQ(wire_types::to_compact(JsonValue("q\"b\\t\tn\nr\r")).value(), R"("q\"b\\t\tn\nr\r")");
  EXPECT_EQ(wire_types::to_compact(JsonValue(std::string("\x01\x1f\b\f\x7f/\xC3\xA9", 8))).value(),
            "\"\\u0001\\u001f\\b\\f\x7f/\xC3\xA9\"");
  EXPECT_EQ(wire_types::to_compact(JsonValue(std::string("a\0b", 3))).value(), R"("a\u0000b")");
  EXPECT_EQ(wire_types::to_compact(JsonValue("")).value(), R"("")");
  // Integer extremes keep every digit and are not rounded through a double.
  JsonValue ints = JsonArray{JsonValue(std::numeric_limits<std::uint64_t>::max()),
                             JsonValue(std::numeric_limits<std::int64_t>::min()), JsonValue(0), JsonValue(-1)};
  EXPECT_EQ(wire_types::to_compact(ints).value(), "[18446744073709551615,-9223372036854775808,0,-1]");
}

TEST(WireWriter, KeyOrderAndMarks) {
  // Objects built as maps come out in byte order.
  JsonValue o = JsonValue::object({{"b", 1}, {"a", 2}, {"_", 3}, {"Z", 4}, {"ab", 5}, {"\xC3\xA9", 6}, {"", 7}});
  // Map-built objects sort keys by raw bytes: the empty key first, then Z before _ and lower case,
  // a before ab, and the two-byte é last.
  EXPECT_EQ(wire_types::to_compact(o).value(), "{\"\":7,\"Z\":4,\"_\":3,\"a\":2,\"ab\":5,\"b\":1,\"\xC3\xA9\":6}");
  // Records written directly keep declaration order; left-out fields write no key.
  Evidence ev{"probe", "vram", "4096", 17, std::nullopt, std::nullopt};
  // Direct writing follows field declaration order and leaves out note and the other unset
  // optional.
  EXPECT_EQ(wire_types::to_compact(ev).value(), R"({"source":"probe","kind":"vram","value":"4096","captured_at_ms":17})");
  ev.note = "n";
  EXPECT_EQ(wire_types::to_compact(ev).value(),
            R"({"source":"probe","kind":"vram","value":"4096","captured_at_ms":17,"note":"n"})");
  // Reset, so the converted form below has the same fields as the first written one.
  ev.note.reset();
  // Converted first: byte order.
  EXPECT_EQ(wire_types::to_compact(wire_types::to_json_value(ev).value()).value(),
            R"({"captured_at_ms":17,"kind":"vram","source":"probe","value":"4096"})");
  // Null marks.
  Report r{"x", {}, {}, {}, std::nullopt};
  // Report writes an empty inactive_reason as null, unlike Evidence's note. A default latency
  // shows count 0 and three zero buckets.
  EXPECT_EQ(wire_types::to_compact(r).value(),
            R"({"name":"x","tags":[],"latency":{"count":0,"buckets":[0,0,0]},"embedding":[],"inactive_reason":null})");
}

TEST(WireWriter, PrettyLayout) {
  Report r{"n", {}, {7, {1, 2, 3}}, {0.5f}, std::nullopt};
  // Pretty layout: two-space indent per level, ": " after keys, one element per line, and no
  // trailing newline.
  EXPECT_EQ(wire_types::to_pretty(r).value(),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"tags\": [],\n"
            "  \"latency\": {\n"
            "    \"count\": 7,\n"
            "    \"buckets\": [\n"
            "      1,\n"
            "      2,\n"
            "      3\n"
            "    ]\n"
            "  },\n"
            "  \"embedding\": [\n"
            "    0.5\n"
            "  ],\n"
            "  \"inactive_reason\": null\n"
            "}");
  // Empty objects and arrays stay {} and [], even when nested.
  EXPECT_EQ(wire_types::to_pretty(JsonValue::object()).value(), "{}");
  EXPECT_EQ(wire_types::to_pretty(JsonValue::object({{"a", JsonValue::object()}, {"b", JsonArray{JsonValue::array()}}})).value(),
            "{\n  \"a\": {},\n  \"b\": [\n    []\n  ]\n}");
  // Compact output never holds a raw newline, since a newline in a string is escaped.
  EXPECT_EQ(wire_types::to_compact(JsonValue("line\nfeed")).value().find('\n'), std::string::npos);
}

TEST(WireWriter, JsonReplies) {
  // json_reply uses the given status and application/json, and the body is compact.
  auto reply = http::json_reply(JsonValue::object({{"ok", true}}), 201);
  EXPECT_EQ(reply.status, 201u);
  EXPECT_EQ(reply.headers.first("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"ok":true})");
}

// A record whose only field goes through FailingKind.
struct Failing {
  int x = 0;
};
// A kind whose read, write and to_value all report failure, so each failure path can be seen.
struct FailingKind {
  using value_type = int;
  static bool read(wire_types::Reader& r, int&) { return r.fail_data("never read"); }
  static void write(wire_types::Writer& w, int) { w.fail("cannot write this"); }
  static void to_value(wire_types::Converter& cx, int, JsonValue&) { cx.fail("cannot convert this"); }
};
// Declares Failing with its one required field x, read and written through FailingKind.
inline constexpr auto wire_record(wire_types::For<Failing>) {
  using namespace wire_types::decl;
  return record<Failing>("Failing", required("x", &Failing::x, wire_types::as<FailingKind>));
}

TEST(WireWriter, WriterFailuresAreValues) {
  // A write failure gives a 500 plain-text reply whose body is the failure text.
  auto reply = http::json_reply(Failing{});
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.headers.first("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, "cannot write this");
  // A conversion failure comes back as an error value carrying its message.
  EXPECT_EQ(wire_types::to_json_value(Failing{}).error().message, "cannot convert this");
  // A kind's own data error is positioned after the field's value and the blanks that follow.
  EXPECT_EQ(outcome<Failing>(R"({"x":1  , "y":2})"), "data: x: never read at line 1 column 5");
}

// ---- API error replies -----------------------------------------------------------------------------

TEST(ApiErrorReply, Bytes) {
  struct ErrCase {
    api_error::ApiError error;
    std::string body;
  };
  // bad_request and conflict write code and error only. The cases built from four values write
  // retryable, false included. Quotes, backslashes and newlines in the message are escaped, and é
  // passes through as UTF-8.
  std::vector<ErrCase> cases = {
      {api_error::ApiError::bad_request("query_required", "query is required"),
       R"({"code":"query_required","error":"query is required"})"},
      {api_error::ApiError::conflict("OLLAMA_URL_BUSY", "busy"), R"({"code":"OLLAMA_URL_BUSY","error":"busy"})"},
      {api_error::ApiError{403, "MUTATE_CONFIRM_REQUIRED", "no", true},
       R"({"code":"MUTATE_CONFIRM_REQUIRED","error":"no","retryable":true})"},
      {api_error::ApiError{500, "x", "", false}, R"({"code":"x","error":"","retryable":false})"},
      {api_error::ApiError::bad_request("q", "a \"b\" \\ \n \xC3\xA9"), "{\"code\":\"q\",\"error\":\"a \\\"b\\\" \\\\ \\n \xC3\xA9\"}"},
  };
  for (const auto& c : cases) {
    // Checks the status, the JSON content type and the exact bytes.
    auto reply = c.error.into_response();
    EXPECT_EQ(reply.status, c.error.status);
    EXPECT_EQ(reply.headers.first("content-type"), "application/json");
    EXPECT_EQ(reply.body, c.body);
    // Read back unchanged.
    auto back = wire_types::decode_document<JsonValue>(reply.body);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->find("error")->as_string(), c.error.message);
  }
}

// ---- round trips ---------------------------------------------------------------------------------

class Gen {
 public:
  // Seeded mt19937_64, so every run draws the same sequence.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Strings of 0 to 8 pieces drawn from quotes, backslash, control bytes including NUL, and one-
  // to four-byte UTF-8, so escapes are exercised both ways.
  std::string text() {
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\r", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "key", "_", "0"};
    std::string s;
    std::size_t n = pick(0, 8);
    for (std::size_t i = 0; i < n; ++i) s += pieces[pick(0, pieces.size() - 1)];
    return s;
  }
  // Cases 0 to 5 give edge doubles: both zeros, small subnormal multiples, max, the negative
  // smallest normal, and eighths up to 125000, which are exact in binary. Cases 6 and 7 use random
  // bits, with a non-finite result replaced by 1.25.
  double finite_double() {
    switch (pick(0, 7)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::denorm_min() * static_cast<double>(pick(1, 1000));
      case 3: return std::numeric_limits<double>::max();
      case 4: return -std::numeric_limits<double>::min();
      case 5: return static_cast<double>(pick(0, 1000000)) / 8.0;
      default: {
        std::uint64_t bits = rng_();
        double d = std::bit_cast<double>(bits);
        return std::isfinite(d) ? d : 1.25;
      }
    }
  }
  // Floats: -0, the smallest subnormal, max, or random bits, with a non-finite result replaced by
  // 0.5.
  float finite_float() {
    switch (pick(0, 4)) {
      case 0: return -0.0f;
      case 1: return std::numeric_limits<float>::denorm_min();
      case 2: return std::numeric_limits<float>::max();
      default: {
        float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
        return std::isfinite(f) ? f : 0.5f;
      }
    }
  }
  // 0 or max, each a quarter of the time, else random bits.
  std::uint64_t u64() {
    switch (pick(0, 3)) {
      case 0: return 0;
      case 1: return std::numeric_limits<std::uint64_t>::max();
      default: return rng_();
    }
  }
  // i64 min or -1, each a quarter of the time, else random bits.
  std::int64_t i64() {
    switch (pick(0, 3)) {
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return -1;
      default: return static_cast<std::int64_t>(rng_());
    }
  }
  JsonValue value(int depth) {
    // Containers are drawn only up to depth 4. Deeper calls pick from the scalar cases 0 to 5, so
    // nesting stays shallow.
    switch (pick(0, depth > 4 ? 5 : 7)) {
      case 0: return JsonValue();
      case 1: return JsonValue(pick(0, 1) == 1);
      case 2: return JsonValue(u64());
      case 3: {
        std::int64_t i = i64();
        // A non-negative draw is replaced by -1, so this case yields only negative signed values.
        return JsonValue(i < 0 ? i : -1);
      }
      case 4: return JsonValue(finite_double());
      case 5: return JsonValue(text());
      case 6: {
        JsonArray a;
        for (std::size_t i = pick(0, 4); i > 0; --i) a.push_back(value(depth + 1));
        return JsonValue(std::move(a));
      }
      default: {
        JsonObject o;
        // insert_or_assign keeps one value per key, so a repeated random key leaves fewer members
        // than were drawn.
        for (std::size_t i = pick(0, 4); i > 0; --i) o.insert_or_assign(text(), value(depth + 1));
        return JsonValue(std::move(o));
      }
    }
  }
  // Uniform over the inclusive range lo to hi.
  std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

 private:
  std::mt19937_64 rng_;
};

// Bitwise equality, which tells -0.0f from 0.0f and demands the exact value.
bool same_float(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(WireRoundTrip, JsonValues) {
  Gen g(20240601);
  // 3000 random values, each written both compact and pretty, must read back equal.
  for (int i = 0; i < 3000; ++i) {
    JsonValue v = g.value(0);
    for (auto text : {wire_types::to_compact(v).value(), wire_types::to_pretty(v).value()}) {
      auto back = wire_types::decode_document<JsonValue>(text);
      ASSERT_TRUE(back) << text << " -> " << back.error().to_string();
      ASSERT_EQ(*back, v) << text;
    }
  }
}

TEST(WireRoundTrip, Records) {
  Gen g(7);
  for (int i = 0; i < 2000; ++i) {
    Kinds k;
    // Keeps the low 32 bits of a u64 draw.
    if (g.pick(0, 1)) k.u32 = static_cast<std::uint32_t>(g.u64());
    if (g.pick(0, 1)) k.i64 = g.i64();
    if (g.pick(0, 1)) k.u64 = g.u64();
    if (g.pick(0, 1)) k.usz = g.u64();
    if (g.pick(0, 1)) k.f64 = g.finite_double();
    if (g.pick(0, 1)) k.f32 = g.finite_float();
    if (g.pick(0, 1)) k.b = g.pick(0, 1) == 1;
    if (g.pick(0, 1)) k.s = g.text();
    k.flag = g.pick(0, 1) == 1;
    for (std::size_t n = g.pick(0, 3); n > 0; --n) k.list.push_back(g.text());
    if (g.pick(0, 1)) {
      JsonValue v = g.value(0);
      // any is set only to a non-null value, because "any":null reads back as an empty optional.
      if (!v.is_null()) k.any = v;
    }
    // raw takes any value, null included, since raw keeps an explicit null.
    k.raw = g.value(0);
    // Both layouts are read back and compared field by field, with floats compared by their bits.
    for (auto text : {wire_types::to_compact(k).value(), wire_types::to_pretty(k).value()}) {
      auto back = wire_types::decode_document<Kinds>(text);
      ASSERT_TRUE(back) << text << " -> " << back.error().to_string();
      const Kinds& b = *back;
      EXPECT_EQ(b.u32, k.u32);
      EXPECT_EQ(b.i64, k.i64);
      EXPECT_EQ(b.u64, k.u64);
      EXPECT_EQ(b.usz, k.usz);
      ASSERT_EQ(b.f64.has_value(), k.f64.has_value());
      if (k.f64) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*b.f64), std::bit_cast<std::uint64_t>(*k.f64)) << text;
      }
      ASSERT_EQ(b.f32.has_value(), k.f32.has_value());
      if (k.f32) {
        EXPECT_TRUE(same_float(*b.f32, *k.f32)) << text;
      }
      EXPECT_EQ(b.b, k.b);
      EXPECT_EQ(b.s, k.s);
      EXPECT_EQ(b.flag, k.flag);
      EXPECT_EQ(b.list, k.list);
      EXPECT_EQ(b.any, k.any);
      EXPECT_EQ(b.raw, k.raw);
    }
  }
  // Nested records, both forms.
  wire_types::PersistBody p{"w", {{{"n1", "fn", "f", "/a.rs", -1, 9, std::nullopt}, {"n2", "t", "\xC3\xA9", "", 0, 0, "rust"}},
                                  {{"n1", "n2", "calls"}}, "/p", 1700000000000, 2, 3}};
  // A nested record, written compact, must read back equal as a document.
  auto text = wire_types::to_compact(p).value();
  EXPECT_EQ(wire_types::decode_document<wire_types::PersistBody>(text).value(), p);
  // Array form for the record and its nested records. The first node's list leaves out its
  // trailing optional, and the whole still decodes to the same value.
  EXPECT_EQ(wire_types::decode_json<wire_types::PersistBody>(
                R"(["w",[[["n1","fn","f","/a.rs",-1,9],["n2","t","é","",0,0,"rust"]],[["n1","n2","calls"]],"/p",1700000000000,2,3]])")
                .value(),
            p);
}

}  // namespace
