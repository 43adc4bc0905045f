// The generation calls of the engine client: stream items and their kinds, the engine error texts,
// the option merge and the request bodies; the reading of streamed reply bodies fed piece by piece;
// and, against the engine stand-in, the chat and generate streams, the whole-reply calls and the
// model warm-up.

#include "ollama/stream.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <deque>

#include "common/logging.hpp"
#include "ollama/client.hpp"
#include "resource_planning/resource_plan.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ollama::stream;
using ollama::CallError;
using ollama::client::EndpointSource;
using test_support::BodyWrite;
using test_support::chat_line;
using test_support::EngineStandin;
using test_support::error_line;
using test_support::generate_line;
using test_support::Reply;
using test_support::ReplyEnd;
using test_support::run_async;
using wire_types::ChatMessage;
using wire_types::ChatStreamMessage;

// The shared client reads its request time-out once, when it is first used: every call of this test
// program runs under a 2-second limit, so the time-out cases end quickly.
[[maybe_unused]] const bool kShortRequestTimeout = [] {
  // The overwrite flag 1 replaces any value inherited from the environment. Running as a
  // namespace-scope initializer sets it before main, so before any test can create the shared
  // client.
  setenv("CORVANTI_OLLAMA_TIMEOUT_SECS", "2", 1);
  return true;
}();

// An item as "T:text", "K:thinking" or "E:error message".
std::string show(const StreamItem& item) {
  // Error is tested first, then Thinking; every other kind prints as text, so thinking_item("hmm")
  // shows as "K:hmm" and a default item shows as "T:".
  const char* prefix = item.kind == ItemKind::Error ? "E:" : item.kind == ItemKind::Thinking ? "K:" : "T:";
  return prefix + item.text;
}

// Compares shown items with expectations; an expectation ending in "*" matches by prefix.
void expect_items(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // ASSERT_EQ returns from this helper on a count mismatch, so the loop below never indexes past
  // the end of got; the whole got list is printed to show what arrived.
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) {
    // The empty check keeps back() off an empty expectation. For want "E:stream interrupted: *"
    // only the first 22 characters of got are compared; a got shorter than that comes back whole
    // from substr and fails the comparison rather than throwing.
    if (!want[i].empty() && want[i].back() == '*') {
      EXPECT_EQ(got[i].substr(0, want[i].size() - 1), want[i].substr(0, want[i].size() - 1)) << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]);
    }
  }
}

// Every expected text below writes object keys in alphabetical order, so these comparisons also
// pin the key order of the compact encoding, not only the content.
std::string compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

// Test inputs are written to parse, so value() is taken without a check.
JsonValue json(std::string_view text) { return wire_types::decode_json<JsonValue>(text).value(); }

// ---- items, texts, options ----------------------------------------------------------------------

TEST(StreamItems, Kinds) {
  EXPECT_EQ(show(error_item("boom")), "E:boom");
  EXPECT_EQ(show(thinking_item("hmm")), "K:hmm");
  EXPECT_EQ(show(text_item("plain")), "T:plain");
  EXPECT_EQ(show(text_item("")), "T:");
  // A value-initialized item equals an empty text item, so Text is the default kind and empty text
  // is a valid item.
  EXPECT_EQ(StreamItem{}, text_item(""));
  // The kind is the item's own: a text that looks like a tag of another kind stays text.
  const std::string error_like = "\x01"
                                 "CORVANTI_STREAM_ERROR\x01y";
  const std::string thinking_like = "\x01"
                                    "CORVANTI_STREAM_THINKING";
  // The kind lives in its own field: the text passes through unchanged and nothing inside it is
  // read as a marker, whether the look-alike sits at the start or after another character.
  EXPECT_EQ(show(text_item(error_like)), "T:" + error_like);
  EXPECT_EQ(show(text_item(thinking_like)), "T:" + thinking_like);
  EXPECT_EQ(show(text_item("x" + error_like)), "T:x" + error_like);
}

TEST(StreamItems, SplitOfAChatMessage) {
  // Runs split_chat_message and renders each resulting item for comparison.
  auto items = [](ChatStreamMessage m) {
    std::vector<std::string> out;
    for (const auto& i : split_chat_message(m)) out.push_back(show(i));
    return out;
  };
  // Empty content with no thinking produces no items at all, not an empty text item.
  EXPECT_EQ(items({"", std::nullopt}), std::vector<std::string>{});
  // An empty thinking string yields no Thinking item; only the content becomes text.
  EXPECT_EQ(items({"x", std::string()}), std::vector<std::string>{"T:x"});
  // When both are present the Thinking item comes first, then the text.
  EXPECT_EQ(items({"y", std::string("think")}), (std::vector<std::string>{"K:think", "T:y"}));
  // Empty content is dropped even when thinking is present, so a thinking-only message yields one
  // item.
  EXPECT_EQ(items({"", std::string("step")}), std::vector<std::string>{"K:step"});
}

// In every case below, the text is the status code and its reason phrase followed by one of these
// three suffixes, which is chosen from the status and the body.
TEST(StreamItems, EngineErrorTexts) {
  const std::string context = ". The message or image is too large for the model context window. Try a smaller "
                              "image, less chat history, or a larger context.";
  const std::string missing = ". The model may not be installed. Check available models.";
  const std::string rejected = ". Request rejected by Ollama. Check the model and request size.";
  struct Case {
    unsigned status;
    std::string body;
    std::string text;
  } cases[] = {
      {500, R"({"error":"input EXCEEDS THE AVAILABLE CONTEXT SIZE"})", "Ollama returned HTTP 500 Internal Server Error" + context},
      {404, R"({"error":"exceed_context_size"})", "Ollama returned HTTP 404 Not Found" + context},
      {404, "", "Ollama returned HTTP 404 Not Found" + missing},
      {400, R"({"error":"model \"x\" NOT FOUND, try pulling it first"})", "Ollama returned HTTP 400 Bad Request" + missing},
      {400, R"({"error":"not found"})", "Ollama returned HTTP 400 Bad Request" + missing},  // quoted
      {400, R"({"error":"file not found"})", "Ollama returned HTTP 400 Bad Request" + rejected},
      {400, "", "Ollama returned HTTP 400 Bad Request" + rejected},
      {503, "busy", "Ollama returned HTTP 503 Service Unavailable" + rejected},
      {599, "", "Ollama returned HTTP 599 <unknown status code>" + rejected},
  };
  // Per the cases: context-size wording picks the context suffix whatever the status (500 or 404)
  // and in any letter case. A 404 with an empty body, or an error that names a missing model or is
  // exactly "not found", picks the missing suffix; "file not found" on 400 does not. Anything
  // else, including a body that is not JSON, gets the rejected suffix. An unknown code such as 599
  // shows "<unknown status code>" as its reason.
  for (const auto& c : cases) EXPECT_EQ(explain_http_error(c.status, c.body), c.text) << c.body;
}

