// GET /model-selection/current end to end: the off mode's 404, query decoding before the mode, and in
// shadow mode the decision report for recorded machines (no GPU, 4 GB, 6 GB, a remote engine, the
// engine down, models missing) through the recorded probe outputs and the engine stand-in; the
// editor's settings; the embedded dogfood summary; hostile engines.

#include <gtest/gtest.h>

#include <fstream>

#include "common/logging.hpp"
#include "policy/policy_services.hpp"
#include "routes/model_selection.hpp"
#include "support/backend.hpp"
#include "support/http_client.hpp"
#include "../policy/machine.hpp"
#include "wire_types/json/reader.hpp"
#include "wire_types/json/record.hpp"

namespace {

using namespace std::chrono_literals;
using policy_4gb::PolicyMode;
using policy_dogfood::DogfoodMode;
using test_support::HttpResponse;
using test_support::Reply;
using wire_types::JsonValue;

using policy_test::model;

// The backend with the policy's route group over the given state.
struct PolicyBackend {
  // The services are built with the given modes, and the dogfood part reads the environment before
  // the backend starts. The backend never rate-limits, so repeated calls never see 429. It probes
  // hardware through the recorded tools and adds only the model-selection route group over these
  // services and sources.
  PolicyBackend(const test_support::RecordedTools& tools, policy_4gb::EvaluationSources sources, PolicyMode mode,
                DogfoodMode dogfood = DogfoodMode::Off)
      : services(mode, dogfood) {
    services.dogfood.init_from_env();
    test_support::TestBackend::Options o = test_support::never_rate_limited();
    o.hardware_probes = tools.sources();
    o.extra_routes = routes::model_selection::router(services, sources);
    backend.emplace(std::move(o));
  }
  // A one-shot HTTP/1.1 request that always sends the token. It throws when there is no reply, so
  // callers can read the fields directly.
  HttpResponse get(const std::string& target, const std::string& method = "GET") {
    auto r = test_support::http1_request(backend->port(), method, target, {backend->token_header()});
    if (!r) throw std::runtime_error("no reply to " + target);
    return *r;
  }
  // Declared before backend, so members are destroyed in reverse order: the backend, whose routes
  // were built over these services, goes first.
  policy_4gb::PolicyServices services;
  // Optional so it can be built in the constructor body, after services has read its environment.
  std::optional<test_support::TestBackend> backend;
};

// The Machine base provides the tools, engine, env, gpu, use_endpoint, sources and dogfood_dir
// that these tests drive.
class ModelSelection : public ::testing::Test, public policy_test::Machine {
 protected:
  // A stored tally of 41 start-ups, two failed restores and three degraded states.
  void store_tally() {
    policy_dogfood::DogfoodSnapshot s = policy_dogfood::DogfoodSnapshot::fresh();
    s.startups = 41;
    s.restores_fail = 2;
    s.degraded_transitions = 3;
    std::filesystem::create_directories(dogfood_dir());
    // Written where the dogfood mode reads its stored snapshot. TheDogfoodSummaryIsEmbedded
    // expects 42 sessions from these 41 start-ups, and 5 failures from 2 failed restores plus 3
    // degraded transitions.
    std::ofstream(dogfood_dir() / "4gb-policy-current.json") << *policy_dogfood::snapshot_text(s);
  }
  static JsonValue parse(const std::string& body) { return *wire_types::decode_document<JsonValue>(body); }
  // Forgets the engine requests and tool runs of the backend's start-up (its hardware detection).
  void forget_start_up() {
    engine.forget_requests();
    tools.forget_commands();
  }
  // Returns blocking_factors in the order of the report, so comparisons also check the order.
  static std::vector<std::string> factors(const HttpResponse& r) {
    std::vector<std::string> out;
    const JsonValue report = parse(r.body);
    for (const auto& f : report.find("blocking_factors")->as_array()) out.push_back(f.as_string());
    return out;
  }

};

// With the policy off, the query is still decoded first. An unknown key still gives 404, but a bad
// boolean gives 400. Neither case touches the engine or runs a tool, and a POST gets the route
// table's 405.
TEST_F(ModelSelection, ModeOffAnswers404AfterDecodingTheQuery) {
  PolicyBackend b(tools, sources(), PolicyMode::Off);
  forget_start_up();
  const HttpResponse r = b.get("/model-selection/current");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"({"enabled":false,"error":"policy_off","policy_mode":"off"})");
  EXPECT_EQ(b.get("/model-selection/current?colour=blue").status, 404);
  const HttpResponse bad = b.get("/model-selection/current?chat_manual=yes");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "Failed to deserialize query string: provided string was not `true` or `false`");
  EXPECT_TRUE(engine.requests().empty());
  EXPECT_TRUE(tools.commands().empty());
  EXPECT_EQ(b.get("/model-selection/current", "POST").status, 405);
}

