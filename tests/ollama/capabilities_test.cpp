// The installed-model inventory: the readers of /api/tags and /api/show, capability inference, the
// JSON form of an installed model, and the listings against the engine stand-in (overlapped show
// calls, the tags order, failures as a whole).

#include "ollama/capabilities.hpp"

#include <gtest/gtest.h>

#include "model_catalog/model_catalog.hpp"
#include "ollama/client.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;
using namespace ollama::capabilities;
using ollama::client::EndpointSource;
using test_support::EngineStandin;
using test_support::json_quote;
using test_support::Reply;
using test_support::run_async;
using wire_types::JsonObject;
using wire_types::JsonValue;

// ---- readers ---------------------------------------------------------------------------------------

template <class T>
std::string outcome(std::string_view body) {
  // Checks the installed-model inventory: decoding /api/tags and /api/show bodies with their exact
  // error texts, the JSON form of an installed model, capability inference, and the three listings
  // run against a local engine. Inference combines the reply's capability words, name and family
  // rules, catalog corrections for tools and vision, and the context length found in model_info.
  // The listings issue one tags request, then a show call per entry, kept in tags order. A failed
  // show falls back to the name rules, while a failed tags reply fails the listing as a whole.
  // outcome reduces a decode to "ok" or to its error message so that a table can compare them.
  auto r = wire_types::decode_document<T>(body);
  return r ? "ok" : r.error().message;
}

