// The JSON reader, syntax rules: the documented examples and edge cases, the syntax between tokens
// (separators, keys, colons, ends) and strings (escapes, surrogates, UTF-8, control characters), with
// their messages, categories, paths and positions.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/wire_cases.hpp"
#include "support/wire_test_records.hpp"
#include "wire_types/chat.hpp"
#include "wire_types/graph.hpp"
#include "wire_types/workspaces.hpp"

namespace {

using namespace wire_test;

// ---- the examples and edge cases of the decoding rules -------------------------------------------

TEST(WireReader, DocumentedExamples) {
  // Each row pairs a ChatRequest body with its expected outcome: "ok", or the category, path,
  // message and position. Columns count bytes from 1 and point at the byte where the rule broke.
  // In {"model":tru} that is the closing brace, byte 13, where the e of true was due. A repeated
  // known key is placed on its closing quote, byte 20 in {"model":"m","model":"n"}, and it counts
  // even when the first value was null. Empty input gives column 0. Text after the first complete
  // value is accepted, but a leading byte-order mark is not.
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
  // ChatMessage's array form takes two elements, so [] fails at its closing bracket, column 2. In
  // object form a missing role is reported at the closing brace, byte 15.
  check_table<wire_types::ChatMessage>({
      {"[]", "data: invalid length 0, expected struct ChatMessage with 2 elements at line 1 column 2"},
      {R"({"content":"x"})", "data: missing field `role` at line 1 column 15"},
  });
  // InvalidateRequest's array form holds a single element, hence the singular "element" in the
  // message, and ["w"] decodes.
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
  // Errors inside nested records carry dotted paths, such as graph.nodes[0].id. A syntax error
  // where a key was due gets the segment ?, as in graph.? for the trailing comma at byte 41. A
  // missing field is reported at the closing brace of the record that lacks it, byte 98 here.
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
  // Aliased accepts a second spelling of a field, and either spelling marks the field as seen. So
  // workspaceId followed by workspace_id is a duplicate, reported at the second key's closing
  // quote, byte 33. A type error keeps the spelling used in the body, runId.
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
  // Under graph, a key holding a bad escape is reported with the path graph.?, at the q of \q,
  // byte 14.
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

}  // namespace
