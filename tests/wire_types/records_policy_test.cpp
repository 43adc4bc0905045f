// Record catalogue, policy family: the qualify body, the stored policy qualification with its
// lenient megabyte counts, and the stored qualification text. Positions are left out here.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/wire_records.hpp"
#include "http/json_body.hpp"
#include "wire_types/documents.hpp"
#include "wire_types/policy.hpp"

namespace {

using namespace wire_test;

// The rejection of a request body: "<status> <text>", or "ok".
template <class T>
std::string rejection(std::string_view body) {
  // The decode outcome is flattened to one comparable string: "ok" on success, otherwise the
  // numeric status, a space and the error text, so a test can check both status and message at
  // once.
  auto r = http::decode_body_bytes<T>(body);
  return r ? std::string("ok") : std::to_string(r.error().status) + " " + r.error().text;
}

// ---- policy qualification ----------------------------------------------------------------------------------

// A valid qualification; a part given (not empty) replaces the hardware, runtime, artifacts or result.
std::string qualification(std::string hw = {}, std::string rt = {}, std::string arts = {}, std::string res = {}) {
  // Each part is replaced only when empty, so passing {} keeps the valid default; an empty string
  // can therefore never be injected as a part, and a caller must pass text such as "null" or "[]"
  // to test a blank part.
  if (hw.empty()) hw = R"({"device_kind":"gpu","memory_kind":"dedicated","os":"windows"})";
  if (rt.empty()) rt = R"({"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":4096})";
  if (arts.empty()) arts = R"([{"model_ref":"qwen2.5-coder:1.5b"}])";
  if (res.empty()) res = R"({"gate":"stable_qualified","hard_reloads":0,"evictions":0,"restores_ok":1,"restores_total":1})";
  return R"({"schema_version":1,"policy_id":"experimental-4gb-fixed-ctx-exclusive-agent","policy_version":"2e.1",)"
         R"("qualified_at":"2024-06-01T00:00:00Z","hardware":)" +
         hw + R"(,"runtime":)" + rt + R"(,"artifacts":)" + arts + R"(,"result":)" + res + "}";
}

// The qualify body has two members, a run flag and an optional stored qualification to persist;
// both default when absent.
TEST(WireRecords, QualifyBody) {
  // An empty object, an explicit null persist and a two-null array all decode to the same default
  // body, so null here means "not given" for both members.
  EXPECT_EQ(decoded<wire_types::QualifyBody>("{}"), wire_types::QualifyBody{});
  EXPECT_EQ(decoded<wire_types::QualifyBody>(R"({"persist":null})"), wire_types::QualifyBody{});
  EXPECT_EQ(decoded<wire_types::QualifyBody>("[null,null]"), wire_types::QualifyBody{});
  // A nested qualification is decoded in full inside the body, down to the hardware memory kind
  // enum.
  auto body = decoded<wire_types::QualifyBody>(R"({"run":false,"persist":)" + qualification() + "}");
  ASSERT_TRUE(body.persist.has_value());
  EXPECT_EQ(body.run, false);
  EXPECT_EQ(body.persist->hardware.memory_kind, wire_types::GpuMemoryKind::Dedicated);
  // The array form is positional, run first and persist second, and compares equal to a body built
  // from the persisted record decoded above.
  EXPECT_EQ(decoded<wire_types::QualifyBody>("[true," + qualification() + "]"), (wire_types::QualifyBody{true, body.persist}));
  check_table<wire_types::QualifyBody>(
      {
          {"[true]", "data: invalid length 1, expected struct QualifyBody with 2 elements"},
          {"[true,null,1]", "syntax: trailing characters"},
          {R"({"persist":{}})", "data: persist: missing field `schema_version`"},
          {R"({"run":"yes"})", "data: run: invalid type: string \"yes\", expected a boolean"},
          // The variant text read is the last path segment.
          {R"({"persist":)" + qualification(R"({"device_kind":"gpu","memory_kind":"Shared","os":"w"})") + "}",
           "data: persist.hardware.memory_kind.Shared: unknown variant `Shared`, expected one of `dedicated`, `shared`, `unknown`"},
      },
      false);
  // A memory kind that is neither a string nor an object is a syntax error (400 in a request).
  EXPECT_EQ(rejection<wire_types::QualifyBody>(
                R"({"persist":{"schema_version":1,"hardware":{"memory_kind":1}}})"),
            "400 Failed to parse the request body as JSON: persist.hardware.memory_kind: expected value at line 1 column 58");
  // Here the JSON is well formed but -1 is outside u32, so it is a 422 data error rather than a
  // 400; the reported column 31 is the last character of the number.
  EXPECT_EQ(rejection<wire_types::QualifyBody>(R"({"persist":{"schema_version":-1}})"),
            "422 Failed to deserialize the JSON body into the target type: persist.schema_version: invalid value: "
            "integer `-1`, expected u32 at line 1 column 31");
}

TEST(WireRecords, PolicyQualification) {
  using Q = wire_types::StoredPolicyQualification;
  // The table covers one missing or null part at a time, then the array form of each nested
  // record, where each null stands for an optional member; the schema_version 2 row shows that
  // value is not checked against 1.
  check_table<Q>(
      {
          {qualification(), "ok"},
          {qualification({}, {}, "[]"), "ok"},
          {qualification({}, {}, "null"), "data: artifacts: invalid type: null, expected a sequence"},
          {qualification("null"), "data: hardware: invalid type: null, expected struct QualifiedHardwareSignature"},
          {qualification({}, "null"), "data: runtime: invalid type: null, expected struct QualifiedRuntimeSignature"},
          {qualification({}, {}, {}, "null"), "data: result: invalid type: null, expected struct StoredQualificationResult"},
          {R"({"schema_version":2,"policy_id":"x","policy_version":"y","qualified_at":"z","hardware":["g",null,null,"unknown",null,null,"o"],)"
           R"("runtime":[null,null,null,"v","p",false,0],"artifacts":[],"result":["rejected",null,null,null,0,0,0,0]})",
           "ok"},
          // Hardware: the defaulted megabyte counts move the reported position past them.
          {qualification(R"(["gpu"])"), "data: hardware: invalid length 1, expected struct QualifiedHardwareSignature with 7 elements"},
          {qualification(R"(["gpu",null])"), "data: hardware: invalid length 3, expected struct QualifiedHardwareSignature with 7 elements"},
          {qualification(R"(["gpu",null,1,"shared",null])"),
           "data: hardware: invalid length 6, expected struct QualifiedHardwareSignature with 7 elements"},
          {qualification(R"(["gpu",null,1,"shared",null,2,"linux",3])"), "syntax: hardware: trailing characters"},
          {qualification(R"({"device_kind":"gpu","memory_kind":{"shared":null},"os":"w"})"), "ok"},
          {qualification(R"({"device_kind":"gpu","memory_kind":"dedicated ","os":"w"})"),
           "data: hardware.memory_kind.dedicated : unknown variant `dedicated `, expected one of `dedicated`, `shared`, `unknown`"},
          {qualification(R"({"device_kind":"gpu","memory_kind":null,"os":"w"})"), "syntax: hardware.memory_kind: expected value"},
          {qualification(R"({"device_kind":"gpu","os":"w"})"), "data: hardware: missing field `memory_kind`"},
          {qualification(R"({"memory_kind":"shared","gpu_name":"g"})"), "data: hardware: missing field `device_kind`"},
          {qualification(R"({"device_kind":"gpu","memory_kind":"shared"})"), "data: hardware: missing field `os`"},
          {qualification(R"({"device_kind":"gpu","memory_kind":"shared","os":"w","x":{"y":[1]},"os":"v"})"),
           "data: hardware: duplicate field `os`"},
          // Runtime.
          {qualification({}, R"({"corvanti_version":"0.1","policy_version":"2e.1","local_backend":null,"num_ctx":4096})"),
           "data: runtime.local_backend: invalid type: null, expected a boolean"},
          {qualification({}, R"({"ollama_major":null,"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":1})"),
           "ok"},
          {qualification({}, R"({"ollama_major":-1,"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":1})"),
           "data: runtime.ollama_major: invalid value: integer `-1`, expected u32"},
          {qualification({}, R"({"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":4096.0})"),
           "data: runtime.num_ctx: invalid type: floating point `4096.0`, expected u32"},
          {qualification({}, R"({"corvanti_version":"0.1","policy_version":"2e.1","local_backend":true,"num_ctx":"4096"})"),
           "data: runtime.num_ctx: invalid type: string \"4096\", expected u32"},
          {qualification({}, R"([null,null,null,"v","p",true])"),
           "data: runtime: invalid length 6, expected struct QualifiedRuntimeSignature with 7 elements"},
          // Artifacts.
          {qualification({}, {}, R"([["m"]])"),
           "data: artifacts[0]: invalid length 1, expected struct QualifiedArtifactSignature with 5 elements"},
          {qualification({}, {}, R"([["m",null,null,18446744073709551615,null]])"), "ok"},
          {qualification({}, {}, R"([{"model_ref":"m"},{"model_ref":"n","size_bytes":-1}])"),
           "data: artifacts[1].size_bytes: invalid value: integer `-1`, expected u64"},
          {qualification({}, {}, R"([{"digest":"d"}])"), "data: artifacts[0]: missing field `model_ref`"},
          // Result.
          {qualification({}, {}, {}, R"({"gate":"stable_qualified","hard_reloads":1.5,"evictions":0,"restores_ok":1,"restores_total":1})"),
           "data: result.hard_reloads: invalid type: floating point `1.5`, expected u32"},
          {qualification({}, {}, {}, R"({"gate":"a","gate":"a","hard_reloads":0,"evictions":0,"restores_ok":1,"restores_total":1})"),
           "data: result: duplicate field `gate`"},
          {qualification({}, {}, {}, R"({"gate":"g","fim_ttfc_p95_ms":"512","hard_reloads":0,"evictions":0,"restores_ok":0,"restores_total":0})"),
           "data: result.fim_ttfc_p95_ms: invalid type: string \"512\", expected f64"},
          {qualification({}, {}, {}, R"(["g",null,null,null,0,0,0])"),
           "data: result: invalid length 7, expected struct StoredQualificationResult with 8 elements"},
          {qualification({}, {}, {}, R"({"gate":"g","hard_reloads":0,"evictions":0,"restores_ok":0})"),
           "data: result: missing field `restores_total`"},
      },
      false);
  // An integer literal is accepted for the f64 latency and compares as 512.0, whereas the string
  // "512" in the table is refused.
  auto q = decoded<Q>(qualification({}, {}, {},
                                    R"({"gate":"g","fim_ttfc_p95_ms":512,"hard_reloads":0,"evictions":0,"restores_ok":0,"restores_total":0})"));
  EXPECT_EQ(q.result.fim_ttfc_p95_ms, 512.0);
  // schema_version comes from the helper's default text; the two trailing optionals are absent
  // because their keys were never written.
  EXPECT_EQ(q.schema_version, 1u);
  EXPECT_FALSE(q.source_run_id.has_value());
  EXPECT_FALSE(q.checksum.has_value());

  // The array form: nine elements leave out the checksum; eight fail at the required position 8.
  const std::string nine = R"([1,"p","v","t",["g",null,null,"shared",null,null,"o"],[null,null,null,"c","v",true,1],[],)"
                           R"(["rejected",null,null,null,0,0,0,0],"run")";
  // Nine positional elements end after source_run_id, so the checksum takes its absent default.
  auto from_array = decoded<Q>(nine + "]");
  EXPECT_EQ(from_array.source_run_id, "run");
  EXPECT_FALSE(from_array.checksum.has_value());
  // A tenth element fills the checksum.
  EXPECT_EQ(decoded<Q>(nine + R"(,"0123456789abcdef"])").checksum, "0123456789abcdef");
  // Dropping the run id leaves eight elements and fails at the first required position past them;
  // eleven elements are a syntax error because the struct takes at most ten.
  check_table<Q>(
      {
          {nine.substr(0, nine.rfind(',')) + "]", "data: invalid length 8, expected struct StoredPolicyQualification with 10 elements"},
          {nine + R"(,null,1])", "syntax: trailing characters"},
          {"{}", "data: missing field `schema_version`"},
      },
      false);
}

// Megabyte counts are lenient: numbers of any sign or size and digit-only strings are accepted,
// and anything unreadable becomes absent instead of an error.
TEST(WireRecords, LenientMegabyteCounts) {
  struct MbCase {
    std::string value;
    // An empty optional means the value is read as absent rather than refused.
    std::optional<std::uint64_t> expected;
  };
  const std::vector<MbCase> cases = {
      {"4096", 4096}, {"\"4096\"", 4096}, {"\"+4096\"", 4096}, {"\"00006144\"", 6144}, {"4096.9", 4096},
      {"6144.9", 6144}, {"-5", 0}, {"-1", 0}, {"-5.5", 0}, {"-0", 0}, {"-1e30", 0}, {"4.5e3", 4500},
      {"1e30", kU64Max}, {"18446744073709551615", kU64Max}, {"18446744073709551616", kU64Max},
      {"-9223372036854775809", 0}, {"\"18446744073709551615\"", kU64Max},
      {"\"4,096\"", std::nullopt}, {"\"-1\"", std::nullopt}, {"\" 4096\"", std::nullopt}, {"\"4096 \"", std::nullopt},
      {"\"4096MB\"", std::nullopt}, {"\"6 GB\"", std::nullopt}, {"\"\"", std::nullopt}, {"\"+\"", std::nullopt},
      {"\"4096.0\"", std::nullopt}, {"\"4e3\"", std::nullopt}, {"\"18446744073709551616\"", std::nullopt},
      {"\"\\u0034\"", 4}, {"null", std::nullopt}, {"true", std::nullopt}, {"false", std::nullopt},
      {"[1]", std::nullopt}, {"{\"a\":1}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Both counts take the same value in one record, so each case checks vram_total_mb and ram_mb
    // together.
    auto hw = decoded<wire_types::QualifiedHardwareSignature>(
        R"({"device_kind":"gpu","memory_kind":"shared","os":"linux","vram_total_mb":)" + c.value + R"(,"ram_mb":)" +
        c.value + "}");
    EXPECT_EQ(hw.vram_total_mb, c.expected);
    EXPECT_EQ(hw.ram_mb, c.expected);
  }
  // With the key left out entirely the count is absent, the same result as an unreadable value.
  EXPECT_FALSE(decoded<wire_types::QualifiedHardwareSignature>(R"({"device_kind":"g","memory_kind":"shared","os":"l"})")
                   .vram_total_mb.has_value());
  // Only malformed JSON fails.
  check_table<wire_types::QualifiedHardwareSignature>(
      {
          {R"({"device_kind":"g","vram_total_mb":tru})", "syntax: vram_total_mb: expected ident"},
          {R"({"device_kind":"g","ram_mb":[1,})", "syntax: ram_mb[1]: expected value"},
          {R"({"device_kind":"g","ram_mb":1,"ram_mb":2})", "data: duplicate field `ram_mb`"},
          // The number grammar's own limit: beyond the 64-bit float range the text does not read.
          {R"({"device_kind":"g","ram_mb":1e400})", "syntax: ram_mb: number out of range"},
      },
      false);
  // The value is read whole as any JSON value, so its containers count against the depth budget: with
  // the record itself, 127 nested containers are read, one more is refused.
  auto nested = [](std::size_t depth) {
    // The value is depth opening brackets followed by the same number of closing ones, an empty
    // array nested depth times.
    return R"({"device_kind":"g","memory_kind":"shared","os":"l","vram_total_mb":)" + std::string(depth, '[') +
           std::string(depth, ']') + "}";
  };
  // 126 arrays plus the enclosing record make 127 containers, the most accepted; the nested arrays
  // are not a number, so the count is absent.
  EXPECT_FALSE(decoded<wire_types::QualifiedHardwareSignature>(nested(126)).vram_total_mb.has_value());
  // The error path names each entered array as [0]; the innermost 127th array is refused inside
  // 126 of them, so 126 segments are appended.
  std::string inner_path = "vram_total_mb";
  for (int i = 0; i < 126; ++i) inner_path += "[0]";
  EXPECT_EQ(wire_test::outcome<wire_types::QualifiedHardwareSignature>(nested(127), false),
            "syntax: " + inner_path + ": recursion limit exceeded");
  // Written back as a plain integer.
  auto hw = decoded<wire_types::QualifiedHardwareSignature>(
      R"({"device_kind":"gpu","memory_kind":"shared","os":"linux","vram_total_mb":"6144"})");
  // The count read from the string "6144" is written back as a plain integer; compact output keeps
  // every key in declaration order and writes absent members as null.
  EXPECT_EQ(wire_types::to_compact(hw).value(),
            R"({"device_kind":"gpu","gpu_name":null,"vram_total_mb":6144,"memory_kind":"shared","backend":null,"ram_mb":null,"os":"linux"})");
}

TEST(WireRecords, StoredQualificationText) {
  wire_types::StoredPolicyQualification q;
  q.schema_version = 1;
  q.policy_id = "experimental-4gb-fixed-ctx-exclusive-agent";
  q.policy_version = "2e.1";
  q.qualified_at = "2024-06-01T00:00:00Z";
  // Initializer order matches the written key order shown below; the embedded quotes in the name
  // must come out escaped, and ram_mb uses the u64 maximum to show no clamping on output.
  q.hardware = {"gpu", "RTX \"3050\"", 4096, wire_types::GpuMemoryKind::Dedicated, std::nullopt, kU64Max, "windows"};
  // num_ctx is set to the u32 maximum, the upper edge of its type.
  q.runtime = {"0.5.7", 0, 5, "0.1.0", "2e.1", true, 4294967295u};
  // 120.0 must be written as "120.0", keeping the decimal point on a whole float; the counters use
  // zero, small values and the u32 maximum.
  q.result = {"stable_qualified", 120.0, 0.1, std::nullopt, 0, 1, 2, 4294967295u};
  q.source_run_id = std::nullopt;
  q.checksum = "0123456789abcdef";
  // The file's form: pretty, declaration order, nulls kept, the empty list on its key's line, no
  // line feed at the end.
  const std::string pretty = R"({
  "schema_version": 1,
  "policy_id": "experimental-4gb-fixed-ctx-exclusive-agent",
  "policy_version": "2e.1",
  "qualified_at": "2024-06-01T00:00:00Z",
  "hardware": {
    "device_kind": "gpu",
    "gpu_name": "RTX \"3050\"",
    "vram_total_mb": 4096,
    "memory_kind": "dedicated",
    "backend": null,
    "ram_mb": 18446744073709551615,
    "os": "windows"
  },
  "runtime": {
    "ollama_version": "0.5.7",
    "ollama_major": 0,
    "ollama_minor": 5,
    "corvanti_version": "0.1.0",
    "policy_version": "2e.1",
    "local_backend": true,
    "num_ctx": 4294967295
  },
  "artifacts": [],
  "result": {
    "gate": "stable_qualified",
    "fim_ttfc_p95_ms": 120.0,
    "fim_post_agent_p95_ms": 0.1,
    "restore_p95_ms": null,
    "hard_reloads": 0,
    "evictions": 1,
    "restores_ok": 2,
    "restores_total": 4294967295
  },
  "source_run_id": null,
  "checksum": "0123456789abcdef"
})";
  // The pretty form must match byte for byte, and that exact text must read back to an equal
  // record.
  EXPECT_EQ(wire_types::to_pretty(q).value(), pretty);
  EXPECT_EQ(wire_types::read_policy_qualification(pretty).value(), q);