TEST(StreamItems, OptionMerge) {
  struct Case {
    const char* body;
    std::optional<const char*> options;
    const char* merged;
  } cases[] = {
      {R"({"model":"m"})", R"({"temperature":0.5,"__format":"json","format":{"type":"object"}})",
       R"({"format":"json","model":"m","options":{"temperature":0.5}})"},
      {R"({"model":"m"})", R"({"format":{"type":"object"}})", R"({"format":{"type":"object"},"model":"m","options":{}})"},
      {R"({"model":"m"})", "{}", R"({"model":"m","options":{}})"},
      {R"({"model":"m"})", "[1]", R"({"model":"m"})"},
      {R"({"model":"m"})", R"("fast")", R"({"model":"m"})"},
      {R"({"model":"m"})", std::nullopt, R"({"model":"m"})"},
      {R"({"options":{"num_ctx":8192}})", R"({"num_ctx":2048,"seed":[1,{"a":null}]})",
       R"({"options":{"num_ctx":2048,"seed":[1,{"a":null}]}})"},
      {R"({"format":"old","options":{}})", R"({"__format":null})", R"({"format":null,"options":{}})"},
  };
  for (const auto& c : cases) {
    JsonValue body = json(c.body);
    std::optional<JsonValue> options;
    if (c.options) options = json(*c.options);
    // apply_request_options edits body in place. An object of options is merged key by key into
    // body.options, which is created empty if absent; existing keys are overwritten, so num_ctx
    // 8192 becomes 2048. A "__format" key moves to the top-level format and wins over an options
    // "format", which otherwise moves there itself. A null "__format" still replaces an existing
    // format. Options that are absent, an array or a string leave the body untouched, without even
    // an options key.
    apply_request_options(body, options);
    EXPECT_EQ(compact(body), c.merged) << c.body;
  }
}

TEST(StreamItems, LastUserMessage) {
  // The index counts every element, object or not. In the second array the number 5 occupies index
  // 1, so the last qualifying message sits at index 2, and the later "User" is skipped.
  EXPECT_EQ(last_user_message_index(json(R"([{"role":"user"},{"role":"assistant"}])").as_array()), 0u);
  EXPECT_EQ(last_user_message_index(json(R"([{"role":"user"},5,{"role":"user","x":1},{"role":"User"}])").as_array()),
            2u);
  // A match needs an object whose role is exactly the string "user". A capitalised role, an array
  // role, "user" under another key or a bare "user" string all fail, so the result is nullopt.
  EXPECT_EQ(last_user_message_index(json(R"([{"role":"User"},{"role":["user"]},{"x":"user"},"user"])").as_array()),
            std::nullopt);
  EXPECT_EQ(last_user_message_index(wire_types::JsonArray{}), std::nullopt);
}

// ---- request bodies -----------------------------------------------------------------------------

TEST(RequestBodies, ChatBodyKeysAndOrder) {
  ChatInput full;
  full.model = "qwen3:8b";
  // The last message has role "User", which the case-sensitive match skips, so the images go on
  // the "hi" message at index 1.
  full.messages = {{"system", "be brief"}, {"user", "hi"}, {"assistant", ""}, {"User", "x"}};
  full.keep_alive = JsonValue(-1);
  full.think = false;
  full.num_ctx = 8192;
  // The options carry num_ctx 2048 while the input sets 8192. The expected body keeps 2048, so
  // option keys are merged after the input's own num_ctx and win over it. Their "__format" becomes
  // the top-level format, and the nested format object is dropped.
  full.options = json(R"({"temperature":0.2,"num_ctx":2048,"__format":"json","format":{"type":"object"}})");
  full.images = std::vector<std::string>{"aW1n", "Zm9v"};
  // think false is still written, so an explicit false differs from an unset value; keep_alive -1
  // passes through as a number.
  EXPECT_EQ(compact(chat_body(full, true)),
            R"({"format":"json","keep_alive":-1,"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":"hi","images":["aW1n","Zm9v"],"role":"user"},{"content":"","role":"assistant"},)"
            R"({"content":"x","role":"User"}],"model":"qwen3:8b","options":{"num_ctx":2048,"temperature":0.2},)"
            R"("stream":true,"think":false})");
  // The input's own format replaces the one its options carry.
  full.format = JsonValue("xml");
  // Only format changes; the rest of the body matches the previous expectation.
  EXPECT_EQ(compact(chat_body(full, true)),
            R"({"format":"xml","keep_alive":-1,"messages":[{"content":"be brief","role":"system"},)"
            R"({"content":"hi","images":["aW1n","Zm9v"],"role":"user"},{"content":"","role":"assistant"},)"
            R"({"content":"x","role":"User"}],"model":"qwen3:8b","options":{"num_ctx":2048,"temperature":0.2},)"
            R"("stream":true,"think":false})");

  ChatInput bare;
  bare.model = "m";
  // With only a model set, unset optional fields add no keys, yet messages is still written as an
  // empty array; the second argument sets stream.
  EXPECT_EQ(compact(chat_body(bare, false)), R"({"messages":[],"model":"m","stream":false})");

  // Images need a message whose role is exactly "user"; an empty list sends none.
  ChatInput images;
  images.model = "m";
  images.messages = {{"User", "a"}, {"assistant", "b"}};
  images.images = std::vector<std::string>{"aW1n"};
  images.think = true;
  images.num_ctx = 4096;
  // No message has role exactly "user", so the images are dropped rather than attached elsewhere.
  // num_ctx alone still creates an options object holding just num_ctx.
  EXPECT_EQ(compact(chat_body(images, true)),
            R"({"messages":[{"content":"a","role":"User"},{"content":"b","role":"assistant"}],"model":"m",)"
            R"("options":{"num_ctx":4096},"stream":true,"think":true})");
  images.messages = {{"user", "a"}};
  images.images = std::vector<std::string>{};
  images.think.reset();
  images.num_ctx.reset();
  // An empty images vector adds no "images" key, and resetting think and num_ctx removes their
  // keys, including the options object.
  EXPECT_EQ(compact(chat_body(images, true)), R"({"messages":[{"content":"a","role":"user"}],"model":"m","stream":true})");
}

