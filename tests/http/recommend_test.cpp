// GET /recommend-models end to end against the engine stand-in: the split, shared, boundary and
// remote setups with their reasons, the empty inventories, the embedding choice, the candidates that
// never qualify, the listing failure, hostile queries and inventories; the reply is the same in every
// shadow mode, and mode compare writes one summary line per request.

#include <gtest/gtest.h>

#include <limits>

#include "common/logging.hpp"
#include "shadow/shadow_budget.hpp"
#include "ollama/client.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"

namespace {

using ollama::client::EndpointSource;
using shadow_budget::ShadowBudgetMode;
using test_support::HttpResponse;
using test_support::StandinModel;

constexpr std::uint64_t kMb = 1048576;

StandinModel model(std::string name, std::uint64_t size_bytes, std::string parameter_size = "1.2B",
                   std::vector<std::string> capabilities = {"completion"}) {
  StandinModel m;
  m.name = std::move(name);
  m.size = size_bytes;
  m.parameter_size = std::move(parameter_size);
  m.family = "qwen2";
  m.capabilities = std::move(capabilities);
  return m;
}

// The three models of the route's worked examples: an embedding model (no chat) and two coders.
std::vector<StandinModel> coders() {
  return {model("nomic-embed-text:latest", 274 * kMb, "137M", {"embedding"}),
          model("qwen2.5-coder:1.5b", 986 * kMb, "1.5B"), model("qwen2.5-coder:7b", 4683 * kMb, "7.6B")};
}

std::string map_json(const std::string& embed, const std::string& fim, const std::string& chat, const std::string& reason) {
  return R"({"embed":")" + embed + R"(","fim":")" + fim + R"(","chat":")" + chat + R"(","agent":")" + chat +
         R"(","reason":")" + reason + R"("})";
}

std::string local_reason(const std::string& policy, std::uint64_t budget, const std::string& embed, const std::string& chat,
                         int ceiling, const std::string& roles) {
  return "Policy " + policy + " \u2192 budget " + std::to_string(budget) + "MB at 4096 ctx (400MB OS) \u2192 embed " +
         embed + " + chat " + chat + " (ceiling \u2264" + std::to_string(ceiling) + "MB; " + roles + ")";
}

std::string remote_reason(int ceiling, const std::string& embed, const std::string& chat, const std::string& roles) {
  return "Remote Ollama \u2192 installed pick above 900MB, chat \u2264" + std::to_string(ceiling) + "MB \u2192 embed " +
         embed + " + chat " + chat + " (" + roles + ")";
}

const std::string kShared = "chat=plan=agent=ghost";
const std::string kEmbed = "nomic-embed-text:latest";
const std::string kSmall = "qwen2.5-coder:1.5b";
const std::string kLarge = "qwen2.5-coder:7b";
const std::string kGhostSmall = "ghost qwen2.5-coder:1.5b held small for latency";

class RecommendModels : public ::testing::Test {
 protected:
  RecommendModels() {
    env.unset("CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS");
    use_endpoint(engine.base_url());
  }
  ~RecommendModels() override {
    backend.stop();
    logging::apply(logging::Filter::info_default(), true);
  }
  void use_endpoint(const std::string& url) { backend.endpoints().set_ollama_url(url, EndpointSource::configured()); }
  HttpResponse get(const std::string& target) { return get(backend, target); }
  static HttpResponse get(test_support::TestBackend& from, const std::string& target) {
    auto r = test_support::http1_request(from.port(), "GET", target, {from.token_header()});
    if (!r) throw std::runtime_error("no reply to " + target);
    return *r;
  }
  std::size_t reason_lines() const { return capture.count("[recommend-models] ", logging::Level::Info); }

  test_support::ScopedEnv env;
  test_support::EngineStandin engine;
  logging::Capture capture;
  // The backend's start-up reads the shadow mode "off"; every backend of a test starts on the stand-in.
  bool shadow_off = (env.unset(std::string(shadow_budget::kModeVariable)), true);
  bool on_standin = (env.set("OLLAMA_URL", engine.base_url()), true);
  test_support::TestBackend backend;
};