// Tags entries decode from objects or from four-element arrays (name, size, digest, details). A
// missing size becomes 0, and a null digest or null details become absent. Unknown keys such as
// "model" and "format" are ignored.
TEST(InventoryReplies, ModelEntriesAndShowReplies) {
  auto tags = wire_types::decode_document<TagsResponse>(
      R"({"models":[{"name":"a","model":"a","size":7,"digest":"d","details":{"family":"llama","format":"gguf"}},)"
      R"({"name":"b","digest":null,"details":null},["c",1,"",{"parameter_size":"1B"}]]})");
  ASSERT_TRUE(tags) << tags.error().to_string();
  ASSERT_EQ(tags->models.size(), 3u);
  // ModelDetails holds parameter_size first and family third, as the two expected values show.
  EXPECT_EQ(tags->models[0], (ModelInfo{"a", 7, "d", wire_types::ModelDetails{"", "", "llama"}}));
  EXPECT_EQ(tags->models[1], (ModelInfo{"b", 0, std::nullopt, std::nullopt}));
  EXPECT_EQ(tags->models[2], (ModelInfo{"c", 1, "", wire_types::ModelDetails{"1B", "", ""}}));

  struct Case {
    const char* body;
    const char* result;
  } cases[] = {
      {R"({"models":[]})", "ok"},
      {R"({})", "missing field `models`"},
      {R"({"models":[{"size":1}]})", "missing field `name`"},
      {R"({"models":[{"name":null}]})", "invalid type: null, expected a string"},
      {R"({"models":[{"name":"a","size":-1}]})", "invalid value: integer `-1`, expected u64"},
      {R"({"models":[{"name":"a","size":1.5}]})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"models":[{"name":"a","size":null}]})", "invalid type: null, expected u64"},
      {R"({"models":[{"name":"a","details":{"family":null}}]})", "invalid type: null, expected a string"},
      {R"({"models":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
      {R"({"models":["x"]})", "invalid type: string \"x\", expected struct ModelInfo"},
      {R"({"models":[[]]})", "invalid length 0, expected struct ModelInfo with 4 elements"},
      {R"([[]])", "ok"},
  };
  // The last case shows that a whole TagsResponse also decodes from an array: [[]] is a models
  // list that is empty.
  for (const auto& c : cases) EXPECT_EQ(outcome<TagsResponse>(c.body), c.result) << c.body;

  auto show = wire_types::decode_document<ShowResponse>(
      R"({"license":"x","capabilities":["completion","tools"],"model_info":{"b.context_length":2,"a":null}})");
  ASSERT_TRUE(show);
  EXPECT_EQ(show->capabilities, (std::vector<std::string>{"completion", "tools"}));
  EXPECT_EQ(show->model_info.size(), 2u);
  // An empty object decodes to a default ShowResponse.
  EXPECT_EQ(wire_types::decode_document<ShowResponse>("{}").value(), ShowResponse{});
  // The Case type from above is reused for the show error table.
  struct Case show_cases[] = {
      {R"({"model_info":null})", "invalid type: null, expected a map"},
      {R"({"model_info":[1]})", "invalid type: sequence, expected a map"},
      {R"({"capabilities":"tools"})", "invalid type: string \"tools\", expected a sequence"},
      {R"({"capabilities":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"capabilities":null})", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : show_cases) EXPECT_EQ(outcome<ShowResponse>(c.body), c.result) << c.body;
}

// The expected JSON fixes the output field order. Once the digest is reset, that key is left out
// entirely, while empty strings are still written.
TEST(InventoryReplies, InstalledModelJson) {
  InstalledModel m{"qwen3:8b", 5, "sha", "8B", "Q4_K_M", "qwen3", true, false, true, true, 40960};
  EXPECT_EQ(wire_types::to_compact(m).value(),
            R"({"name":"qwen3:8b","size_bytes":5,"digest":"sha","parameter_size":"8B","quantization":"Q4_K_M",)"
            R"("family":"qwen3","supports_tools":true,"supports_vision":false,"supports_chat":true,)"
            R"("supports_thinking":true,"context_window":40960})");
  m.digest.reset();
  m.parameter_size = m.quantization = m.family = "";
  EXPECT_EQ(wire_types::to_compact(m).value(),
            R"({"name":"qwen3:8b","size_bytes":5,"parameter_size":"","quantization":"","family":"",)"
            R"("supports_tools":true,"supports_vision":false,"supports_chat":true,"supports_thinking":true,)"
            R"("context_window":40960})");
}

// ---- capability inference ----------------------------------------------------------------------------

ShowResponse show(std::vector<std::string> words, std::string_view model_info = "{}") {
  // Builds a show reply from capability words and a model_info JSON object given as text.
  ShowResponse r;
  r.capabilities = std::move(words);
  r.model_info = wire_types::decode_json<JsonValue>(model_info).value().as_object();
  return r;
}

// Expected values read tools, vision, chat, thinking, context. A nomic-bert family, matched in any
// case, turns off every capability, and the context comes from metadata or else a name-based
// default. Capability words are matched exactly, so "Chat" counts for nothing. "completion" marks
// chat, and "thinking" and "vision" set their own flags. With no reply, or an empty word list, the
// name and family rules decide.
TEST(CapabilityInference, Cases) {
  struct Case {
    const char* name;
    const char* family;
    std::optional<ShowResponse> reply;
    Capabilities expected;  // tools, vision, chat, thinking, context
  } cases[] = {
      // Embedding models: no capability whatever the reply says; metadata still gives the context.
      {"nomic-embed-text", "nomic-bert", show({"completion", "tools"}, R"({"nomic-bert.context_length":2048})"),
       {false, false, false, false, 2048}},
      {"nomic-embed-text", "nomic-bert", std::nullopt, {false, false, false, false, 8192}},
      {"my-bert", "NOMIC-BERT", std::nullopt, {false, false, false, false, 4096}},
      // Capability words decide alone, compared exactly.
      {"llava:7b", "llama", show({"completion", "tools"}), {true, false, true, false, 4096}},
      {"m", "", show({"Chat"}), {false, false, false, false, 4096}},
      {"m", "", show({"completion", "thinking"}), {false, false, true, true, 4096}},
      {"qwen3:8b", "", show({"completion"}), {false, false, true, true, 131072}},
      {"m", "", show({"vision", "chat"}), {false, true, true, false, 4096}},
      // An empty word list falls back on the name rules; metadata still applies.
      {"llama3.1:8b", "llama", show({}, R"({"general.architecture":"llama","llama.context_length":131072})"),
       {true, false, true, false, 131072}},
      // Name rules without a reply.
      {"qwen2.5-coder:7b", "qwen2", std::nullopt, {false, false, true, false, 32768}},
      {"qwen2.5-coder-tools:7b", "", std::nullopt, {true, false, true, false, 32768}},
      {"llava:13b", "", std::nullopt, {false, true, true, false, 4096}},
      {"granite3-dense:8b", "", std::nullopt, {false, false, true, false, 4096}},
      {"starcoder2:3b", "", std::nullopt, {false, false, false, false, 4096}},
      {"my-model", "qwen2", std::nullopt, {true, false, true, false, 32768}},
      {"foo", "gemma3", std::nullopt, {false, true, true, false, 131072}},
      {"foo", "gemma", std::nullopt, {false, false, true, false, 4096}},
      {"Qwen3-VL:8b", "", std::nullopt, {true, true, true, true, 131072}},
      {"deepseek-r1:7b", "qwen2", std::nullopt, {true, false, true, true, 32768}},
  };
  for (const auto& c : cases) {
    // An absent reply is passed as a null pointer, which sends inference down the name rules.
    EXPECT_EQ(infer_capabilities(c.name, c.family, c.reply ? &*c.reply : nullptr), c.expected) << c.name;
  }
}

// A catalog entry overrides only tools and vision. The llava entry has both false, so it turns off
// the vision that the rules gave while chat stays true. starcoder2 has no entry, and the rules
// give it nothing.
TEST(CapabilityInference, CatalogEntriesCorrectToolsAndVisionOnly) {
  model_catalog::ManualModel entry;
  entry.name = "granite3-dense";
  entry.tools = true;
  entry.vision = true;
  model_catalog::ManualModel llava;
  llava.name = "llava";
  const model_catalog::ModelCatalog catalog({entry, llava}, model_catalog::CatalogSource::Embedded);
  EXPECT_EQ(capabilities_from_name("granite3-dense:8b", "", catalog), (NameCapabilities{true, true, true}));
  // The chat flag comes from the rules before the correction.
  EXPECT_EQ(capabilities_from_name("llava:7b", "", catalog), (NameCapabilities{false, false, true}));
  EXPECT_EQ(capabilities_from_name("starcoder2:3b", "", catalog), (NameCapabilities{false, false, false}));
}

TEST(CapabilityInference, TheBuiltInCatalogCorrectsToolsAndVision) {
  struct Case {
    const char* name;
    const char* family;
    NameCapabilities expected;  // tools, vision, chat
  } cases[] = {
      {"gemma3:4b", "", {true, true, false}},            // the rules find nothing; chat stays false
      {"qwen2.5-1m:7b", "", {false, false, true}},       // the rules say tools (qwen2.5), the entry does not
      {"Qwen2.5-VL:7b", "", {true, true, true}},
      {"llava-llama:7b", "", {false, true, true}},       // through the alias of llava
      {"moondream2", "", {false, true, true}},
      {"phi4-mini:latest", "", {true, false, true}},
      {"command-r-plus:104b", "", {true, false, true}},
      {"codegemma:7b", "gemma", {false, false, true}},
      {"qwen2.5-coder-tools:7b", "", {true, false, true}},  // no entry: the rules stand
  };
  for (const auto& c : cases) EXPECT_EQ(capabilities_from_name(c.name, c.family), c.expected) << c.name;
  // With no reply, gemma3 gains tools and vision from the built-in catalog and a 131072 context
  // from its family.
  EXPECT_EQ(infer_capabilities("gemma3:12b", "gemma3", nullptr), (Capabilities{true, true, true, false, 131072}));
  EXPECT_EQ(infer_capabilities("qwen3:8b", "qwen3", nullptr), (Capabilities{true, false, true, true, 131072}));
}

// Only keys with a non-empty suffix ".context_length" are looked at; the prefix may be empty. Keys
// are walked in byte order, and the first non-negative integer that fits in 32 bits wins. Negative
// values, fractions, strings and nulls are skipped.
TEST(CapabilityInference, ContextLengthFromMetadata) {
  auto length = [](std::string_view info) {
    return context_length_from_model_info(wire_types::decode_json<JsonValue>(info).value().as_object());
  };
  EXPECT_EQ(length(R"({"a.context_length":-1,"b.context_length":4096})"), 4096u);
  EXPECT_EQ(length(R"({"context_length":8192})"), std::nullopt);
  EXPECT_EQ(length(R"({".context_length":8})"), 8u);
  EXPECT_EQ(length(R"({"x.context_length":1.5,"y.context_length":"9","z.context_length":null})"), std::nullopt);
  // "a" sorts before "b", so 1 wins even though it is written second.
  EXPECT_EQ(length(R"({"b.context_length":2,"a.context_length":1})"), 1u) << "keys in byte order";
  // "B" sorts before "a" in byte order, so 2 wins.
  EXPECT_EQ(length(R"({"B.context_length":2,"a.context_length":1})"), 2u);
  // Beyond 32 bits a size is not usable: the walk goes on.
  EXPECT_EQ(length(R"({"a.context_length":4294967297,"b.context_length":512})"), 512u);
  // 2^32 - 1 is the largest value accepted.
  EXPECT_EQ(length(R"({"a.context_length":4294967295})"), 4294967295u);
}

// ---- listings against the stand-in ---------------------------------------------------------------

class Inventory : public ::testing::Test {
 protected:
  // Clears the URL and time-out variables so that the defaults apply, then points the endpoints at
  // the local engine. The members are already built by the time this body runs.
  Inventory() {
    env.unset("OLLAMA_URL");
    env.unset("CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS");
    endpoints.set_ollama_url(engine.base_url(), EndpointSource::configured());
  }

  // Joins the names with commas so that a whole listing compares as one string.
  static std::string names(const std::vector<InstalledModel>& models) {
    std::string out;
    for (const auto& m : models) out += (out.empty() ? "" : ",") + m.name;
    return out;
  }

  test_support::TempHome home;
  test_support::ScopedEnv env;
  EngineStandin engine;
  ollama::client::Endpoints endpoints;
};

// The model named in a recorded /api/show body ({"model":"..."} as the backend writes it).
std::string shown_model(const test_support::RecordedRequest& r) {
  // Cuts the fixed {"model":" prefix and the closing two characters; this assumes the body has
  // exactly that shape.
  const std::string prefix = "{\"model\":\"";
  return r.body.substr(prefix.size(), r.body.size() - prefix.size() - 2);
}

// Each show reply is held until three show calls are open at once, so a listing that sent them one
// at a time would stall until the 60 s deadline. The head delays make qwen3 answer last and llava
// second, yet both results keep the tags order.
TEST_F(Inventory, ListingOverlapsItsShowCallsAndKeepsTheTagsOrder) {
  test_support::StandinModel qwen{"qwen3:8b"};
  qwen.family = "qwen3";
  qwen.capabilities = {"completion", "tools", "thinking"};
  qwen.context_length = 40960;
  test_support::StandinModel embed{"nomic-embed-text:latest"};
  embed.family = "nomic-bert";
  embed.capabilities = {"embedding"};
  embed.context_length = 2048;
  test_support::StandinModel llava{"llava:7b"};
  llava.capabilities = {};
  llava.context_length.reset();
  // The engine's tags reply lists the three models in this order.
  engine.set_models({qwen, embed, llava});
  // Every show reply waits until all three are in flight, then the first listed answers last.
  engine.on("/api/show", [](const test_support::RecordedRequest& r) {
    const std::string model = shown_model(r);
    std::string body;
    if (model == "qwen3:8b") {
      body = R"({"capabilities":["completion","tools","thinking"],"model_info":{"qwen3.context_length":40960}})";
    } else if (model == "nomic-embed-text:latest") {
      body = R"({"capabilities":["embedding"],"model_info":{"nomic-bert.context_length":2048}})";
    } else {
      body = R"({"model_info":{"general.architecture":"llama"}})";
    }
    Reply reply = Reply::json(200, body);
    reply.hold_until_in_flight = 3;
    reply.hold_deadline = 60s;  // only the overlap, not the deadline, may let it go
    reply.head_delay = model == "qwen3:8b" ? 60ms : model == "llava:7b" ? 30ms : 0ms;
    return reply;
  });

  // The chat listing leaves out the embedding model, whose capabilities are all false.
  auto chat = run_async(list_installed_models(endpoints));
  ASSERT_TRUE(chat) << chat.error().text();
  EXPECT_EQ(engine.max_in_flight("/api/show"), 3u) << "all show calls in flight at once";
  EXPECT_EQ(names(*chat), "qwen3:8b,llava:7b");
  // The full listing keeps every tags entry, the embedding model included.
  auto all = run_async(list_all_installed_models(endpoints));
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(names(*all), "qwen3:8b,nomic-embed-text:latest,llava:7b");

  // The size, parameter size and quantization come from the tags reply, while the capabilities and
  // the context come from the show reply.
  EXPECT_EQ((*all)[0], (InstalledModel{"qwen3:8b", 1'000'000, qwen.digest, "1.2B", "Q8_0", "qwen3", true, false, true,
                                       true, 40960}));
  EXPECT_EQ((*all)[1], (InstalledModel{"nomic-embed-text:latest", 1'000'000, embed.digest, "1.2B", "Q8_0",
                                       "nomic-bert", false, false, false, false, 2048}));
  // An empty word list: the name rules (llava: vision, so chat) and the catalog's default context.
  EXPECT_EQ((*all)[2], (InstalledModel{"llava:7b", 1'000'000, llava.digest, "1.2B", "Q8_0", "llama", false, true, true,
                                       false, 4096}));

  // One tags request per listing, so two in all.
  auto tags = engine.requests_to("/api/tags");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].method, "GET");
  auto shows = engine.requests_to("/api/show");
  // Three show calls per listing, so six in all.
  ASSERT_EQ(shows.size(), 6u);
  std::vector<std::string> bodies;
  for (const auto& s : shows) bodies.push_back(s.body);
  // The bodies are sorted because the order in which the show calls arrive is not fixed.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies[0], R"({"model":"llava:7b"})");
  EXPECT_EQ(shows[0].method, "POST");
  EXPECT_EQ(shows[0].header("content-type"), "application/json");
}