TEST(RequestBodies, GenerateAndWarmUpBodies) {
  GenerateInput g;
  g.model = "m";
  g.prompt = "Why?";
  // The minimal generate body has only model, prompt and stream.
  EXPECT_EQ(compact(generate_body(g, true)), R"({"model":"m","prompt":"Why?","stream":true})");
  g.num_ctx = 2048;
  g.keep_alive = JsonValue("30s");
  g.options = json(R"({"format":{"type":"object"},"num_ctx":4096})");
  // As with chat, the options' num_ctx 4096 overrides the input's 2048, and the nested format
  // object in options is lifted to the top level.
  EXPECT_EQ(compact(generate_body(g, false)),
            R"({"format":{"type":"object"},"keep_alive":"30s","model":"m","options":{"num_ctx":4096},)"
            R"("prompt":"Why?","stream":false})");
  g.format = JsonValue("json");
  // The input's own format replaces the one lifted from its options.
  EXPECT_EQ(compact(generate_body(g, false)),
            R"({"format":"json","keep_alive":"30s","model":"m","options":{"num_ctx":4096},)"
            R"("prompt":"Why?","stream":false})");
  g.options.reset();
  // With options gone, the input's num_ctx 2048 is the only source, so it appears in options.
  EXPECT_EQ(compact(generate_body(g, true)),
            R"({"format":"json","keep_alive":"30s","model":"m","options":{"num_ctx":2048},"prompt":"Why?","stream":true})");

  // In each case the warm-up body has an empty prompt and stream false; keep_alive is copied as
  // any JSON value, even an object.
  EXPECT_EQ(compact(warmup_generate_body("m", JsonValue(-1), std::nullopt, std::nullopt)),
            R"({"keep_alive":-1,"model":"m","prompt":"","stream":false})");
  // Options that are not an object, such as the string "x", add nothing; with no num_ctx given
  // either, no options key appears.
  EXPECT_EQ(compact(warmup_generate_body("m", JsonValue(0), std::nullopt, JsonValue("x"))),
            R"({"keep_alive":0,"model":"m","prompt":"","stream":false})");
  // num_ctx and the option keys are merged into one options object.
  EXPECT_EQ(compact(warmup_generate_body("m", json(R"({"weird":[1]})"), 8192, json(R"({"num_gpu":0})"))),
            R"({"keep_alive":{"weird":[1]},"model":"m","options":{"num_ctx":8192,"num_gpu":0},"prompt":"","stream":false})");

  // The boolean picks the body shape: false sends the text as "input", which the warm-up test at
  // the end sends to /api/embed; true sends it as "prompt", as sent to /api/embeddings. Without
  // options there is no options key, and the function takes no context size.
  EXPECT_EQ(compact(embed_warmup_body("e", JsonValue(0), std::nullopt, false)),
            R"({"input":"warmup","keep_alive":0,"model":"e"})");
  // A "__format" key in the options becomes a top-level format here too.
  EXPECT_EQ(compact(embed_warmup_body("e", JsonValue("5m"), json(R"({"__format":"json","num_thread":2})"), true)),
            R"({"format":"json","keep_alive":"5m","model":"e","options":{"num_thread":2},"prompt":"warmup"})");
}