TEST_F(RecommendModels, SplitSharedBoundaryAndRemoteSetups) {
  struct Case {
    const char* what;
    bool remote;
    std::string target;
    std::string reply;
  } cases[] = {
      {"8192 MB of VRAM: split, the completion model beside the larger chat model", false,
       "/recommend-models?vram_mb=8192",
       map_json(kEmbed, kSmall, kLarge, local_reason("balanced", 8192, kEmbed, kLarge, 9000, kGhostSmall))},
      {"4096 MB of VRAM: shared with the small ceiling", false, "/recommend-models?vram_mb=4096",
       map_json(kEmbed, kSmall, kSmall, local_reason("balanced", 4096, kEmbed, kSmall, 1500, kShared))},
      {"no query: half of 8192 MB of RAM", false, "/recommend-models",
       map_json(kEmbed, kSmall, kSmall, local_reason("balanced", 4096, kEmbed, kSmall, 1500, kShared))},
      {"4097 MB: split is tried, but the chat model would not be larger; shared above 4096 MB", false,
       "/recommend-models?vram_mb=4097",
       map_json(kEmbed, kSmall, kSmall, local_reason("balanced", 4097, kEmbed, kSmall, 2200, kShared))},
      {"RAM only: half of 8194 MB is above 4096", false, "/recommend-models?ram_mb=8194&vram_mb=0",
       map_json(kEmbed, kSmall, kSmall, local_reason("balanced", 4097, kEmbed, kSmall, 2200, kShared))},
      {"cpu-only forces shared; the policy is echoed", false, "/recommend-models?vram_mb=16000&policy=cpu-only",
       map_json(kEmbed, kSmall, kSmall, local_reason("cpu-only", 16000, kEmbed, kSmall, 2200, kShared))},
      {"policies compare exactly", false, "/recommend-models?vram_mb=8192&policy=Low-VRAM&other=1",
       map_json(kEmbed, kSmall, kLarge, local_reason("Low-VRAM", 8192, kEmbed, kLarge, 9000, kGhostSmall))},
      {"remote: the fixed budget, the query's memory ignored", true, "/recommend-models?vram_mb=1000&ram_mb=1000",
       map_json(kEmbed, kSmall, kLarge, remote_reason(9000, kEmbed, kLarge, kGhostSmall))},
      {"remote with low-vram: shared with the larger ceiling", true, "/recommend-models?policy=low-vram",
       map_json(kEmbed, kSmall, kSmall, remote_reason(2200, kEmbed, kSmall, kShared))},
  };
  engine.set_models(coders());
  std::size_t lines = 0;
  for (const auto& c : cases) {
    use_endpoint(c.remote ? engine.remote_base_url() : engine.base_url());
    const HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.header("content-type"), "application/json") << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
    EXPECT_EQ(reason_lines(), ++lines) << c.what;
  }
  const auto events = capture.events();
  const auto line = std::find_if(events.begin(), events.end(),
                                 [](const auto& e) { return e.message.starts_with("[recommend-models] "); });
  ASSERT_NE(line, events.end());
  EXPECT_EQ(line->target, "extension_backend::routes::recommend");
  EXPECT_EQ(line->message, "[recommend-models] " + local_reason("balanced", 8192, kEmbed, kLarge, 9000, kGhostSmall));
}