  // Two artifacts: one with every member set, multibyte digest text and a u64-maximum size, one
  // with only the required model reference and size 0.
  q.artifacts = {{"qwen2.5-coder:1.5b", "sha256:\xC3\xA9", "Q4_K_M", kU64Max, "qwen2"}, {"m", {}, {}, 0, {}}};
  q.hardware.memory_kind = wire_types::GpuMemoryKind::Unknown;
  // The largest finite double must survive both output forms unchanged.
  q.result.restore_p95_ms = 1.7976931348623157e308;
  for (auto text : {wire_types::to_pretty(q).value(), wire_types::to_compact(q).value()}) {
    // Trailing space, carriage return, line feed and tab after the document are accepted by the
    // reader.
    EXPECT_EQ(wire_types::read_policy_qualification(text + " \r\n\t").value(), q) << text;
  }
  // A float that is not finite is written null and reads back as absent.
  q.result.fim_ttfc_p95_ms = std::numeric_limits<double>::infinity();
  // Infinity is written as null, so reading back gives an absent latency rather than a value.
  auto back = wire_types::read_policy_qualification(wire_types::to_pretty(q).value());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->result.fim_ttfc_p95_ms.has_value());

  // document_outcome turns a read result into "ok" or a message with position.
  auto text = [](const std::string& doc) { return document_outcome(wire_types::read_policy_qualification(doc)); };
  EXPECT_EQ(text(qualification() + "\n\n "), "ok");
  // The helper text is one line; a space then '{' puts the first trailing character at column size
  // + 2, the position reported.
  EXPECT_EQ(text(qualification() + " {}"), "trailing characters at line 1 column " + std::to_string(qualification().size() + 2));
  EXPECT_EQ(text("null"), "invalid type: null, expected struct StoredPolicyQualification at line 1 column 4");
  // An empty text fails at column 0 because nothing was read.
  EXPECT_EQ(text(""), "EOF while parsing a value at line 1 column 0");
  // No path in a stored text's error.
  auto bad = wire_types::read_policy_qualification(qualification(R"({"device_kind":"gpu","memory_kind":"x","os":"w"})"));
  ASSERT_FALSE(bad);
  // Errors from a stored text carry no path, unlike request bodies, where the variant text itself
  // became a path segment.
  EXPECT_TRUE(bad.error().path.empty());
  EXPECT_EQ(bad.error().message, "unknown variant `x`, expected one of `dedicated`, `shared`, `unknown`");
}

}  // namespace