// Only lowercase true or false are accepted, and an empty value is refused. A repeated key is
// refused even when both values are the same. Each error text is prefixed with the same decoding
// message.
TEST_F(ModelSelection, QueriesThatDoNotDecode) {
  PolicyBackend b(tools, sources(), PolicyMode::Shadow);
  forget_start_up();
  const struct {
    const char* query;
    const char* text;
  } cases[] = {
      {"chat_manual=TRUE", "provided string was not `true` or `false`"},
      {"agent_manual=", "provided string was not `true` or `false`"},
      {"remote_provider=1", "provided string was not `true` or `false`"},
      {"chat_model=a&chat_model=b", "duplicate field `chat_model`"},
      {"fim_manual=true&fim_manual=true", "duplicate field `fim_manual`"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = b.get(std::string("/model-selection/current?") + c.query);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(r.body, std::string("Failed to deserialize query string: ") + c.text);
  }
  EXPECT_TRUE(engine.requests().empty());
}

// The whole body, byte for byte. Keys, including those inside each task_routing entry, come in
// alphabetical order, and all five tasks route to the same model.
TEST_F(ModelSelection, TheWholeReportOnASmallGpu) {
  gpu(4096);
  PolicyBackend b(tools, sources(), PolicyMode::Shadow);
  const HttpResponse r = b.get("/model-selection/current");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/json");
  std::string routing;
  for (const char* task : {"language_normalization", "intent_classification", "chat", "ghost_completion", "agent_planning"}) {
    // A comma goes before every entry but the first, e.g. "{...chat...},{...ghost_completion...}".
    routing += std::string(routing.empty() ? "" : ",") +
               R"({"keep_alive":"-1","model":"qwen2.5-coder:1.5b","num_ctx":4096,"selection_source":)"
               R"("automatic_recommendation","task":")" + task + R"("})";
  }
  EXPECT_EQ(r.body,
            R"({"blocking_factors":[],"dogfood":{"agent_transitions":0,"dogfood_mode":"off","evictions":0,)"
            R"("failures":0,"fim_ttfc_avg_ms":0.0,"fim_ttfc_count":0,"fim_unavailable":0,)"
            R"("readiness":"insufficient_data","recording":false,"reloads":0,"restores_fail":0,"restores_ok":0,)"
            R"("sessions":0},"embedding_keep_alive":"0","embedding_model":"nomic-embed-text","enabled":true,)"
            R"("lifecycle_session_id":null,"lifecycle_state":"disabled","low_vram_mode":true,)"
            R"("max_parallel_generative_requests":1,"non_application_reason":"mode_off","owns_core_warmup":false,)"
            R"("policy_applicable":true,"policy_applied":false,"policy_mode":"shadow",)"
            R"("policy_reason":"all_criteria_met","qualification_state":"missing","rejected_candidates":[],)"
            R"("resident_estimated_vram_mb":0,"resident_measured_vram_mb":null,)"
            R"("selected_resident_model":"qwen2.5-coder:1.5b","selected_resident_model_fits_vram":true,)"
            R"("selection_source":"automatic_recommendation","task_routing":[)" + routing +
            R"(],"warnings":["policy_not_applicable_or_off"]})");
  // The route never publishes a record.
  EXPECT_EQ(b.services.state.current_policy(), policy_4gb::default_record());
}

TEST_F(ModelSelection, RecordedMachines) {
  const std::string closed = closed_endpoint();
  const struct Case {
    const char* name;
    std::optional<std::uint64_t> vram;
    std::string endpoint;  // "" : the stand-in, local
    std::vector<test_support::StandinModel> models;
    std::vector<std::string> factors;
  } cases[] = {
      {"no GPU", std::nullopt, "", {model("nomic-embed-text"), model("qwen2.5-coder:1.5b")},
       {"vram_out_of_tier:0 (need 1..=4096)", "hardware_incompatible"}},
      {"4 GB", 4096, "", {model("nomic-embed-text"), model("qwen2.5-coder:1.5b")}, {}},
      {"6 GB", 6144, "", {model("nomic-embed-text"), model("qwen2.5-coder:1.5b")},
       {"vram_out_of_tier:6144 (need 1..=4096)"}},
      {"remote engine", 4096, "remote", {model("nomic-embed-text"), model("qwen2.5-coder")}, {"ollama_not_local"}},
      {"engine down", 4096, closed, {},
       {"ollama_unhealthy", "digests_unresolvable", "model_missing:nomic-embed-text",
        "model_missing:qwen2.5-coder:1.5b"}},
      {"models missing", 4096, "", {model("Nomic-Embed-Text:latest"), model("qwen2.5-coder:3b")},
       {"model_missing:qwen2.5-coder:1.5b"}},
      {"no models", 2048, "", {}, {"digests_unresolvable", "model_missing:nomic-embed-text", "model_missing:qwen2.5-coder:1.5b"}},
  };
  // One backend serves every case. Because each request evaluates afresh, the GPU, endpoint and
  // model changes made between cases are seen.
  PolicyBackend b(tools, sources(), PolicyMode::Shadow);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gpu(c.vram);
    use_endpoint(c.endpoint.empty() ? engine.base_url() : c.endpoint == "remote" ? engine.remote_base_url() : c.endpoint);
    engine.set_models(c.models);
    const HttpResponse r = b.get("/model-selection/current");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(factors(r), c.factors);
    const JsonValue report = parse(r.body);
    // A report is enabled, and its model said to fit, only when there are no blocking factors.
    EXPECT_EQ(report.find("enabled")->as_bool(), c.factors.empty());
    EXPECT_EQ(report.find("selected_resident_model_fits_vram")->as_bool(), c.factors.empty());
    EXPECT_FALSE(report.find("policy_applied")->as_bool());
    EXPECT_EQ(report.find("lifecycle_state")->as_string(), "disabled");
    EXPECT_TRUE(report.find("lifecycle_session_id")->is_null());
    // The report always has 24 top-level keys, whatever the machine, the same count as the full
    // body in TheWholeReportOnASmallGpu.
    EXPECT_EQ(report.as_object().size(), 24u);
  }
  // The report only inspects the engine; it must never load, pull, delete or embed.
  for (const char* path : {"/api/generate", "/api/chat", "/api/pull", "/api/delete", "/api/embed"}) {
    EXPECT_TRUE(engine.requests_to(path).empty()) << path;
  }
}

