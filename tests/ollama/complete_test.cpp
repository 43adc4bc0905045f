// The engine side of an inline completion: the settings read from the environment (time limit,
// temperature, token limit), the options merge, and, against the engine stand-in, the exact engine
// request, the reading of the reply, every failure, the time limit over the whole exchange and the
// abandoning of the engine request.

#include "ollama/complete.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "ollama/client.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "wire_types/json/record.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ollama::complete;
using ollama::CallError;
using ollama::client::EndpointSource;
using test_support::BodyWrite;
using test_support::EngineStandin;
using test_support::Reply;
using test_support::ReplyEnd;
using test_support::run_async;
using test_support::ScopedEnv;

// Compact JSON text of a value, used to compare whole bodies and option objects as strings. Keys
// come out in key order, and every expected string in this file is written that way.
std::string compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }
// Decodes JSON text that a test writes itself. All of these texts are well formed, so the result
// is unwrapped directly.
JsonValue json(std::string_view text) { return wire_types::decode_json<JsonValue>(text).value(); }

// ---- settings -------------------------------------------------------------------------------------

TEST(FimSettings, TimeLimitFromTheEnvironment) {
  // Each case pairs an environment value (none means the variable is unset) with the seconds
  // fim_timeout must report. Unset or unparsable text gives 20. A parsed number is clamped into
  // 5..120, so 0 and 3 give 5 and 121 gives 120. A leading '+' is accepted. Spaces, units,
  // decimals, hex, an empty string, a lone sign and a non-UTF-8 byte all fall back to 20.
  struct Case {
    std::optional<std::string> value;
    long long secs;
  } cases[] = {
      {std::nullopt, 20}, {"0", 5},    {"3", 5},    {"5", 5},     {"60", 60},      {"+60", 60},
      {"120", 120},       {"121", 120}, {"99999999999", 120},    {"18446744073709551615", 120},
      {"18446744073709551616", 20},    {"-5", 20},  {" 30", 20},  {"30 ", 20},     {"30s", 20},
      {"1.5", 20},        {"", 20},    {"+", 20},   {"0x10", 20}, {"\xff", 20},
  };
  // 18446744073709551615 still parses and clamps to 120, while one more overflows the parse and
  // falls back to 20, not 120.
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.value) {
      env.set("CORVANTI_FIM_TIMEOUT_SECS", *c.value);
    } else {
      env.unset("CORVANTI_FIM_TIMEOUT_SECS");
    }
    // The streamed text names the failing case, with "(unset)" for the case that has no value.
    EXPECT_EQ(fim_timeout().count(), c.secs) << c.value.value_or("(unset)");
  }
}

// parse_float must accept the whole text or nothing. It accepts an optional sign, digits with an
// optional dot on either side, an exponent, and inf or infinity in any letter case. Overflow gives
// ±inf and underflow gives 0. It rejects surrounding spaces, a comma, hex, underscores, a lone
// sign or dot, an exponent with no digits, "nan(1)", "infinit", a doubled sign and non-ASCII
// bytes.
TEST(FimSettings, FloatingPointNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    // No value means parse_float must reject the text.
    std::optional<double> value;
  } cases[] = {
      {"0.25", 0.25},  {"+1", 1.0},     {".5", 0.5},     {"5.", 5.0},      {"1e3", 1000.0}, {"1E-2", 0.01},
      {"-0.5", -0.5},  {"007", 7.0},    {"2.5e+1", 25.0}, {"inf", inf},    {"-inf", -inf},  {"+Infinity", inf},
      {"INF", inf},    {"1e400", inf},  {"-1e400", -inf}, {"1e-400", 0.0}, {"0.00001e-400", 0.0},
      {"123456789012345678901234567890e-10", 12345678901234567890.0},
      {"", std::nullopt},     {" 0.3", std::nullopt},  {"0.3 ", std::nullopt}, {"1,5", std::nullopt},
      {".", std::nullopt},    {"e5", std::nullopt},    {"1e", std::nullopt},   {"1e+", std::nullopt},
      {"+", std::nullopt},    {"-", std::nullopt},     {"0x10", std::nullopt}, {"1_000", std::nullopt},
      {"nan(1)", std::nullopt}, {"infinit", std::nullopt}, {"warm", std::nullopt}, {"1.2.3", std::nullopt},
      {"++1", std::nullopt},  {"\xd9\xa1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_float(c.text);
    ASSERT_EQ(v.has_value(), c.value.has_value()) << c.text;
    if (v) {
      // Exact comparison: each expected value is the double its literal rounds to, so the parse
      // must round the same way. For example, the 30-digit mantissa times 1e-10 must land on the
      // same double as 12345678901234567890.0.
      EXPECT_EQ(*v, *c.value) << c.text;
    }
  }
  // NaN is checked on its own because NaN never compares equal to itself. Every spelling, signed
  // or not and in any case, must give a NaN.
  for (const char* nan : {"NaN", "nan", "-NAN", "+nan"}) {
    auto v = parse_float(nan);
    ASSERT_TRUE(v) << nan;
    EXPECT_TRUE(std::isnan(*v)) << nan;
  }
}