TEST_F(RecommendModels, InventoriesWithoutCandidates) {
  struct Case {
    const char* what;
    bool remote;
    std::vector<StandinModel> models;
    std::string target;
    std::string reply;
    bool logged;
  } cases[] = {
      {"nothing installed", false, {}, "/recommend-models", map_json("", "", "", "No models installed"), false},
      {"nothing installed on a remote engine", true, {}, "/recommend-models",
       map_json("", "", "", "No models installed on remote Ollama"), false},
      {"only an embedding model", false, {coders()[0]}, "/recommend-models",
       map_json(kEmbed, "", "", local_reason("balanced", 4096, kEmbed, "", 1500, kShared)), true},
      {"no embedding model: 300 MB is kept for one", false, {coders()[1]}, "/recommend-models?vram_mb=2000",
       map_json("", kSmall, kSmall, local_reason("balanced", 2000, "", kSmall, 1500, kShared)), true},
      // qwen3 is a thinking model; a 2300 MB coder is too large to complete code: the shared pick takes
      // it as the smallest above the ceiling.
      {"thinking models and large coders", false,
       {model("qwen3:8b", 5000 * kMb, "8B"), model("qwen2.5-coder:3b", 2300 * kMb, "3B"), coders()[0]},
       "/recommend-models?vram_mb=8192",
       map_json(kEmbed, "qwen2.5-coder:3b", "qwen2.5-coder:3b",
                local_reason("balanced", 8192, kEmbed, "qwen2.5-coder:3b", 2200, kShared)),
       true},
      {"only a thinking model", false, {model("qwen3:8b", 5000 * kMb, "8B")}, "/recommend-models?vram_mb=8192",
       map_json("", "", "", local_reason("balanced", 8192, "", "", 2200, kShared)), true},
      // No model fits the budget: the best scored chat model is taken whatever its size.
      {"nothing fits", false, {model("llama3.1:8b", 4700 * kMb, "8B"), model("phi3:3.8b", 2300 * kMb, "3.8B")},
       "/recommend-models?vram_mb=1000",
       map_json("", "llama3.1:8b", "llama3.1:8b", local_reason("balanced", 1000, "", "llama3.1:8b", 1500, kShared)),
       true},
  };
  for (const auto& c : cases) {
    use_endpoint(c.remote ? engine.remote_base_url() : engine.base_url());
    engine.set_models(c.models);
    capture.clear();
    const HttpResponse r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, c.reply) << c.what;
    EXPECT_EQ(reason_lines(), c.logged ? 1u : 0u) << c.what;
  }
}

TEST_F(RecommendModels, TheSplitChoice) {
  // 7b: 4683 MB (footprint 5215); 3b: 1900 MB (footprint 2152); 1.5b: 986 MB (footprint 1146).
  const StandinModel coder3b = model("qwen2.5-coder:3b", 1900 * kMb, "3B");
  const StandinModel llama = model("llama3.1:8b", 4700 * kMb, "8B");
  struct Case {
    const char* what;
    std::vector<StandinModel> models;
    std::uint64_t vram;
    std::string fim;
    std::string chat;
  } cases[] = {
      // The larger completion model leaves 8192 - (274 + 2152) - 400 - 512 = 4854 MB: only 3b fits
      // beside it, smaller than 7b, so the first pair stays.
      {"the larger completion model would shrink the chat model", {coders()[0], coders()[1], coder3b, coders()[2]},
       8192, kSmall, kLarge},
      // 12288 - (274 + 2152) - 400 - 768 = 8694 MB: 7b still fits beside 3b, so 3b replaces 1.5b.
      {"the larger completion model keeps the chat model", {coders()[0], coders()[1], coder3b, coders()[2]}, 12288,
       "qwen2.5-coder:3b", kLarge},
      // The agent list (catalog tags code and chat) comes first, even when a larger chat model fits.
      {"a code model for chat before a larger general one", {coders()[0], coders()[1], coders()[2], llama}, 8192, kSmall,
       kLarge},
      // Only 1.5b is on the agent list: it is the chat pick beside itself, so the split gives way to
      // the shared setup, although llama3.1:8b would fit.
      {"the agent list's pick is not larger: shared", {coders()[0], coders()[1], llama}, 8192, kSmall, kSmall},
      // codegemma is a code model without the chat tag: the chat pick comes from the chat list.
      {"no agent candidate: the chat list", {coders()[0], model("codegemma:2b", 1600 * kMb, "2B"), llama}, 12288,
       "codegemma:2b", "llama3.1:8b"},
  };
  for (const auto& c : cases) {
    engine.set_models(c.models);
    const HttpResponse r = get("/recommend-models?vram_mb=" + std::to_string(c.vram));
    EXPECT_EQ(r.status, 200) << c.what;
    const std::string roles = c.fim == c.chat ? kShared : "ghost " + c.fim + " held small for latency";
    const int ceiling = c.fim == c.chat ? 2200 : 9000;
    EXPECT_EQ(r.body, map_json(kEmbed, c.fim, c.chat, local_reason("balanced", c.vram, kEmbed, c.chat, ceiling, roles)))
        << c.what;
  }
}