TEST(ReplyRecords, ChatAndGenerateLines) {
  auto chat = [](std::string_view line) { return wire_types::decode_document<ChatStreamResponse>(line); };
  // Unknown fields such as "x" are ignored, and the message carries both content and thinking.
  EXPECT_EQ(chat(R"({"message":{"role":"assistant","content":"a","thinking":"t"},"done":false,"x":[1]})").value(),
            (ChatStreamResponse{ChatStreamMessage{"a", "t"}, false}));
  // A null message decodes as an absent one.
  EXPECT_EQ(chat(R"({"message":null,"done":true})").value(), (ChatStreamResponse{std::nullopt, true}));
  // A line holding only "error" decodes to the default record, so this decoding alone cannot tell
  // an error line from an empty one.
  EXPECT_EQ(chat(R"({"error":"x"})").value(), ChatStreamResponse{});
  // The array form is read by position, as message and then done, and trailing white space
  // including a carriage return is accepted.
  EXPECT_EQ(chat("[{\"content\":\"a\"},true] \r").value(), (ChatStreamResponse{ChatStreamMessage{"a", {}}, true}));
  struct Bad {
    const char* line;
    const char* message;
  } bad[] = {
      {R"({"message":{"content":null}})", "invalid type: null, expected a string at line 1 column 26"},
      {R"({"message":nul})", "expected ident at line 1 column 15"},
      {R"({"done":null})", "invalid type: null, expected a boolean at line 1 column 12"},
      {R"({"done":true,"done":true})", "duplicate field `done` at line 1 column 19"},
      {R"({"message":{"content":"a"}} x)", "trailing characters at line 1 column 29"},
      {R"([null,false,1])", "trailing characters at line 1 column 13"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("x")", "invalid type: string \"x\", expected struct ChatStreamResponse at line 1 column 3"},
  };
  // Each bad line must fail, and to_string() gives the message followed by line and column at the
  // offending spot. For example, the duplicate "done" is reported at column 19, and [null,false,1]
  // has one element too many, reported as trailing characters at column 13.
  for (const auto& b : bad) {
    auto r = chat(b.line);
    ASSERT_FALSE(r) << b.line;
    EXPECT_EQ(r.error().to_string(), b.message) << b.line;
  }

  // Unlike every chat field, response is required, so a line with only an error fails to decode.
  auto gen = [](std::string_view line) { return wire_types::decode_document<GenerateResponse>(line); };
  EXPECT_EQ(gen(R"({"model":"m","response":"","done":true,"context":[1,2]})").value().response, "");
  EXPECT_EQ(gen(R"(["x"])").value().response, "x");
  EXPECT_EQ(gen(R"({"error":"boom"})").error().to_string(), "missing field `response` at line 1 column 16");
  EXPECT_EQ(gen(R"({"response":5})").error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(gen(R"({"response":"a","response":"b"})").error().message, "duplicate field `response`");
  // The array form needs exactly one element; an empty array fails with an invalid length.
  EXPECT_EQ(gen("[]").error().message, "invalid length 0, expected struct GenerateResponse with 1 element");
}

// ---- reading a body piece by piece -------------------------------------------------------------

// Feeds the pieces and drains every line as the stream does; a failure ends the list with "!" and the
// failure.
std::vector<std::string> parse(StreamFormat format, const std::vector<std::string>& pieces) {
  // Mirrors how a stream drives the parser: feed a piece, take every complete line, stop at the
  // first feed failure or engine error, and call finish once the pieces run out.
  StreamParser parser(format);
  std::deque<StreamItem> items;
  std::vector<std::string> out;
  auto take = [&] {
    while (!items.empty()) {
      out.push_back(show(items.front()));
      items.pop_front();
    }
  };
  for (const auto& p : pieces) {
    // A feed failure ends the list at once. Lines already buffered are not drained, so a bad piece
    // hides even the good lines it carried.
    switch (parser.feed(p)) {
      case StreamParser::Fed::Ok: break;
      case StreamParser::Fed::InvalidUtf8: out.push_back("!" + parser.utf8_error()); return out;
      case StreamParser::Fed::LineTooLong: out.push_back("!too long"); return out;
    }
    while (!parser.ended_by_engine_error() && parser.next_line(items)) take();
    // Returning here skips finish, so nothing after an engine error becomes an item, not even an
    // unterminated last line.
    if (parser.ended_by_engine_error()) return out;
  }
  // finish reads a last line that has no line feed, and reports a body that stops inside a
  // character as InvalidUtf8.
  if (parser.finish(items) == StreamParser::Fed::InvalidUtf8) {
    out.push_back("!" + parser.utf8_error());
    return out;
  }
  take();
  return out;
}

// The bytes go raw inside the JSON string without escaping, so callers pass no quotes or
// backslashes. The prefix before them is 23 bytes long, which the error indexes below rely on.
std::string content_line(std::string_view bytes) { return "{\"message\":{\"content\":\"" + std::string(bytes) + "\"}}"; }

TEST(StreamParser, CharactersSplitBetweenPiecesAreCarriedOver) {
  const std::string cafe = content_line("caf\xC3\xA9") + "\n";
  // cut falls on the second byte of the two-byte character. The first piece therefore ends on a
  // lone lead byte, which feed must hold until the next piece completes it.
  const std::size_t cut = cafe.find('\xA9');
  EXPECT_EQ(parse(StreamFormat::Chat, {cafe.substr(0, cut), cafe.substr(cut)}),
            std::vector<std::string>{"T:caf\xC3\xA9"});
  // A four-byte character over three pieces, a three-byte one over two.
  const std::string emoji = content_line("\xF0\x9F\x98\x80 \xE2\x82\xAC") + "\n";
  const std::size_t e = emoji.find('\xF0');
  const std::size_t euro = emoji.find('\xE2');
  // The pieces are: everything up to the four-byte lead byte; its next two bytes; its last byte,
  // the space and the three-byte lead byte; then the rest. So the two characters span three pieces
  // and two pieces.
  EXPECT_EQ(parse(StreamFormat::Chat, {emoji.substr(0, e + 1), emoji.substr(e + 1, 2), emoji.substr(e + 3, euro - e - 2),
                                       emoji.substr(euro + 1)}),
            std::vector<std::string>{"T:\xF0\x9F\x98\x80 \xE2\x82\xAC"});
  // The same carry-over applies to the generate format.
  EXPECT_EQ(parse(StreamFormat::Generate, {"{\"response\":\"\xC3", "\xA9\"}"}), std::vector<std::string>{"T:\xC3\xA9"});
}

TEST(StreamParser, BytesThatCanNeverBeValidEndTheStream) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> items;
  } cases[] = {
      {{content_line("a") + "\n", content_line("\xFF") + "\n"},
       {"T:a", "!invalid utf-8 sequence of 1 bytes from index 23"}},
      // The lines of a piece that fails are not read, even those before the bad byte.
      {{content_line("a") + "\n" + content_line("\xC0\xAF") + "\n"}, {"!invalid utf-8 sequence of 1 bytes from index 51"}},
      {{"\xE0", "\x80\x80\n"}, {"!invalid utf-8 sequence of 1 bytes from index 0"}},  // overlong, split
      {{"\xED\xA0", "\x80\n"}, {"!invalid utf-8 sequence of 1 bytes from index 0"}},  // surrogate
      {{"\xF4\x90"}, {"!invalid utf-8 sequence of 1 bytes from index 0"}},            // above U+10FFFF
      {{"\xC3\x41"}, {"!invalid utf-8 sequence of 1 bytes from index 0"}},
      {{"\xE2\x82\x41"}, {"!invalid utf-8 sequence of 2 bytes from index 0"}},
      // The body ends inside a character.
      {{content_line("a") + "\n" + "{\"message\":{\"content\":\"\xE2\x82"},
       {"T:a", "!incomplete utf-8 byte sequence from index 23"}},
  };
  // Indexes count from the first byte the parser still holds. In the first case the 28-byte first
  // line is drained before the second piece, so the bad byte sits at 23. The second case fails
  // inside feed before any line is taken, so it sits at 28 + 23 = 51. In the last case the first
  // line is drained before finish, so the unfinished character is again at 23. A lone lead byte is
  // accepted until later bytes prove it invalid, hence index 0 in the split cases.
  for (const auto& c : cases) EXPECT_EQ(parse(StreamFormat::Chat, c.pieces), c.items) << c.pieces[0];
}

TEST(StreamParser, LinesAndTheirReading) {
  const std::string a = content_line("a"), b = content_line("b");
  struct Case {
    StreamFormat format;
    std::vector<std::string> pieces;
    std::vector<std::string> items;
  } cases[] = {
      {StreamFormat::Chat, {a + "\n" + b + "\n" + a + "\n"}, {"T:a", "T:b", "T:a"}},
      {StreamFormat::Chat, {a.substr(0, 5), a.substr(5) + "\n"}, {"T:a"}},
      {StreamFormat::Chat, {a + "\r\n\r\n\n", b + "\r\n"}, {"T:a", "T:b"}},
      {StreamFormat::Chat, {"{\"message\":\n", "nonsense\n", "{\"message\":{\"content\":null}}\n", b + " x\n"}, {}},
      {StreamFormat::Chat, {R"({"message":{"content":"a"},"done":true})" "\n" + b}, {"T:a", "T:b"}},
      {StreamFormat::Chat, {content_line("") + "\n" + R"({"message":{"content":"","thinking":""}})" "\n"}, {}},
      {StreamFormat::Chat, {R"({"message":{"content":"y","thinking":"x"}})" "\n"}, {"K:x", "T:y"}},
      // In-band engine errors end the stream with the engine's text; a line with a message is not one.
      {StreamFormat::Chat, {a + "\n" + error_line("runner crashed") + "\n" + b + "\n"}, {"T:a", "E:runner crashed"}},
      {StreamFormat::Chat, {R"({"error":"x","message":{"content":"m"}})" "\n"}, {"T:m"}},
      {StreamFormat::Chat, {R"({"error":5})" "\n" R"(["error"])" "\n" R"({"error":null,"message":null})" "\n"}, {}},
      {StreamFormat::Chat, {a + "\n" + error_line("last")}, {"T:a", "E:last"}},
      {StreamFormat::Generate,
       {generate_line("Hel") + "\n" + R"({"done":true})" "\n" R"({"response":5})" "\n" + generate_line("", true)},
       {"T:Hel", "T:"}},
      {StreamFormat::Generate, {generate_line("a") + "\n" + error_line("boom") + "\n" + generate_line("b")}, {"T:a", "E:boom"}},
      {StreamFormat::Generate, {R"({"error":"x","response":"r"})" "\n"}, {"T:r"}},
  };
  // Per the cases: carriage returns and empty lines are dropped, unreadable lines give no item,
  // and "done":true does not stop reading. An error given as a number, a null or an array element
  // is not an engine error. In the generate format an empty response still yields an empty text
  // item, unlike empty chat content.
  for (const auto& c : cases) EXPECT_EQ(parse(c.format, c.pieces), c.items) << c.pieces[0];
}