TEST_F(Inventory, FailedShowCallsLeaveTheNameRules) {
  // llava:7b appears twice, once with null details, and qwen3:8b carries an empty digest.
  engine.on("/api/tags", Reply::json(200, R"({"models":[{"name":"llava:7b"},{"name":"mistral:7b","size":3},)"
                                          R"({"name":"qwen3:8b","digest":""},{"name":"llava:7b","details":null}]})"));
  engine.on("/api/show", [](const test_support::RecordedRequest& r) {
    const std::string model = shown_model(r);
    // A 404 show reply leaves llava to the name rules: vision, and so chat, with a 4096 context.
    if (model == "llava:7b") return Reply::json(404, R"({"error":"model 'llava:7b' not found"})");
    // The reply's model_info is null, which does not decode as a map, so mistral also falls back
    // to the name rules: tools, chat and a 32768 context.
    if (model == "mistral:7b") return Reply::json(200, R"({"capabilities":["completion"],"model_info":null})");
    Reply stalled = Reply::json(200, "{}");
    stalled.never_answer = true;  // qwen3: no reply within the inventory time-out
    return stalled;
  });
  // A one-second inventory time-out makes the stalled qwen3 call give up, so the test finishes
  // quickly.
  env.set("CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS", "1");
  auto all = run_async(list_all_installed_models(endpoints));
  ASSERT_TRUE(all) << all.error().text();
  // Both llava entries are listed, in their tags positions.
  ASSERT_EQ(names(*all), "llava:7b,mistral:7b,qwen3:8b,llava:7b") << "duplicates both listed, in order";
  EXPECT_EQ((*all)[0], (InstalledModel{"llava:7b", 0, std::nullopt, "", "", "", false, true, true, false, 4096}));
  // The two llava entries come out identical, although only the second had null details.
  EXPECT_EQ((*all)[0], (*all)[3]);
  EXPECT_EQ((*all)[1], (InstalledModel{"mistral:7b", 3, std::nullopt, "", "", "", true, false, true, false, 32768}));
  // An empty digest in the tags reply becomes an absent digest.
  EXPECT_EQ((*all)[2], (InstalledModel{"qwen3:8b", 0, std::nullopt, "", "", "", true, false, true, true, 131072}));
  // Each of the four tags entries gets its own show call, the duplicate included.
  EXPECT_EQ(engine.requests_to("/api/show").size(), 4u);
}