TEST_F(RecommendModels, TheSmallestEmbeddingModelTheEarlierOfEqualSizes) {
  const struct {
    std::vector<StandinModel> models;
    std::string embed;
  } cases[] = {
      {{model("mxbai-embed-large:latest", 600 * kMb, "335M", {"embedding"}), coders()[0]}, kEmbed},
      {{model("b-embed:1", 100 * kMb, "1M", {"embedding"}), model("a-NOMIC:1", 100 * kMb, "1M", {"embedding"})},
       "b-embed:1"},
  };
  for (const auto& c : cases) {
    engine.set_models(c.models);
    const HttpResponse r = get("/recommend-models");
    EXPECT_TRUE(r.body.starts_with(R"({"embed":")" + c.embed + "\"")) << r.body;
  }
}

TEST_F(RecommendModels, ListingFailureAnswers502) {
  use_endpoint("http://127.0.0.1:" + std::to_string(test_support::closed_port()));
  HttpResponse r = get("/recommend-models?vram_mb=8192");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_TRUE(r.body.starts_with(R"({"code":"recommend_models_failed","error":"Failed to list models: )")) << r.body;
  EXPECT_EQ(r.body.find("retryable"), std::string::npos);

  use_endpoint(engine.base_url());
  engine.once("/api/tags", test_support::Reply::json(503, "{}"));
  r = get("/recommend-models");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body,
            R"({"code":"recommend_models_failed","error":"Failed to list models: Ollama returned HTTP 503 Service Unavailable"})");
  EXPECT_EQ(reason_lines(), 0u);
}

TEST_F(RecommendModels, HostileQueriesAndInventories) {
  engine.set_models(coders());
  for (const char* bad : {"vram_mb=abc", "vram_mb=-1", "ram_mb=18446744073709551616", "vram_mb=1e3", "vram_mb=%201", "vram_mb=+1"}) {
    const HttpResponse r = get(std::string("/recommend-models?") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(r.body.starts_with("Failed to deserialize query string: ")) << bad << ": " << r.body;
  }
  // The largest figures: every sum saturates and every difference stops at 0.
  HttpResponse r = get("/recommend-models?vram_mb=18446744073709551615");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, map_json(kEmbed, kSmall, kLarge,
                             local_reason("balanced", std::numeric_limits<std::uint64_t>::max(), kEmbed, kLarge, 9000,
                                          kGhostSmall)));
  r = get("/recommend-models?ram_mb=%2B18446744073709551615");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, map_json(kEmbed, kSmall, kSmall,
                             local_reason("balanced", 9223372036854775807u, kEmbed, kSmall, 2200, kShared)));

  // A policy of 10,000 bytes with a line feed inside is echoed in the reply; the log line cuts it after
  // 256 characters, with the length of the whole text. A short one keeps its line feed, escaped.
  const std::string half(5000, 'p');
  r = get("/recommend-models?vram_mb=8192&policy=" + half + "%0A" + half.substr(1));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Policy " + half + "\\n" + half.substr(1) + " \u2192"), std::string::npos);
  EXPECT_EQ(capture.count("[recommend-models] Policy " + std::string(249, 'p') + "\u2026("), 1u);
  r = get("/recommend-models?vram_mb=8192&policy=a%0Ab");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(capture.count("[recommend-models] Policy a\\nb \u2192"), 1u);
  for (const auto& e : capture.events()) {
    EXPECT_EQ(e.message.find('\n'), std::string::npos);
    EXPECT_LT(e.message.size(), 1000u);
  }

  // Sizes of 0 and of the largest 64-bit value, and repeated names.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  engine.set_models({model("nomic-embed-text:latest", 0, "137M", {"embedding"}),
                     model("nomic-embed-text:latest", max, "137M", {"embedding"}),
                     model("qwen2.5-coder:1.5b", max, "1.5B"), model("qwen2.5-coder:1.5b", 986 * kMb, "1.5B"),
                     model("qwen2.5-coder:7b", 0, "7.6B")});
  r = get("/recommend-models?vram_mb=8192");
  EXPECT_EQ(r.status, 200);
  // The zero-sized embedding model wins and keeps 0 MB. The 7b model counts as 0 MB, a small chat
  // model beside the 1.5b one in the band, so the split would not give a larger chat model: shared.
  EXPECT_EQ(r.body, map_json(kEmbed, kSmall, kSmall, local_reason("balanced", 8192, kEmbed, kSmall, 2200, kShared)));
}