TEST(StreamParser, PiecesFedBeforeTheLinesAreTakenAreAllRead) {
  StreamParser parser(StreamFormat::Generate);
  std::deque<StreamItem> items;
  // The first feed holds one full line and the first 4 bytes of the next; only the full line can
  // be taken, so the second next_line returns false.
  ASSERT_EQ(parser.feed(generate_line("a") + "\n" + generate_line("b").substr(0, 4)), StreamParser::Fed::Ok);
  ASSERT_TRUE(parser.next_line(items));
  ASSERT_FALSE(parser.next_line(items));
  // Two feeds in a row before any reading: the buffer keeps both, which completes "b" and adds
  // "c", and the loop then takes both lines.
  ASSERT_EQ(parser.feed(generate_line("b").substr(4) + "\n"), StreamParser::Fed::Ok);
  ASSERT_EQ(parser.feed(generate_line("c") + "\n"), StreamParser::Fed::Ok);
  while (parser.next_line(items)) {
  }
  // finish finds nothing left, so all three items come from complete lines.
  EXPECT_EQ(parser.finish(items), StreamParser::Fed::Ok);
  EXPECT_EQ(items, (std::deque<StreamItem>{text_item("a"), text_item("b"), text_item("c")}));
}

TEST(StreamParser, ALineWithoutEndIsCappedInLength) {
  StreamParser parser(StreamFormat::Generate);
  const std::string mib(1u << 20, 'x');
  StreamParser::Fed fed = StreamParser::Fed::Ok;
  std::size_t fed_bytes = 0;
  // Feeds 1 MiB pieces with no line feed. The loop also stops once the total passes kMaxLine, so
  // the two checks say the failure comes neither before the line exceeds kMaxLine nor later than
  // the first feed that makes it do so. A parser that never failed would leave fed at Ok.
  while (fed == StreamParser::Fed::Ok && fed_bytes <= StreamParser::kMaxLine) {
    fed = parser.feed(mib);
    fed_bytes += mib.size();
  }
  EXPECT_EQ(fed, StreamParser::Fed::LineTooLong);
  EXPECT_GT(fed_bytes, StreamParser::kMaxLine);
}

// ---- the streams against the stand-in -----------------------------------------------------------

class EngineCalls : public ::testing::Test {
 protected:
  // Clears both URL variables through env, then points the engine URL at this test's engine, so
  // the caller's environment plays no part.
  EngineCalls() {
    env.unset("OLLAMA_URL");
    env.unset("EMBED_OLLAMA_URL");
    endpoints.set_ollama_url(engine.base_url(), EndpointSource::configured());
  }

  // The smallest chat input, one user message; its request body is checked in ChatOnce.
  static ChatInput chat_input() {
    ChatInput in;
    in.model = "m";
    in.messages = {{"user", "hi"}};
    return in;
  }
  static GenerateInput generate_input() {
    GenerateInput in;
    in.model = "m";
    in.prompt = "p";
    return in;
  }

  // Every item of the stream, shown.
  static std::vector<std::string> drain(ItemStream stream) {
    // run_async runs the coroutine to completion and returns its result; next() yields an empty
    // optional once the stream is over.
    return run_async([&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      while (auto item = co_await stream.next()) out.push_back(show(*item));
      // After the end, the stream only reports its end.
      EXPECT_FALSE(co_await stream.next());
      // ended() is true once the end has been reported.
      EXPECT_TRUE(stream.ended());
      co_return out;
    }());
  }
  std::vector<std::string> chat_items(Reply reply, ChatInput in = chat_input()) {
    // once registers a reply for a single request to the path, so each call needs a reply of its
    // own.
    engine.once("/api/chat", std::move(reply));
    return drain(chat_stream(endpoints, std::move(in)));
  }
  std::vector<std::string> generate_items(Reply reply) {
    engine.once("/api/generate", std::move(reply));
    return drain(generate_stream(endpoints, generate_input()));
  }

  test_support::TempHome home;
  test_support::ScopedEnv env;
  EngineStandin engine;
  ollama::client::Endpoints endpoints;
};

// The reply writes its pieces and then ends the connection as end says: Cut ends the body early,
// and Stall sends nothing more, which the time-out test shows leads to a read time-out.
Reply ending(std::vector<BodyWrite> writes, ReplyEnd end) {
  Reply r = Reply::stream(std::move(writes));
  r.end = end;
  return r;
}

// In a stream, failures in these cases arrive as one last Error item after any text already read,
// never as a failed call. The invalid UTF-8 cases give a fixed text, without the parser's byte
// index.
TEST_F(EngineCalls, ChatStreamItemSequences) {
  const std::string cafe = content_line("caf\xC3\xA9") + "\n";
  const std::size_t cut = cafe.find('\xA9');
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> items;
  } cases[] = {
      {"three lines in one write", Reply::stream({{0ms, chat_line("a") + "\n" + chat_line("b") + "\n" + chat_line("c") + "\n"}}),
       {"T:a", "T:b", "T:c"}},
      {"a line split across writes",
       Reply::stream({{0ms, chat_line("Hello").substr(0, 30)}, {30ms, chat_line("Hello").substr(30) + "\n"}}), {"T:Hello"}},
      {"CRLF and empty lines", Reply::stream({{0ms, chat_line("a") + "\r\n\r\n\n" + chat_line("b") + "\r\n"}}),
       {"T:a", "T:b"}},
      {"malformed lines", Reply::ndjson({"{\"message\":", "not json", chat_line("x"), R"({"message":{"content":null}})"}),
       {"T:x"}},
      {"done then more", Reply::ndjson({chat_line("a", std::nullopt, true), chat_line("b")}), {"T:a", "T:b"}},
      {"last line without LF", Reply::stream({{0ms, chat_line("a") + "\n" + chat_line("b")}}), {"T:a", "T:b"}},
      {"thinking, then answer, then the engine's closing line",
       Reply::ndjson({chat_line("y", "x"), chat_line("", ""), chat_line("z"), chat_line("", std::nullopt, true)}),
       {"K:x", "T:y", "T:z"}},
      {"in-band error line", Reply::ndjson({chat_line("a"), error_line("model runner has unexpectedly stopped"), chat_line("b")}),
       {"T:a", "E:model runner has unexpectedly stopped"}},
      {"a character split across writes", Reply::stream({{0ms, cafe.substr(0, cut)}, {30ms, cafe.substr(cut)}}),
       {"T:caf\xC3\xA9"}},
      {"invalid UTF-8", Reply::stream({{0ms, content_line("a\xFF") + "\n"}}), {"E:stream interrupted: invalid UTF-8"}},
      {"the body ends inside a character", Reply::stream({{0ms, chat_line("a") + "\n{\"message\":{\"content\":\"\xC3"}}),
       {"T:a", "E:stream interrupted: invalid UTF-8"}},
      {"cut connection", ending({{0ms, chat_line("a") + "\n"}}, ReplyEnd::Cut),
       {"T:a", "E:stream interrupted: error reading response body: *"}},
      {"404 for a missing model", Reply::json(404, R"({"error":"model \"m\" not found, try pulling it first"})"),
       {"E:Ollama returned HTTP 404 Not Found. The model may not be installed. Check available models."}},
      {"400 for a context overflow",
       Reply::json(400, R"({"error":"the input length exceeds the available context size"})"),
       {"E:Ollama returned HTTP 400 Bad Request. The message or image is too large for the model context window. Try "
        "a smaller image, less chat history, or a larger context."}},
      {"500 in another character set", [] {
         // A body that is not UTF-8, with a declared Latin-1 character set, still yields only the
         // status and the generic rejected suffix.
         Reply r = Reply::text(500, "mod\xE8le absent");
         r.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
         return r;
       }(),
       {"E:Ollama returned HTTP 500 Internal Server Error. Request rejected by Ollama. Check the model and request size."}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SCOPED_TRACE labels any failure with the case name; each reply is moved out, so the cases
    // array serves one pass only.
    expect_items(chat_items(std::move(c.reply)), c.items);
  }
}