// Each bad tags reply is served once to list_installed_models, then once more to list_tags, and
// both must fail with the same text.
TEST_F(Inventory, ListingFailsAsAWhole) {
  struct Case {
    const char* name;
    Reply reply;
    const char* error;  // prefix
  } cases[] = {
      {"one bad entry", Reply::json(200, R"({"models":[{"name":"a"},{"name":"b","size":-1},{"name":"c"}]})"),
       "error decoding response body: invalid value: integer `-1`, expected u64 at line 1 column "},
      {"a fractional size", Reply::json(200, R"({"models":[{"name":"a","size":1.5}]})"),
       "error decoding response body: invalid type: floating point `1.5`, expected u64"},
      {"no models", Reply::json(200, R"({"tags":[]})"), "error decoding response body: missing field `models`"},
      {"not JSON", Reply::text(200, "hello"), "error decoding response body: expected value"},
      {"503", Reply::json(503, R"({"error":"busy"})"), "Ollama returned HTTP 503 Service Unavailable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.once("/api/tags", c.reply);
    auto r = run_async(list_installed_models(endpoints));
    ASSERT_FALSE(r);
    // rfind with position 0 returns 0 only when the text starts with the expected prefix.
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << r.error().text();
    engine.once("/api/tags", c.reply);
    auto t = run_async(list_tags(endpoints));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().text(), r.error().text());
  }
  // None of the failed tags replies led to a show call.
  EXPECT_TRUE(engine.requests_to("/api/show").empty()) << "no show call after a failed tags reply";

  // An empty models list succeeds with an empty result and makes no show call.
  engine.on("/api/tags", Reply::json(200, R"({"models":[]})"));
  auto empty = run_async(list_all_installed_models(endpoints));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(engine.requests_to("/api/show").empty());

  // Pointing the URL at a closed port makes the tags request fail while sending.
  endpoints.set_ollama_url("http://127.0.0.1:" + std::to_string(test_support::closed_port()) + "/",
                                 EndpointSource::configured());
  auto down = run_async(list_installed_models(endpoints));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text().rfind("error sending request for url (http://127.0.0.1:", 0), 0u) << down.error().text();
  // The error text names the /api/tags URL and then carries the cause after ": ".
  EXPECT_NE(down.error().text().find("/api/tags): "), std::string::npos) << down.error().text();
}

// list_tags reads only the tags reply. An empty digest and null details both come out absent, and
// a missing size becomes 0. The fourth field of InstalledTag is absent in every expected value
// here.
TEST_F(Inventory, TagListing) {
  engine.on("/api/tags", Reply::json(200, R"({"models":[{"name":"a:1","size":9,"digest":"d1",)"
                                          R"("details":{"quantization_level":"Q4_0","family":"","parameter_size":"7B"}},)"
                                          R"({"name":"B","digest":""},{"name":"c","details":null,"digest":null}]})"));
  auto tags = run_async(list_tags(endpoints));
  ASSERT_TRUE(tags) << tags.error().text();
  ASSERT_EQ(tags->size(), 3u);
  EXPECT_EQ((*tags)[0], (InstalledTag{"a:1", "d1", "Q4_0", std::nullopt, 9}));
  EXPECT_EQ((*tags)[1], (InstalledTag{"B", std::nullopt, std::nullopt, std::nullopt, 0}));
  EXPECT_EQ((*tags)[2], (InstalledTag{"c", std::nullopt, std::nullopt, std::nullopt, 0}));
  // Listing tags makes no show calls.
  EXPECT_TRUE(engine.requests_to("/api/show").empty());
}

}  // namespace