// A case-insensitive match on the core model, or a blank model name, gives the same report as no
// settings. Each manual choice of another model, or a custom configuration, adds one factor and
// changes selection_source to legacy_fallback.
TEST_F(ModelSelection, TheEditorsSettings) {
  gpu(4096);
  PolicyBackend b(tools, sources(), PolicyMode::Shadow);
  const std::string plain = b.get("/model-selection/current").body;
  // An unknown key is ignored; a model of blanks only counts as none; the core model by hand is fine.
  EXPECT_EQ(b.get("/model-selection/current?colour=blue&chat_model=qwen2.5-coder:1.5b").body, plain);
  EXPECT_EQ(b.get("/model-selection/current?chat_model=%20%20&chat_manual=true").body, plain);
  // %3A decodes to ':', and the uppercase name still matches qwen2.5-coder:1.5b.
  EXPECT_EQ(b.get("/model-selection/current?chat_manual=true&chat_model=QWEN2.5-CODER%3A1.5B").body, plain);
  const struct {
    const char* query;
    const char* factor;
  } cases[] = {
      {"chat_manual=true&chat_model=qwen2.5-coder%3A3b", "manual_chat_model"},
      {"fim_manual=true&fim_model=starcoder2+3b", "manual_fim_model"},
      {"agent_manual=true&agent_model=llama3", "manual_agent_model"},
      {"request_understanding_manual=true&request_understanding_model=phi3", "manual_ru_model"},
      {"custom_config=true&remote_provider=true", "remote_provider"},
      {"custom_config=true&remote_provider=false", "custom_config"},
  };
  for (const auto& c : cases) {
    const HttpResponse r = b.get(std::string("/model-selection/current?") + c.query);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(factors(r), std::vector<std::string>{c.factor}) << c.query;
    EXPECT_EQ(parse(r.body).find("selection_source")->as_string(), "legacy_fallback");
  }
}