TEST_F(EngineCalls, GenerateStreamItemSequences) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> items;
  } cases[] = {
      {"pieces and the closing line",
       Reply::ndjson({generate_line("Hel"), generate_line("lo"), generate_line("", true)}), {"T:Hel", "T:lo", "T:"}},
      {"a response split across writes, last line without LF",
       Reply::stream({{0ms, R"({"response":"a)"}, {30ms, "b\"}\n" + generate_line("c")}}), {"T:ab", "T:c"}},
      {"lines without a response", Reply::ndjson({R"({"done":true})", R"({"response":null})", "", generate_line("x")}),
       {"T:x"}},
      {"in-band error line", Reply::ndjson({generate_line("a"), error_line("boom"), generate_line("b")}), {"T:a", "E:boom"}},
      {"invalid UTF-8", Reply::stream({{0ms, "{\"response\":\"\x80\"}\n"}}), {"E:stream interrupted: invalid UTF-8"}},
      {"cut", ending({{0ms, generate_line("a") + "\n"}}, ReplyEnd::Cut), {"T:a", "E:stream interrupted: *"}},
      {"500", Reply::json(500, R"({"error":"model 'm' not found"})"),
       {"E:Ollama returned HTTP 500 Internal Server Error. The model may not be installed. Check available models."}},
  };
  // A generate stream keeps the empty text item of its closing line, and an in-band error line
  // ends it before the text that follows.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_items(generate_items(std::move(c.reply)), c.items);
  }
}

TEST_F(EngineCalls, LogEventsOfTheStreams) {
  // The capture collects log events while it lives. The filter raises this stream target to debug
  // so the per-message lines appear, and the default info filter is restored before the events are
  // read.
  logging::Capture capture;
  logging::apply(logging::Filter::parse("extension_backend::ollama::stream=debug").value(), false);
  ChatInput in = chat_input();
  // The role holds a line feed, to check that logged roles are escaped.
  in.messages = {{"system", "be brief"}, {"us\ner", "hi"}};
  in.think = true;
  // An empty message writes no first-token event; the last line has no line feed.
  auto items = chat_items(
      Reply::stream({{0ms, chat_line("", "") + "\n" + chat_line("y", "x") + "\n" + chat_line("z") + "\n" + chat_line("w")}}),
      in);
  // The last line has no line feed, yet it still yields "T:w".
  expect_items(items, {"K:x", "T:y", "T:z", "T:w"});
  // An in-band error line is logged with its text escaped.
  expect_items(chat_items(Reply::ndjson({error_line("boom\nforged")})), {"E:boom\nforged"});
  // The generate stream's closing line yields an empty text item.
  expect_items(generate_items(Reply::ndjson({generate_line("a"), generate_line("", true)})), {"T:a", "T:"});
  logging::apply(logging::Filter::info_default(), true);

  std::vector<std::string> lines;
  for (const auto& e : capture.events()) {
    if (e.target == "extension_backend::ollama::stream") lines.push_back(std::string(logging::level_name(e.level)) + " " + e.message);
  }
  // The POST line shows the base URL with the path, the model and the message count, then think.
  const std::string post = "INFO [chat_stream] POST " + engine.base_url() + "/api/chat model=m messages=";
  // Exactly these eight events come from the target. The errored chat call logs its request and
  // the warning but neither a first-token nor a done event, and think prints false when unset. The
  // generate call adds none. The len values are content lengths in bytes, 8 for "be brief".
  expect_items(lines, {post + "2 think=true*", "DEBUG [chat_stream]   msg[0] role=system len=8",
                       "DEBUG [chat_stream]   msg[1] role=us\\ner len=2", "INFO [chat_stream] first token after *",
                       "INFO [chat_stream] stream done after *", post + "1 think=false*",
                       "DEBUG [chat_stream]   msg[0] role=user len=2",
                       "WARN [chat_stream] Ollama error mid-stream: boom\\nforged"});
  // Only one captured event mentions the first token; the empty first message of the first call
  // did not trigger one.
  EXPECT_EQ(capture.count("first token after "), 1u);
}

TEST_F(EngineCalls, StreamsStartAtTheFirstRequestForAnItemAndSendTheExactBody) {
  // The base ends in a slash and a space; the request target below shows both are trimmed before
  // the path is added.
  endpoints.set_ollama_url(engine.base_url() + "/ ", EndpointSource::configured());
  ChatInput in;
  in.model = "llava:7b";
  in.messages = {{"system", "s"}, {"user", "look"}};
  in.keep_alive = JsonValue(-1);
  in.think = true;
  in.num_ctx = 8192;
  in.options = json(R"({"num_gpu":0})");
  in.format = JsonValue("json");
  in.images = std::vector<std::string>{"aW1n"};
  ItemStream stream = chat_stream(endpoints, in);
  GenerateInput g = generate_input();
  g.keep_alive = JsonValue("30s");
  ItemStream gen = generate_stream(endpoints, g);
  // Creating either stream sends nothing, so requests() is still empty.
  EXPECT_TRUE(engine.requests().empty()) << "creating a stream sends nothing";

  // Each request goes out on the first next(); no reply is registered here, so the check asks only
  // for at least one item per stream.
  EXPECT_FALSE(drain(std::move(stream)).empty());
  EXPECT_FALSE(drain(std::move(gen)).empty());
  auto reqs = engine.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/chat") << "the base's trailing blank and slash are not doubled";
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  // The images attach to the only "user" message, and num_ctx 8192 joins the num_gpu option in
  // options.
  EXPECT_EQ(reqs[0].body,
            R"({"format":"json","keep_alive":-1,"messages":[{"content":"s","role":"system"},)"
            R"({"content":"look","images":["aW1n"],"role":"user"}],"model":"llava:7b",)"
            R"("options":{"num_ctx":8192,"num_gpu":0},"stream":true,"think":true})");
  EXPECT_EQ(reqs[1].target, "/api/generate");
  EXPECT_EQ(reqs[1].body, R"({"keep_alive":"30s","model":"m","prompt":"p","stream":true})");
}