TEST_F(RecommendModels, TheReplyIsTheSameInEveryShadowModeAndCompareSumsUp) {
  engine.set_models(coders());
  logging::apply(logging::Filter::parse("info,shadow_budget=debug,shadow_planner=debug").value(), false);
  std::optional<std::string> body;
  for (ShadowBudgetMode m : {ShadowBudgetMode::Off, ShadowBudgetMode::Analyze, ShadowBudgetMode::Log,
                             ShadowBudgetMode::Compare}) {
    // A backend started in the mode; a later change of the variable is not read.
    env.set(std::string(shadow_budget::kModeVariable), std::string(shadow_budget::mode_name(m)));
    test_support::TestBackend started;
    env.set(std::string(shadow_budget::kModeVariable), m == ShadowBudgetMode::Compare ? "off" : "compare");
    capture.clear();
    const HttpResponse r = get(started, "/recommend-models?vram_mb=8192");
    ASSERT_EQ(r.status, 200);
    if (!body) body = r.body;
    EXPECT_EQ(r.body, *body) << shadow_budget::mode_name(m);
    const std::size_t footprints = capture.count("[shadow_budget] residency footprint (non-authoritative)");
    const std::size_t summaries = capture.count("[shadow_planner] compare installed (non-authoritative)");
    EXPECT_EQ(footprints, m == ShadowBudgetMode::Log ? 1u : 0u) << shadow_budget::mode_name(m);
    EXPECT_EQ(summaries, m == ShadowBudgetMode::Compare ? 1u : 0u) << shadow_budget::mode_name(m);
    if (m == ShadowBudgetMode::Log) {
      EXPECT_EQ(capture.count("summary=\"pipeline=recommend-models vram_mb=8192 roles=[embed=nomic-embed-text:latest, "
                              "fim=qwen2.5-coder:1.5b, chat=qwen2.5-coder:7b, agent=qwen2.5-coder:7b] unique=3 "
                              "role_sum_mb=10626 raw_known_mb=5943 unknown=0 fit=RawFits util=0.7255\""),
                1u);
    }
    if (m == ShadowBudgetMode::Compare) {
      EXPECT_EQ(capture.count("summary=\"pipeline=recommend-models vram_mb=8192 current=[embed=nomic-embed-text:latest "
                              "fim=qwen2.5-coder:1.5b chat=qwen2.5-coder:7b agent=qwen2.5-coder:7b] "
                              "corrected=[embed=nomic-embed-text:latest fim=qwen2.5-coder:0.5b chat=qwen2.5-vl:7b "
                              "agent=codellama:13b] role_sum_mb=10626 raw_dedup_mb=5943 unique=3 frontier=4 elapsed_us="),
                1u);
    }
  }
  // At the default level nothing of the diagnostics is written, in compare mode too.
  logging::apply(logging::Filter::info_default(), true);
  env.set(std::string(shadow_budget::kModeVariable), "compare");
  test_support::TestBackend compare;
  capture.clear();
  EXPECT_EQ(get(compare, "/recommend-models?vram_mb=8192").body, *body);
  EXPECT_EQ(capture.count("non-authoritative"), 0u);
}

}  // namespace