TEST_F(ModelSelection, EveryRequestEvaluatesAfresh) {
  gpu(4096);
  PolicyBackend b(tools, sources(), PolicyMode::Shadow);
  EXPECT_TRUE(factors(b.get("/model-selection/current")).empty());
  engine.set_models({model("nomic-embed-text")});
  EXPECT_EQ(factors(b.get("/model-selection/current")), std::vector<std::string>{"model_missing:qwen2.5-coder:1.5b"});
  // Two reports make two version probes, one per request, so nothing is cached between them.
  EXPECT_EQ(engine.requests_to("/api/version").size(), 2u);
}

TEST_F(ModelSelection, TheDogfoodSummaryIsEmbedded) {
  store_tally();
  gpu(4096);
  PolicyBackend b(tools, sources(), PolicyMode::Shadow, DogfoodMode::Record);
  const JsonValue dogfood = *parse(b.get("/model-selection/current").body).find("dogfood");
  EXPECT_EQ(dogfood.find("dogfood_mode")->as_string(), "record");
  // 41 stored start-ups become 42 sessions.
  EXPECT_EQ(dogfood.find("sessions")->as_uint(), 42u);
  // 2 failed restores plus 3 degraded transitions make 5 failures.
  EXPECT_EQ(dogfood.find("failures")->as_uint(), 5u);
  EXPECT_EQ(dogfood.find("recording")->as_bool(), false);
}

TEST_F(ModelSelection, HostileEnginesStillGetAnAnswer) {
  gpu(4096);
  // A one-second health timeout keeps the hung-engine case at the end short.
  env.set("CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS", "1");
  PolicyBackend b(tools, sources(), PolicyMode::Shadow);
  // Invalid JSON from /api/tags: the listing fails.
  engine.on("/api/tags", Reply::json(200, R"({"models":[{"name":)"));
  EXPECT_EQ(factors(b.get("/model-selection/current")),
            (std::vector<std::string>{"digests_unresolvable", "model_missing:nomic-embed-text",
                                      "model_missing:qwen2.5-coder:1.5b"}));
  engine.unscript("/api/tags");
  // 10,000 installed models: all listed and matched (their /api/show calls may time out: the listing
  // still names them).
  env.set("CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS", "3");
  std::vector<test_support::StandinModel> many;
  for (int i = 0; i < 10000; ++i) many.push_back(model("model-" + std::to_string(i) + ":latest"));
  many.push_back(model("qwen2.5-coder:1.5b"));
  engine.set_models(std::move(many));
  test_support::Http1Connection conn(b.backend->port());
  // A long client timeout, because listing and matching 10,001 models can take far longer than an
  // ordinary request.
  const auto r = conn.request("GET", "/model-selection/current", {b.backend->token_header()}, {}, 60s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // qwen2.5-coder:1.5b is among the 10,001 listed and matches, so only the embedding model is
  // missing.
  EXPECT_EQ(factors(*r), std::vector<std::string>{"model_missing:nomic-embed-text"});
  engine.set_models({model("nomic-embed-text"), model("qwen2.5-coder:1.5b")});
  // An engine that accepts and never answers: the probe's time-out, then the report.
  Reply silent;
  silent.never_answer = true;
  // The version probe never gets a reply. The one-second timeout ends it, and the report still
  // arrives with ollama_unhealthy as its first factor.
  engine.on("/api/version", silent);
  const HttpResponse hung = b.get("/model-selection/current");
  EXPECT_EQ(hung.status, 200);
  EXPECT_EQ(factors(hung)[0], "ollama_unhealthy");
}

}  // namespace