TEST_F(EngineCalls, UnreachableEngine) {
  // closed_port gives a port with nothing listening, so the connection attempt fails.
  const std::string base = "http://127.0.0.1:" + std::to_string(test_support::closed_port());
  endpoints.set_ollama_url(base, EndpointSource::configured());
  auto items = drain(chat_stream(endpoints, chat_input()));
  ASSERT_EQ(items.size(), 1u);
  // The text begins with the reachability hint, then wraps the transport error, which names the
  // full URL including the path, in parentheses; the next check confirms the closing one.
  EXPECT_EQ(items[0].rfind("E:Ollama is unreachable. Is it running? (error sending request for url (" + base +
                               "/api/chat): ",
                           0),
            0u)
      << items[0];
  EXPECT_EQ(items[0].back(), ')');
  expect_items(drain(generate_stream(endpoints, generate_input())), {"E:Ollama is unreachable. Is it running? (*"});
}

TEST_F(EngineCalls, TimeOutsBeforeTheHeadAndMidBody) {
  Reply silent = Reply::ndjson({chat_line("never")});
  // A head delay of 10 s exceeds the 2-second limit set at the top, so the request fails before
  // any header arrives and is reported as unreachable with a time-out.
  silent.head_delay = 10s;
  auto unreachable = chat_items(silent);
  expect_items(unreachable, {"E:Ollama is unreachable. Is it running? (*"});
  EXPECT_NE(unreachable[0].find("timed out"), std::string::npos) << unreachable[0];

  Reply stalled = ending({{0ms, chat_line("a") + "\n"}}, ReplyEnd::Stall);
  // Here the head and the first line arrive, then the body stalls; the time-out surfaces as a body
  // read error after the text item.
  auto items = chat_items(stalled);
  expect_items(items, {"T:a", "E:stream interrupted: error reading response body: *"});
  EXPECT_NE(items[1].find("timed out"), std::string::npos) << items[1];
  // Both timed-out requests must end with the client closing its connection.
  EXPECT_TRUE(engine.wait_for_client_closes(2));
}

TEST_F(EngineCalls, DroppingAStreamAbandonsTheEngineRequest) {
  // on, unlike once, answers every request to the path, so both streams below get the same stalled
  // reply.
  engine.on("/api/chat", ending({{0ms, chat_line("a") + "\n" + chat_line("b") + "\n"}}, ReplyEnd::Stall));
  // Dropped with an item still waiting.
  {
    ItemStream stream = chat_stream(endpoints, chat_input());
    // Only the first of the two ready items is taken. Leaving the scope drops the stream with "b"
    // unread, and the engine must then see the client close.
    auto first = run_async(stream.next());
    ASSERT_TRUE(first);
    EXPECT_EQ(show(*first), "T:a");
  }
  EXPECT_TRUE(engine.wait_for_client_closes(1));
  // Cancelled while waiting for the stalled body.
  ItemStream stream = chat_stream(endpoints, chat_input());
  // The second lambda waits until the engine has seen the second request, the one this stream
  // makes. The checks then require the run to end aborted, the stream ended, its connection closed
  // and any later next() empty.
  auto outcome = test_support::run_cancelled(
      [&]() -> asio::awaitable<int> {
        int n = 0;
        while (co_await stream.next()) ++n;
        co_return n;
      }(),
      [&] { engine.wait_for_requests(2); });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_TRUE(stream.ended());
  EXPECT_TRUE(engine.wait_for_client_closes(2));
  EXPECT_FALSE(run_async(stream.next()));
}

// ---- whole-reply calls ----------------------------------------------------------------------------

TEST_F(EngineCalls, ChatOnce) {
  // chat_once reads one JSON object from the whole body and returns the message content; a failure
  // is shown as "!" and its error text.
  struct Case {
    const char* name;
    Reply reply;
    std::string answer;  // "!" + the error text for a failure ("*" at the end: prefix)
  } cases[] = {
      {"content, thinking dropped",
       Reply::json(200, R"({"model":"m","message":{"role":"assistant","content":"Hi","thinking":"t"},"done":true})"), "Hi"},
      {"no message", Reply::json(200, R"({"model":"m","done":true})"), ""},
      {"white space after the object", Reply::json(200, "{\"message\":{\"content\":\"a\"}}\r\n  "), "a"},
      {"anything else after the object", Reply::json(200, R"({"message":{"content":"a"}}{})"),
       "!trailing characters at line 1 column 28"},
      {"an unreadable reply", Reply::json(200, R"({"message":{"content":null}})"),
       "!invalid type: null, expected a string at line 1 column 26"},
      {"an error reply", Reply::json(200, R"({"error":"out of memory"})"), "!out of memory"},
      {"404", Reply::json(404, R"({"error":"model \"m\" not found"})"), "!Ollama returned HTTP 404 Not Found"},
      {"cut body", ending({{0ms, R"({"message":)"}}, ReplyEnd::Cut), "!error reading response body: *"},
  };
  // Unlike the streams, a bad status gives the bare status text without a suffix. An "error" field
  // becomes the failure text even under status 200, and thinking is dropped.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.once("/api/chat", std::move(c.reply));
    auto r = run_async(chat_once(endpoints, chat_input()));
    // A leading "!" marks the failure text, so one string covers both outcomes.
    std::string got = r ? *r : "!" + r.error().text();
    expect_items({got}, {c.answer});
  }
  auto reqs = engine.requests_to("/api/chat");
  ASSERT_FALSE(reqs.empty());
  // The first recorded chat request has the stream body's shape, but with stream false.
  EXPECT_EQ(reqs[0].body, R"({"messages":[{"content":"hi","role":"user"}],"model":"m","stream":false})");
}

