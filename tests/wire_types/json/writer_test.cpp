// The JSON writer: float and integer forms, strings, key order, the pretty layout, JSON replies,
// writer failures as values, and the bytes of API error replies.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "http/json_body.hpp"
#include "server_core/api_error.hpp"
#include "support/wire_cases.hpp"
#include "support/wire_test_records.hpp"

namespace {

using namespace wire_test;
using wire_types::JsonArray;
using wire_types::JsonValue;

// ---- writer -------------------------------------------------------------------------------------------

TEST(WireWriter, Floats) {
  struct F64Case {
    double v;
    std::string text;
  };
  // Whole numbers up to 1e15 stay plain with ".0", and 1e16 switches to an exponent. At the small
  // end 1e-5 stays plain and 1e-6 switches. Digits are the shortest that read back, as in
  // 0.30000000000000004; the 9007199254740993.0 literal already rounds to ...992 as a double.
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
    EXPECT_EQ(wire_types::to_compact(JsonValue(c.v)).value(), c.text);
    // What is written reads back to the same bits.
    auto back = wire_types::decode_document<double>(c.text);
    ASSERT_TRUE(back);
    // Compares bit patterns, so -0.0 must read back with its sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(c.v));
  }
  struct F32Case {
    float v;
    std::string text;
  };
  // Floats switch form earlier than doubles: 1e12f is plain, 1e13f gets an exponent, 1e-6f is
  // plain and 1e-7f gets an exponent. Digits are the shortest for the float itself, so 0.1f writes
  // "0.1".
  std::vector<F32Case> f32 = {
      {0.1f, "0.1"}, {1e12f, "1000000000000.0"}, {1e13f, "1e+13"}, {1e-6f, "0.000001"}, {1e-7f, "1e-7"},
      {1.0f, "1.0"}, {-0.0f, "-0.0"}, {3.4028235e38f, "3.4028235e+38"}, {1e-45f, "1e-45"}, {16777217.0f, "16777216.0"},
      {0.33333334f, "0.33333334"},
  };
  for (const auto& c : f32) {
    SCOPED_TRACE(c.text);
    // Written inside a one-element vector, so the expected text is bracketed.
    std::vector<float> one{c.v};
    EXPECT_EQ(wire_types::to_compact(one).value(), "[" + c.text + "]");
  }
  // Not finite: null, directly and once converted.
  std::vector<double> nf{std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  // NaN and both infinities each write null.
  EXPECT_EQ(wire_types::to_compact(nf).value(), "[null,null,null]");
  std::vector<float> nf32{std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(wire_types::to_compact(nf32).value(), "[null]");
  // Converting to a JsonValue first still yields null for each value.
  EXPECT_EQ(wire_types::to_compact(wire_types::to_json_value(nf).value()).value(), "[null,null,null]");
  // A 32-bit tenth: its own digits written directly, its widening once converted.
  std::vector<float> tenth{0.1f};
  // Conversion widens the float to a double, so the digits are those of the double nearest 0.1f
  // rather than "0.1".
  EXPECT_EQ(wire_types::to_compact(wire_types::to_json_value(tenth).value()).value(), "[0.10000000149011612]");
}

TEST(WireWriter, StringsAndIntegers) {
  // Quote, backslash, tab, newline and carriage return take their short escapes.
  EXPECT_EQ(wire_types::to_compact(JsonValue("q\"b\\t\tn\nr\r")).value(), R"("q\"b\\t\tn\nr\r")");
  EXPECT_EQ(wire_types::to_compact(JsonValue(std::string("\x01\x1f\b\f\x7f/\xC3\xA9", 8))).value(),
            "\"\\u0001\\u001f\\b\\f\x7f/\xC3\xA9\"");
  EXPECT_EQ(wire_types::to_compact(JsonValue(std::string("a\0b", 3))).value(), R"("a\u0000b")");
  EXPECT_EQ(wire_types::to_compact(JsonValue("")).value(), R"("")");
  JsonValue ints = JsonArray{JsonValue(std::numeric_limits<std::uint64_t>::max()),
                             JsonValue(std::numeric_limits<std::int64_t>::min()), JsonValue(0), JsonValue(-1)};
  // The extreme unsigned and signed 64-bit values are written exactly, with no float rounding.
  EXPECT_EQ(wire_types::to_compact(ints).value(), "[18446744073709551615,-9223372036854775808,0,-1]");
}

TEST(WireWriter, KeyOrderAndMarks) {
  // Objects built as maps come out in byte order.
  JsonValue o = JsonValue::object({{"b", 1}, {"a", 2}, {"_", 3}, {"Z", 4}, {"ab", 5}, {"\xC3\xA9", 6}, {"", 7}});
  // Plain byte order puts the empty key first, uppercase before underscore before lowercase, a
  // prefix before its extensions ("a" before "ab"), and bytes at or above 0x80 last.
  EXPECT_EQ(wire_types::to_compact(o).value(), "{\"\":7,\"Z\":4,\"_\":3,\"a\":2,\"ab\":5,\"b\":1,\"\xC3\xA9\":6}");
  // Records written directly keep declaration order; left-out fields write no key.
  Evidence ev{"probe", "vram", "4096", 17, std::nullopt, std::nullopt};
  EXPECT_EQ(wire_types::to_compact(ev).value(), R"({"source":"probe","kind":"vram","value":"4096","captured_at_ms":17})");
  ev.note = "n";
  EXPECT_EQ(wire_types::to_compact(ev).value(),
            R"({"source":"probe","kind":"vram","value":"4096","captured_at_ms":17,"note":"n"})");
  ev.note.reset();
  // Converted first: byte order.
  EXPECT_EQ(wire_types::to_compact(wire_types::to_json_value(ev).value()).value(),
            R"({"captured_at_ms":17,"kind":"vram","source":"probe","value":"4096"})");
  // Null marks.
  Report r{"x", {}, {}, {}, std::nullopt};
  // Unlike note, an absent inactive_reason still writes its key with null, and a default latency
  // writes count 0 with three zero buckets.
  EXPECT_EQ(wire_types::to_compact(r).value(),
            R"({"name":"x","tags":[],"latency":{"count":0,"buckets":[0,0,0]},"embedding":[],"inactive_reason":null})");
}

TEST(WireWriter, PrettyLayout) {
  Report r{"n", {}, {7, {1, 2, 3}}, {0.5f}, std::nullopt};
  // The pretty form uses two-space indents, ": " after keys, one element per line, and no trailing
  // newline.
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
  // Empty containers stay on one line as {} or [], even when nested inside a laid-out parent.
  EXPECT_EQ(wire_types::to_pretty(JsonValue::object()).value(), "{}");
  EXPECT_EQ(wire_types::to_pretty(JsonValue::object({{"a", JsonValue::object()}, {"b", JsonArray{JsonValue::array()}}})).value(),
            "{\n  \"a\": {},\n  \"b\": [\n    []\n  ]\n}");
  // The compact form escapes the newline, so its output never contains a raw newline byte.
  EXPECT_EQ(wire_types::to_compact(JsonValue("line\nfeed")).value().find('\n'), std::string::npos);
}

TEST(WireWriter, JsonReplies) {
  // The status passed in is kept, and the body is the compact form.
  auto reply = http::json_reply(JsonValue::object({{"ok", true}}), 201);
  EXPECT_EQ(reply.status, 201u);
  EXPECT_EQ(reply.headers.first("content-type"), "application/json");
  EXPECT_EQ(reply.body, R"({"ok":true})");
}

// Its only field uses FailingKind, so every read, write and conversion of this record fails.
struct Failing {
  int x = 0;
};
struct FailingKind {
  using value_type = int;
  // The result of fail_data is returned as the read result.
  static bool read(wire_types::Reader& r, int&) { return r.fail_data("never read"); }
  static void write(wire_types::Writer& w, int) { w.fail("cannot write this"); }
  static void to_value(wire_types::Converter& cx, int, JsonValue&) { cx.fail("cannot convert this"); }
};
// Found through the For<Failing> tag; it declares x as required and read through FailingKind.
inline constexpr auto wire_record(wire_types::For<Failing>) {
  using namespace wire_types::decl;
  return record<Failing>("Failing", required("x", &Failing::x, wire_types::as<FailingKind>));
}

TEST(WireWriter, WriterFailuresAreValues) {
  // A write failure becomes a 500 reply whose plain-text body is the writer's message.
  auto reply = http::json_reply(Failing{});
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.headers.first("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(reply.body, "cannot write this");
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
  // The retryable key appears only for errors built with the flag, and even false is written. The
  // message's quotes, backslash and newline are escaped, while multi-byte bytes pass through.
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

// A code of the table that always comes with one status gives its error that status.
TEST(ApiErrorReply, TableCodeGivesItsStatus) {
  struct StatusCase {
    api_error::ApiError error;
    std::uint16_t status;
    std::string body;
  };
  // A table code fixes the status (400, 403, 404, 503) and the exact spelling of the code text,
  // whether lowercase or uppercase.
  const std::vector<StatusCase> cases = {
      {api_error::ApiError(api_error::code::validation_failed, "bad"), 400,
       R"({"code":"validation_failed","error":"bad"})"},
      {api_error::ApiError(api_error::code::mutate_confirm_required, "no", true), 403,
       R"({"code":"MUTATE_CONFIRM_REQUIRED","error":"no","retryable":true})"},
      {api_error::ApiError(api_error::code::index_job_not_found, "gone"), 404,
       R"({"code":"index_job_not_found","error":"gone"})"},
      {api_error::ApiError(api_error::code::queue_wait_exceeded, "later", true), 503,
       R"({"code":"QUEUE_WAIT_EXCEEDED","error":"later","retryable":true})"},
  };
  for (const auto& c : cases) {
    const auto reply = c.error.into_response();
    // The status comes from the table code, not from a value passed in.
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
  }
}

}  // namespace