TEST(FimSettings, TemperatureAndTokenLimit) {
  ScopedEnv env;
  env.unset("corvanti_fim_temperature");
  env.unset("corvanti_fim_max_tokens");
  // With both variables unset, the defaults are 0.1 and 384.
  EXPECT_EQ(fim_temperature(), 0.1);
  EXPECT_EQ(fim_max_tokens(), 384u);
  // Any text that parse_float rejects falls back to 0.1. A parsed value is used as is, even a
  // negative one such as -2.
  struct Temperature {
    std::string value;
    double expected;
  } temperatures[] = {{"0.25", 0.25}, {" 0.3", 0.1}, {"warm", 0.1}, {"1,5", 0.1}, {"-2", -2.0}, {"\xff", 0.1}};
  for (const auto& c : temperatures) {
    env.set("corvanti_fim_temperature", c.value);
    EXPECT_EQ(fim_temperature(), c.expected) << c.value;
  }
  // The names are case-sensitive.
  env.unset("corvanti_fim_temperature");
  env.set("CORVANTI_FIM_TEMPERATURE", "0.9");
  EXPECT_EQ(fim_temperature(), 0.1);
  // The token limit is a decimal uint32 with an optional '+'. 0 is kept, and so is 4294967295, the
  // largest uint32. 4294967296, a minus sign, trailing letters, empty text or a leading space all
  // give 384.
  struct Tokens {
    std::string value;
    std::uint32_t expected;
  } tokens[] = {{"+200", 200},  {"0", 0},    {"4294967295", 4294967295u}, {"4294967296", 384},
                {"-5", 384},    {"12a", 384}, {"", 384},                  {" 7", 384}};
  for (const auto& c : tokens) {
    env.set("corvanti_fim_max_tokens", c.value);
    EXPECT_EQ(fim_max_tokens(), c.expected) << c.value;
  }
}