TEST_F(EngineCalls, GenerateOnce) {
  // generate_once reads the body line by line and joins the responses: "Hel" and "lo" give
  // "Hello", the cut-off line between them is skipped, and a body with no readable line gives an
  // empty answer.
  struct Case {
    const char* name;
    Reply reply;
    std::string answer;
  } cases[] = {
      {"lines, a broken one skipped",
       Reply::json(200, R"({"response":"Hel"})" "\r\n" R"({"respo)" "\n" R"({"response":"lo","done":true})"), "Hello"},
      {"no readable line", Reply::json(200, "\n\n{}\n"), ""},
      {"one object", Reply::json(200, R"({"model":"m","response":"all","done":true})"), "all"},
      {"an error line", Reply::json(200, R"({"response":"a"})" "\n" R"({"error":"boom"})" "\n"), "!boom"},
      {"not UTF-8", Reply::json(200, "{\"response\":\"\xC3\"}"), "!error decoding response body: invalid UTF-8"},
      {"500", Reply::json(500, "{}"), "!Ollama returned HTTP 500 Internal Server Error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.once("/api/generate", std::move(c.reply));
    auto r = run_async(generate_once(endpoints, generate_input()));
    // An error line fails the call even after text was read; a body that is not UTF-8 fails as a
    // decoding error, and a bad status again gives the bare status text.
    std::string got = r ? *r : "!" + r.error().text();
    EXPECT_EQ(got, c.answer);
  }
  EXPECT_EQ(engine.requests_to("/api/generate")[0].body, R"({"model":"m","prompt":"p","stream":false})");

  endpoints.set_ollama_url("http://127.0.0.1:" + std::to_string(test_support::closed_port()),
                                 EndpointSource::configured());
  auto r = run_async(generate_once(endpoints, generate_input()));
  ASSERT_FALSE(r);
  // With nothing listening, the failure kind is Transport, and the text starts with the transport
  // error itself, without the reachability hint that the streams add.
  EXPECT_EQ(r.error().kind, CallError::Kind::Transport);
  EXPECT_EQ(r.error().text().rfind("error sending request for url (", 0), 0u) << r.error().text();
}

// ---- warm-up ----------------------------------------------------------------------------------------

// The warm-up target of a role, as the warm-up route chooses it.
WarmupTarget target_of(resource_plan::WorkloadRole role) {
  // Embedding roles warm through the embedding paths; every other role warms through
  // /api/generate.
  return resource_plan::is_embedding_role(role) ? WarmupTarget::Embedding : WarmupTarget::Generate;
}

TEST_F(EngineCalls, WarmUpThroughGenerate) {
  using resource_plan::WorkloadRole;
  // Success becomes "ok" and a failure its error text, so each check is a single string
  // comparison.
  auto warm = [&](WorkloadRole role, std::optional<std::uint32_t> ctx, std::optional<JsonValue> options) {
    auto r = run_async(warm_model(endpoints, target_of(role), "qwen3:8b", JsonValue(-1), ctx, std::move(options)));
    return r ? std::string("ok") : r.error().text();
  };
  EXPECT_EQ(warm(WorkloadRole::Chat, 8192, json(R"({"num_gpu":0})")), "ok");
  // Warmup and Ghost are not embedding roles, so all three calls go to /api/generate; only the
  // third has a failing reply registered.
  EXPECT_EQ(warm(WorkloadRole::Warmup, std::nullopt, std::nullopt), "ok");
  engine.once("/api/generate", Reply::json(500, "{}"));
  EXPECT_EQ(warm(WorkloadRole::Ghost, std::nullopt, std::nullopt), "Ollama returned HTTP 500 Internal Server Error");
  auto reqs = engine.requests_to("/api/generate");
  // The first two bodies show the context size merged with the options, or neither present; the
  // third request is the failing one.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, R"({"keep_alive":-1,"model":"qwen3:8b","options":{"num_ctx":8192,"num_gpu":0},"prompt":"","stream":false})");
  EXPECT_EQ(reqs[1].body, R"({"keep_alive":-1,"model":"qwen3:8b","prompt":"","stream":false})");
  // No warm-up went to the embedding path.
  EXPECT_TRUE(engine.requests_to("/api/embed").empty());
}

TEST_F(EngineCalls, WarmUpOfEmbeddingModels) {
  using resource_plan::WorkloadRole;
  // A second engine, used once the embedding endpoint is set to it.
  EngineStandin embedder;
  auto warm = [&](WorkloadRole role) {
    // Each call passes a context of 8192 and one option; the context never appears in the
    // embedding bodies checked below.
    auto r = run_async(warm_model(endpoints, target_of(role), "nomic-embed-text", JsonValue(0), 8192, json(R"({"num_thread":2})")));
    return r ? std::string("ok") : r.error().text();
  };
  // Following the engine endpoint; INDEX is an embedding role like EMBED; the context size is not sent.
  EXPECT_EQ(warm(WorkloadRole::Index), "ok");
  ASSERT_EQ(engine.requests_to("/api/embed").size(), 1u);
  EXPECT_EQ(engine.requests_to("/api/embed")[0].body,
            R"({"input":"warmup","keep_alive":0,"model":"nomic-embed-text","options":{"num_thread":2}})");
  EXPECT_TRUE(engine.requests_to("/api/embeddings").empty());

  // With its own endpoint; a refusal of /api/embed tries /api/embeddings once.
  endpoints.set_embed_ollama_url(embedder.base_url() + "/", EndpointSource::configured());
  // A plain-text 404 on /api/embed makes the warm-up retry on /api/embeddings, and the retry
  // succeeds.
  embedder.once("/api/embed", Reply::json(404, "404 page not found"));
  EXPECT_EQ(warm(WorkloadRole::Embed), "ok");
  embedder.once("/api/embed", Reply::json(404, "{}"));
  embedder.once("/api/embeddings", Reply::json(404, "{}"));
  // When both paths refuse, the error is the 404 status text with "(embed warmup)" appended.
  EXPECT_EQ(warm(WorkloadRole::Embed), "Ollama returned HTTP 404 Not Found (embed warmup)");
  // One retry per Embed warm-up, each sending the text as "prompt" instead of "input", keeping the
  // options and leaving out the context size.
  ASSERT_EQ(embedder.requests_to("/api/embeddings").size(), 2u);
  EXPECT_EQ(embedder.requests_to("/api/embeddings")[0].body,
            R"({"keep_alive":0,"model":"nomic-embed-text","options":{"num_thread":2},"prompt":"warmup"})");
  // Once set, the embedding URL replaces the engine URL for these warm-ups.
  EXPECT_EQ(engine.requests_to("/api/embed").size(), 1u) << "the engine endpoint saw no more embedding warm-ups";
  EXPECT_TRUE(engine.requests_to("/api/generate").empty());

  // An unreachable embedding endpoint fails after the first request.
  endpoints.set_embed_ollama_url("http://127.0.0.1:" + std::to_string(test_support::closed_port()),
                                       EndpointSource::configured());
  // The transport failure is returned with its own text, and the previous embedding engine
  // receives nothing more.
  EXPECT_EQ(warm(WorkloadRole::Embed).rfind("error sending request for url (", 0), 0u);
  EXPECT_EQ(embedder.requests_to("/api/embeddings").size(), 2u);
}

}  // namespace