TEST(FimSettings, OptionsMerge) {
  // The same stop list that the non-coder request sends later in this file.
  const JsonValue plain_stops = json(R"(["\n\n\n","\n\n"])");
  // build_fim_options puts num_predict, stop, temperature and num_ctx (when given) into a base
  // object. The caller's object then overrides matching keys and adds its own. For example, the
  // caller's {"num_ctx":2048} beats 4096, and {"stop":[]} empties the stops. A caller value that
  // is not an object is ignored. A non-finite temperature is written as null, and 1.0 keeps its
  // ".0".
  struct Case {
    const char* what;
    double temperature;
    std::optional<std::uint32_t> num_ctx;
    std::optional<std::string> caller;
    std::string options;
  } cases[] = {
      {"defaults", 0.1, std::nullopt, std::nullopt, R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
      {"a context window", 0.1, 4096, std::nullopt,
       R"({"num_ctx":4096,"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
      {"a whole temperature", 1.0, std::nullopt, std::nullopt, R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":1.0})"},
      {"not finite", std::nan(""), std::nullopt, std::nullopt, R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":null})"},
      {"infinite", std::numeric_limits<double>::infinity(), std::nullopt, std::nullopt,
       R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":null})"},
      {"the caller wins and adds", 0.1, std::nullopt, R"({"temperature":0.7,"seed":1})",
       R"({"num_predict":384,"seed":1,"stop":["\n\n\n","\n\n"],"temperature":0.7})"},
      {"no stops", 0.1, std::nullopt, R"({"stop":[]})", R"({"num_predict":384,"stop":[],"temperature":0.1})"},
      {"the caller's context", 0.1, 4096, R"({"num_ctx":2048})",
       R"({"num_ctx":2048,"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
      {"nested values and a format stay inside", 0.1, std::nullopt, R"({"format":"json","x":{"y":[1,null]}})",
       R"({"format":"json","num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1,"x":{"y":[1,null]}})"},
      {"an array is ignored", 0.1, std::nullopt, "[1,2]", R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
      {"a string is ignored", 0.1, std::nullopt, R"("fast")", R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
      {"null is ignored", 0.1, std::nullopt, "null", R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
  };
  for (const auto& c : cases) {
    std::optional<JsonValue> caller;
    if (c.caller) caller = json(*c.caller);
    // Compact output lists keys alphabetically, so each expected string orders the merged keys
    // that way, whatever their source.
    EXPECT_EQ(compact(build_fim_options(c.temperature, 384, plain_stops, c.num_ctx, caller)), c.options) << c.what;
  }
}

TEST(FimSettings, ErrorTexts) {
  // text() is the message alone. with_causes() appends each cause after ": " in order, and with no
  // causes it equals the message.
  CallError e;
  e.message = "error sending request";
  EXPECT_EQ(e.with_causes(), "error sending request");
  e.causes = {"connect failed", "Connection refused (os error 111)"};
  EXPECT_EQ(e.text(), "error sending request");
  EXPECT_EQ(e.with_causes(), "error sending request: connect failed: Connection refused (os error 111)");
}

// ---- the call ----------------------------------------------------------------------------------------

class CompletionCall : public ::testing::Test {
 protected:
  CompletionCall() {
    endpoints.set_ollama_url(engine.base_url(), EndpointSource::configured());
    for (const char* name : {"corvanti_fim_temperature", "corvanti_fim_max_tokens", "CORVANTI_FIM_TIMEOUT_SECS"}) {
      env.unset(name);
    }
  }

  // A coder-model request with every optional field set. Its prefix of 6 bytes and suffix of 2 are
  // the lengths the log lines below check.
  static FimCompletionRequest coder_request() {
    FimCompletionRequest r;
    r.model = "qwen2.5-coder:1.5b";
    r.prefix = "def f(";
    r.suffix = ")\n";
    r.language = "py";
    r.num_ctx = 4096;
    r.keep_alive = JsonValue("30s");
    r.options = json(R"({"num_gpu":99})");
    return r;
  }
  // A non-coder model with only the required fields set and a one-byte prefix and suffix.
  static FimCompletionRequest plain_request() {
    FimCompletionRequest r;
    r.model = "llama3.2";
    r.prefix = "P";
    r.suffix = "S";
    return r;
  }
  // The completion, or "!" and the plain error message.
  std::string complete(FimCompletionRequest r) {
    // run_async drives the coroutine until it finishes. text() leaves out the causes, so the
    // failure strings compared in the tests stay free of OS-specific detail.
    auto out = run_async(complete_fim(endpoints, std::move(r)));
    return out ? *out : "!" + out.error().text();
  }
  // Returns "(none)" when no request arrived, so a missing request shows up as a mismatch rather
  // than an access to an empty vector.
  std::string last_body() const {
    auto requests = engine.requests_to("/api/generate");
    return requests.empty() ? "(none)" : requests.back().body;
  }

  test_support::TempHome home;
  ScopedEnv env;
  EngineStandin engine;
  ollama::client::Endpoints endpoints;
};

TEST_F(CompletionCall, EngineRequestOfBothTemplates) {
  logging::Capture capture;
  engine.once("/api/generate", Reply::json(200, R"({"model":"m","response":"x","done":true})"));
  EXPECT_EQ(complete(coder_request()), "x");
  // The coder template turns the language "py" into a "# Language: Python" line inside the prefix
  // part. The caller's num_gpu joins the merged options, keep_alive passes through, and raw is
  // true, so Ollama applies no prompt template of its own.
  EXPECT_EQ(last_body(),
            R"({"keep_alive":"30s","model":"qwen2.5-coder:1.5b","options":{"num_ctx":4096,"num_gpu":99,"num_predict":384,)"
            R"("stop":["<|fim_prefix|>","<|fim_suffix|>","<|fim_middle|>","<|fim_pad|>","<|endoftext|>","<|file_sep|>",)"
            R"("<|repo_name|>","<|im_end|>"],"temperature":0.1},)"
            R"("prompt":"<|fim_prefix|># Language: Python\ndef f(<|fim_suffix|>)\n<|fim_middle|>","raw":true,)"
            R"("stream":false,"think":false})");
  const auto sent = engine.requests_to("/api/generate").back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/generate");
  EXPECT_EQ(sent.header("content-type"), std::optional<std::string>("application/json"));
  // The lengths count bytes: "def f(" is 6 and ")\n" is 2.
  EXPECT_EQ(capture.count("[complete] model=qwen2.5-coder:1.5b, lang=py, prefix_len=6, suffix_len=2", logging::Level::Info), 1u);
  EXPECT_EQ(capture.count("[complete] using FIM format for coder model", logging::Level::Info), 1u);
  EXPECT_EQ(capture.count("[complete] response len=1, cleaned len=1, suffix_len=2", logging::Level::Info), 1u);

  // No language: "text"; no keep-alive, context or options: left out. The stand-in's answer ends in
  // "." and so reads as an unfinished statement: the clean-up drops it.
  EXPECT_EQ(complete(plain_request()), "");
  // The plain template joins the header, prefix and suffix with no tokens, sets raw to false and
  // uses the non-coder stop list. No keep_alive key appears.
  EXPECT_EQ(last_body(),
            R"({"model":"llama3.2","options":{"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1},)"
            R"("prompt":"// Language: text\nPS","raw":false,"stream":false,"think":false})");
  EXPECT_EQ(capture.count("[complete] model=llama3.2, lang=text, prefix_len=1, suffix_len=1"), 1u);
  EXPECT_EQ(capture.count("[complete] using plain completion for non-coder model", logging::Level::Info), 1u);
  EXPECT_EQ(capture.count("[complete] response len=31, cleaned len=0, suffix_len=1"), 1u);
  // Over both calls, every "[complete]" line must carry the same log target.
  for (const auto& e : capture.events()) {
    if (e.message.starts_with("[complete]")) {
      EXPECT_EQ(e.target, "extension_backend::ollama::complete") << e.message;
    }
  }
}

// A family with tokens of its own: its prompt and stop list, and its tokens out of the answer.
TEST_F(CompletionCall, AFamilyOfItsOwn) {
  // The answer starts with the middle token and continues past a file separator into another file.
  // The clean-up drops the leading token and everything from "<file_sep>" on, leaving "x = 1;".
  engine.once("/api/generate", Reply::json(200, R"({"response":"<fim_middle>x = 1;<file_sep>b.py\ny = 2;"})"));
  FimCompletionRequest r = plain_request();
  r.model = "starcoder2:3b";
  EXPECT_EQ(complete(r), "x = 1;");
  // The starcoder-style tokens wrap the same "// Language: text" header and texts, and raw is true
  // as for the other token templates.
  EXPECT_EQ(last_body(),
            R"({"model":"starcoder2:3b","options":{"num_predict":384,"stop":["<fim_prefix>","<fim_suffix>",)"
            R"("<fim_middle>","<fim_pad>","<|endoftext|>","<file_sep>","<repo_name>","<filename>","<reponame>"],)"
            R"("temperature":0.1},"prompt":"<fim_prefix>// Language: text\nP<fim_suffix>S<fim_middle>","raw":true,)"
            R"("stream":false,"think":false})");
}

// What the engine is sent for each family (the prompt between the family's tokens, its stop list and
// "raw"), and the family's tokens taken out of an answer that echoes them.
TEST_F(CompletionCall, EachFamilysRequestAndAnswer) {
  // Token strings of the deepseek family, built from non-ASCII characters and given names so the
  // cases below stay readable.
  const std::string fb = "<\uFF5Cfim\u2581begin\uFF5C>", fh = "<\uFF5Cfim\u2581hole\uFF5C>",
                    fe = "<\uFF5Cfim\u2581end\uFF5C>", eos = "<\uFF5Cend\u2581of\u2581sentence\uFF5C>";
  // The stop lists that each family must send, in this order.
  const std::vector<std::string> qwen = {"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>", "<|fim_pad|>",
                                         "<|endoftext|>",  "<|file_sep|>",   "<|repo_name|>",  "<|im_end|>"};
  const std::vector<std::string> starcoder = {"<fim_prefix>",  "<fim_suffix>", "<fim_middle>", "<fim_pad>", "<|endoftext|>",
                                              "<file_sep>",    "<repo_name>",  "<filename>",   "<reponame>"};
  const std::vector<std::string> deepseek = {fb, fh, fe, eos, "<|EOT|>"};
  const std::vector<std::string> codellama = {"<PRE>", "<SUF>", "<MID>", "<EOT>"};
  // No language is set, so every prompt carries this header at the start of its prefix part.
  const std::string header = "// Language: text\n";
  // codegemma and "my-coder", a name in no other family listed here, both get the qwen tokens.
  // codellama puts a space after "<PRE>" and before "<SUF>" and "<MID>", and the spaces around its
  // answer's tokens are trimmed.
  struct Case {
    std::string model, prompt;
    std::vector<std::string> stop;
    std::string answer;  // echoes the family's tokens; cleans to "x = 1;"
  } cases[] = {
      {"qwen2.5-coder:1.5b", "<|fim_prefix|>" + header + "P<|fim_suffix|>S<|fim_middle|>", qwen,
       "<|fim_middle|>x = 1;<|endoftext|><|file_sep|>b.py"},
      {"codegemma:2b", "<|fim_prefix|>" + header + "P<|fim_suffix|>S<|fim_middle|>", qwen, "x = 1;<|fim_pad|>"},
      {"starcoder2:3b", "<fim_prefix>" + header + "P<fim_suffix>S<fim_middle>", starcoder,
       "<fim_middle>x = 1;<|endoftext|>"},
      {"deepseek-coder:6.7b", fb + header + "P" + fh + "S" + fe, deepseek, fe + "x = 1;" + eos},
      {"deepseek-coder-v2:16b", fb + header + "P" + fh + "S" + fe, deepseek, "x = 1;<|EOT|>" + fb},
      {"codellama:7b-code", "<PRE> " + header + "P <SUF>S <MID>", codellama, " <MID> x = 1; <EOT>"},
      {"my-coder", "<|fim_prefix|>" + header + "P<|fim_suffix|>S<|fim_middle|>", qwen, "x = 1;<|im_end|>"},
  };
  for (const auto& c : cases) {
    // One answer is queued per case and taken by that case's single call.
    engine.once("/api/generate", Reply::json(200, compact(JsonValue::object({{"response", c.answer}, {"done", true}}))));
    FimCompletionRequest r = plain_request();
    r.model = c.model;
    EXPECT_EQ(complete(r), "x = 1;") << c.model;
    wire_types::JsonArray stop(c.stop.begin(), c.stop.end());
    // Building the body as a JSON object and compacting it gives the same key order as the
    // client's body. There is no keep_alive, num_ctx or caller option, since the plain request has
    // none.
    const JsonValue expected = JsonValue::object({
        {"model", c.model},
        {"options", JsonValue::object({{"num_predict", 384}, {"stop", JsonValue(std::move(stop))}, {"temperature", 0.1}})},
        {"prompt", c.prompt},
        {"raw", true},
        {"stream", false},
        {"think", false},
    });
    EXPECT_EQ(last_body(), compact(expected)) << c.model;
  }
}

// The environment changes between calls on one fixture, and each call's options follow the current
// values. NaN and inf parse but are sent as null, "1,5" fails to parse and gives 0.1, and the
// request's max_tokens, even 0, beats the environment's 200.
TEST_F(CompletionCall, SettingsAreReadOnEveryCall) {
  struct Case {
    const char* what;
    std::optional<std::string> temperature;
    std::optional<std::string> max_tokens;
    std::optional<std::uint32_t> request_max_tokens;
    std::string options;
  } cases[] = {
      {"a temperature", "0.25", std::nullopt, std::nullopt, R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.25})"},
      {"NaN", "NaN", std::nullopt, std::nullopt, R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":null})"},
      {"inf", "inf", std::nullopt, std::nullopt, R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":null})"},
      {"a decimal comma", "1,5", std::nullopt, std::nullopt, R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
      {"a token limit", std::nullopt, "+200", std::nullopt, R"({"num_predict":200,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
      {"a token limit out of range", std::nullopt, "4294967296", std::nullopt,
       R"({"num_predict":384,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
      {"the request's limit wins, 0 included", std::nullopt, "200", 0u,
       R"({"num_predict":0,"stop":["\n\n\n","\n\n"],"temperature":0.1})"},
  };
  for (const auto& c : cases) {
    // The "a token limit" case expects temperature 0.1 after earlier cases set it, so each local
    // ScopedEnv must undo its settings when its iteration ends.
    ScopedEnv local;
    if (c.temperature) local.set("corvanti_fim_temperature", *c.temperature);
    if (c.max_tokens) local.set("corvanti_fim_max_tokens", *c.max_tokens);
    FimCompletionRequest r = plain_request();
    r.max_tokens = c.request_max_tokens;
    complete(std::move(r));
    const JsonValue body = json(last_body());
    // find gives null for a missing key. Asserting first keeps the dereference below from running
    // on null.
    ASSERT_NE(body.find("options"), nullptr) << c.what;
    EXPECT_EQ(compact(*body.find("options")), c.options) << c.what;
  }
}

TEST_F(CompletionCall, ReplyLinesAndTheirCleanUp) {
  // The reply body is read as lines of JSON, and the "response" strings are joined in order.
  // Whitespace around an object and a final CR are accepted. A line with no response, a null
  // response, text after the object, or no JSON object at all adds nothing. Any 2xx status, even
  // 299, counts as a success.
  struct Case {
    const char* what;
    Reply reply;
    std::string suffix;
    std::string completion;
  } cases[] = {
      {"two lines", Reply::json(200, R"({"response":"a"})" "\n" R"({"response":"b"})"), "", "ab"},
      {"a line without a response is skipped", Reply::json(200, R"({"response":"a"})" "\n" R"({"done":true})" "\n"), "", "a"},
      {"CR LF at the end", Reply::json(200, R"({"response":"ab"})" "\r\n"), "", "ab"},
      {"white space around the object, then junk lines",
       Reply::json(200, " {\"response\":\"a\"} \nnot json\n{\"response\":\"b\"}x\n[1]\n{\"response\":null}\n"), "", "a"},
      {"a streamed reply reads the same",
       Reply::ndjson({test_support::generate_line("x = "), test_support::generate_line("1;"), test_support::generate_line("", true)}),
       "", "x = 1;"},
      {"no readable line", Reply::json(200, "{}\n\n"), "", ""},
      {"the answer is cleaned with the suffix", Reply::json(200, R"({"response":"total += x\n    return total\n}\n"})"),
       "\n    return total\n}", "total += x"},
      {"a status with no reason phrase of its own is still a success", Reply::json(299, R"({"response":"ok"})"), "", "ok"},
  };
  for (auto& c : cases) {
    engine.once("/api/generate", std::move(c.reply));
    FimCompletionRequest r = plain_request();
    r.suffix = c.suffix;
    // For the suffix case, the answer's tail "\n    return total\n}\n" repeats the suffix, so only
    // "total += x" is kept.
    EXPECT_EQ(complete(std::move(r)), c.completion) << c.what;
  }
}

// Every failure must produce "!" plus its text and exactly one warning. For 404 and 599, the
// warning is the text right after "[complete] ". For 500, a cut body, bad UTF-8 and an in-band
// error, it carries "Ollama error: ". The in-band error text keeps its newline, but the log line
// shows it escaped as "\n".
TEST_F(CompletionCall, Failures) {
  logging::Capture capture;
  struct Case {
    const char* what;
    Reply reply;
    std::string error;  // a "*" at the end: a prefix
    std::string logged;
  } cases[] = {
      {"404", Reply::json(404, R"({"error":"model \"m\" not found, try pulling it first"})"),
       "Ollama returned HTTP 404 Not Found", "[complete] Ollama returned HTTP 404 Not Found"},
      {"500", Reply::json(500, "{}"), "Ollama returned HTTP 500 Internal Server Error",
       "[complete] Ollama error: Ollama returned HTTP 500 Internal Server Error"},
      {"a status without a reason phrase", Reply::json(599, "{}"), "Ollama returned HTTP 599 <unknown status code>",
       "[complete] Ollama returned HTTP 599 <unknown status code>"},
      {"a cut body", [] {
         // The first line arrives, then the connection is cut mid-body, so the error starts with
         // "error reading response body: " and its detail is left unchecked.
         Reply r = Reply::stream({{0ms, R"({"response":"a"})" "\n"}});
         r.end = ReplyEnd::Cut;
         return r;
       }(),
       "error reading response body: *", "[complete] Ollama error: error reading response body: "},
      {"not UTF-8", Reply::json(200, "{\"response\":\"\xff\"}"), "error decoding response body: invalid UTF-8",
       "[complete] Ollama error: error decoding response body: invalid UTF-8"},
      {"an in-band engine error", Reply::json(200, R"({"response":"a"})" "\n" R"({"error":"out of\nmemory"})"),
       "out of\nmemory", "[complete] Ollama error: out of\\nmemory"},
  };
  for (auto& c : cases) {
    capture.clear();
    engine.once("/api/generate", std::move(c.reply));
    const std::string got = complete(plain_request());
    // For prefix cases, this compares only the leading bytes, dropping the "*" and adding the "!".
    // Here c.error is 30 bytes, so the first 30 bytes of the result must be "!" plus the 29-byte
    // prefix.
    if (c.error.ends_with('*')) {
      EXPECT_EQ(got.substr(0, c.error.size()), "!" + c.error.substr(0, c.error.size() - 1)) << c.what;
    } else {
      EXPECT_EQ(got, "!" + c.error) << c.what;
    }
    // No "response len=" line may appear, although the successful calls above do log one.
    EXPECT_EQ(capture.count(c.logged, logging::Level::Warn), 1u) << c.what;
    EXPECT_EQ(capture.count("[complete] response len="), 0u) << c.what;
  }

  // Engine not running: the client's text, with the operating system's error as its cause.
  capture.clear();
  // Nothing listens on this port, so the connection fails as a Transport error. text() starts with
  // the client's wording, and the OS error appears among the causes.
  endpoints.set_ollama_url("http://127.0.0.1:" + std::to_string(test_support::closed_port()),
                                 EndpointSource::configured());
  auto r = run_async(complete_fim(endpoints, plain_request()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CallError::Kind::Transport);
  EXPECT_EQ(r.error().text().rfind("error sending request for url (", 0), 0u) << r.error().text();
  EXPECT_NE(r.error().with_causes().find("(os error 111)"), std::string::npos) << r.error().with_causes();
  // The warning carries with_causes(), not text() alone.
  EXPECT_EQ(capture.count("[complete] Ollama error: " + r.error().with_causes(), logging::Level::Warn), 1u);
}

TEST_F(CompletionCall, EngineBaseWithATrailingSlash) {
  endpoints.set_ollama_url(engine.base_url() + "/", EndpointSource::configured());
  // With strict paths set, the success together with the target check shows the trailing "/" of
  // the base is not doubled into "//api/generate".
  engine.set_strict_paths(true);
  engine.once("/api/generate", Reply::json(200, R"({"response":"ok;"})"));
  EXPECT_EQ(complete(plain_request()), "ok;");
  EXPECT_EQ(engine.requests().back().target, "/api/generate");
}

// The time limit runs over the whole exchange: a reply head that never comes, and a body whose
// writes each come in time but whose whole does not.
TEST_F(CompletionCall, TimeLimitBeforeTheHead) {
  logging::Capture capture;
  env.set("CORVANTI_FIM_TIMEOUT_SECS", "3");  // below the least limit: 5 s
  Reply silent;
  silent.never_answer = true;
  engine.once("/api/generate", silent);
  const auto started = std::chrono::steady_clock::now();
  // The reply head never comes, so only the time limit can end the call. The 3 s setting clamps to
  // 5 s, which explains the message and the 5 s lower bound on the elapsed time; 15 s is a loose
  // upper bound.
  auto r = run_async(complete_fim(endpoints, plain_request()));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, CallError::Kind::Timeout);
  EXPECT_EQ(r.error().text(), "FIM timed out after 5s");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 15s);
  EXPECT_EQ(capture.count("[complete] timed out after 5s (model=llama3.2)", logging::Level::Warn), 1u);
  // A timeout is logged as its own warning, not as an "Ollama error".
  EXPECT_EQ(capture.count("[complete] Ollama error"), 0u);
  // The engine connection was closed.
  EXPECT_TRUE(engine.wait_for_client_closes(1));
  EXPECT_TRUE(engine.wait_for_open_connections(0));
}

TEST_F(CompletionCall, TimeLimitOverTheWholeBody) {
  logging::Capture capture;
  env.set("CORVANTI_FIM_TIMEOUT_SECS", "5");
  // Writes come at 0 s, 3 s and 6 s. No gap reaches the 5 s limit, but the third write falls after
  // it. The timeout therefore shows the limit covers the whole body, not each read.
  engine.once("/api/generate", Reply::stream({{0ms, R"({"response":"a"})" "\n"},
                                              {3s, R"({"response":"b"})" "\n"},
                                              {3s, R"({"response":"c"})" "\n"}}));
  auto r = run_async(complete_fim(endpoints, plain_request()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "FIM timed out after 5s");
  EXPECT_EQ(capture.count("[complete] timed out after 5s (model=llama3.2)", logging::Level::Warn), 1u);
  EXPECT_TRUE(engine.wait_for_client_closes(1));
}

TEST_F(CompletionCall, AbandonedCallClosesTheEngineConnection) {
  logging::Capture capture;
  Reply silent;
  silent.never_answer = true;
  engine.once("/api/generate", silent);
  auto outcome = test_support::run_cancelled(complete_fim(endpoints, plain_request()), [&] { engine.wait_for_requests(1); });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_TRUE(engine.wait_for_client_closes(1));
  EXPECT_EQ(capture.count("[complete] Ollama error"), 0u);
  EXPECT_EQ(capture.count("[complete] timed out"), 0u);
  // The next call goes through.
  engine.once("/api/generate", Reply::json(200, R"({"response":"ok;"})"));
  EXPECT_EQ(complete(plain_request()), "ok;");
}

TEST_F(CompletionCall, LargeTextsAndOddBytes) {
  // 4u << 20 is 4 MiB, so the body, which holds both the prefix and the suffix, must pass 8u << 20
  // bytes.
  const std::string big(4u << 20, 'p');
  FimCompletionRequest r = coder_request();
  r.prefix = big;
  r.suffix = std::string("\0x\n", 3) + big;
  r.language = std::string(10000, 'L');
  engine.once("/api/generate", Reply::json(200, R"({"response":"a\u0000b;"})"));
  EXPECT_EQ(complete(std::move(r)), std::string("a\0b;", 4));
  const std::string body = last_body();
  EXPECT_GT(body.size(), 8u << 20);
  // A language name that is not recognized goes into the header as is, under "//" even for a coder
  // model, right before the prefix.
  EXPECT_NE(body.find("// Language: " + std::string(10000, 'L') + "\\n" + big + "<|fim_suffix|>\\u0000x\\n"),
            std::string::npos);
}

}  // namespace
