// The evaluation's inputs from the hardware profile (recorded probe outputs) and the engine stand-in:
// a stopped, failing, empty, remote or unlistable engine, no GPU, a 0 MB GPU; and the start-up policy
// task in both modes, with the dogfood recorder on and off.

#include "policy/policy_evaluation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "common/logging.hpp"
#include "machine.hpp"
#include "support/async_run.hpp"
#include "support/wait.hpp"

namespace {

using namespace policy_4gb;
using namespace std::chrono_literals;
using test_support::Reply;

using policy_test::model;

class Evaluation : public ::testing::Test, public policy_test::Machine {
 protected:
  ~Evaluation() override { logging::apply(logging::Filter::info_default(), false); }
  // The hardware profile detected and cached, so that engine requests count the evaluation's alone.
  void warm_hardware() {
    test_support::run_async(hardware::detect_local_hardware(*hardware_cache, endpoints));
    engine_requests_before = engine.requests().size();
  }
  std::vector<std::string> paths_since_warm() const {
    std::vector<std::string> out;
    const auto all = engine.requests();
    for (std::size_t i = engine_requests_before; i < all.size(); ++i) out.push_back(all[i].path);
    return out;
  }
  ApplicabilityInputs inputs(ModelSelectionConfig config = {}) {
    return test_support::run_async(evaluation_inputs(sources(), std::move(config)));
  }
  void run_startup(PolicyServices& services) {
    test_support::run_async([&]() -> boost::asio::awaitable<bool> {
      co_await policy_startup_task(services, sources());
      co_return true;
    }());
  }

  logging::Capture capture;
  std::size_t engine_requests_before = 0;
};

TEST_F(Evaluation, AHealthyLocalEngineOnASmallGpu) {
  gpu(4096);
  warm_hardware();
  ModelSelectionConfig config;
  config.chat_manual = true;
  config.chat_model = "qwen2.5-coder:3b";
  const ApplicabilityInputs in = inputs(config);
  EXPECT_EQ(in.vram_mb, 4096u);
  EXPECT_FALSE(in.hardware_incompatible);
  EXPECT_TRUE(in.ollama_local);
  EXPECT_TRUE(in.ollama_healthy);
  EXPECT_TRUE(in.digests_resolvable);
  EXPECT_FALSE(in.agent_session_active);
  EXPECT_EQ(in.installed_models, (std::vector<std::string>{"nomic-embed-text:latest", "qwen2.5-coder:1.5b"}));
  EXPECT_EQ(in.selection, config);
  // One probe, then the listing of every model (embedding models included); nothing is loaded.
  EXPECT_EQ(paths_since_warm(), (std::vector<std::string>{"/api/version", "/api/tags", "/api/show", "/api/show"}));
}

TEST_F(Evaluation, AnEngineThatDoesNotAnswerIsNeverListed) {
  logging::apply(logging::Filter::parse("policy_4gb=debug").value(), false);
  gpu(4096);
  warm_hardware();
  engine.on("/api/version", Reply::json(500, R"({"error":"boom"})"));
  ApplicabilityInputs in = inputs();
  EXPECT_FALSE(in.ollama_healthy);
  EXPECT_TRUE(in.installed_models.empty());
  EXPECT_FALSE(in.digests_resolvable);
  EXPECT_EQ(paths_since_warm(), std::vector<std::string>{"/api/version"});

  use_endpoint(closed_endpoint());
  in = inputs();
  EXPECT_FALSE(in.ollama_healthy);
  EXPECT_TRUE(in.ollama_local);
  EXPECT_FALSE(in.digests_resolvable);
  EXPECT_EQ(capture.count("[policy_4gb] list models failed"), 0u);
  EXPECT_EQ(in.vram_mb, 4096u);  // the cached local profile
}

TEST_F(Evaluation, ListingFailuresLeaveNoNames) {
  logging::apply(logging::Filter::parse("policy_4gb=debug").value(), false);
  warm_hardware();
  const struct {
    Reply tags;
    std::string error;
  } cases[] = {
      {Reply::json(500, "{}"), "Ollama returned HTTP 500 Internal Server Error"},
      {Reply::json(200, "{"), ""},
      {Reply::json(200, R"({"models":[{"name":"a","size":-1}]})"), ""},
  };
  for (const auto& c : cases) {
    engine.once("/api/tags", c.tags);
    capture.clear();
    const ApplicabilityInputs in = inputs();
    EXPECT_TRUE(in.ollama_healthy);
    EXPECT_TRUE(in.installed_models.empty());
    EXPECT_FALSE(in.digests_resolvable);
    ASSERT_EQ(capture.count("[policy_4gb] list models failed error=\"" + c.error, logging::Level::Debug), 1u)
        << (capture.events().empty() ? "" : capture.events().back().message);
  }
  // No model installed: healthy, but nothing to resolve.
  engine.set_models({});
  const ApplicabilityInputs empty = inputs();
  EXPECT_TRUE(empty.ollama_healthy);
  EXPECT_TRUE(empty.installed_models.empty());
  EXPECT_FALSE(empty.digests_resolvable);
}

TEST_F(Evaluation, ARemoteEngineIsStillListedAndTheLocalGpuCounts) {
  gpu(0);
  use_endpoint(engine.remote_base_url());
  const ApplicabilityInputs in = inputs();
  EXPECT_FALSE(in.ollama_local);
  EXPECT_TRUE(in.ollama_healthy);
  EXPECT_TRUE(in.digests_resolvable);
  EXPECT_EQ(in.installed_models.size(), 2u);
  // 0 MB is a GPU memory figure: present, and not a hardware mismatch.
  EXPECT_EQ(in.vram_mb, 0u);
  EXPECT_FALSE(in.hardware_incompatible);
}

TEST_F(Evaluation, NoGpuFound) {
  const ApplicabilityInputs in = inputs();
  EXPECT_FALSE(in.vram_mb);
  EXPECT_TRUE(in.hardware_incompatible);
}

TEST_F(Evaluation, TheStartupTaskPublishesTheShadowRecord) {
  gpu(4096);
  env.set("CORVANTI_4GB_DOGFOOD", "record");
  PolicyServices services(PolicyMode::Shadow, policy_dogfood::dogfood_mode_from_env());
  services.dogfood.init_from_env();
  run_startup(services);
  const PolicyRecord record = services.state.current_policy();
  EXPECT_EQ(record, shadow_record("all_criteria_met"));
  EXPECT_EQ(services.dogfood.snapshot().inactive_reason, "policy_not_applied:all_criteria_met");
  EXPECT_EQ(capture.count("[startup] 4GB policy authoritative snapshot ready mode=\"shadow\" applied=false "
                          "qualification_state=\"missing\" selection_source=\"automatic_recommendation\" "
                          "reason=all_criteria_met",
                          logging::Level::Info),
            1u);
  EXPECT_TRUE(engine.requests_to("/api/generate").empty());
  EXPECT_TRUE(engine.requests_to("/api/chat").empty());
  EXPECT_TRUE(engine.requests_to("/api/pull").empty());
}

TEST_F(Evaluation, TheStartupTaskWithTheEngineStoppedAndTheRecorderOff) {
  use_endpoint(closed_endpoint());
  PolicyServices services(PolicyMode::Shadow, policy_dogfood::DogfoodMode::Off);
  run_startup(services);
  const std::string status =
      "blocked:vram_out_of_tier:0 (need 1..=4096),ollama_unhealthy,digests_unresolvable,hardware_incompatible,"
      "model_missing:nomic-embed-text,model_missing:qwen2.5-coder:1.5b";
  EXPECT_EQ(services.state.current_policy().status, status);
  EXPECT_FALSE(services.dogfood.snapshot().inactive_reason);
  EXPECT_EQ(capture.count("selection_source=\"automatic_recommendation\" reason=" + status, logging::Level::Info), 1u);
}

TEST_F(Evaluation, StartingThePolicy) {
  // Mode off: the mode-off record at once, no task, no line.
  auto off = std::make_shared<PolicyServices>(PolicyMode::Off, policy_dogfood::DogfoodMode::Off);
  boost::asio::io_context io;
  start_policy(io.get_executor(), off, shared_endpoints, hardware_cache);
  EXPECT_EQ(off->state.current_policy(), mode_off_record());
  EXPECT_EQ(io.run(), 0u);
  EXPECT_EQ(capture.count("authoritative snapshot ready"), 0u);

  // Shadow: readers see the default record until the evaluation has finished.
  std::atomic<bool> release{false};
  Reply held = Reply::json(200, R"({"version":"0.6.0"})");
  held.answer_when = [&] { return release.load(); };
  held.hold_deadline = 20s;
  engine.once("/api/version", held);
  auto shadow = std::make_shared<PolicyServices>(PolicyMode::Shadow, policy_dogfood::DogfoodMode::Off);
  PolicyServices& services = *shadow;
  io.restart();
  start_policy(io.get_executor(), shadow, shared_endpoints, hardware_cache);
  std::thread loop([&] { io.run(); });
  const bool probing = test_support::eventually([&] { return !engine.requests_to("/api/version").empty(); });
  const PolicyRecord during = services.state.current_policy();
  release = true;
  loop.join();  // the task has ended: the loop ran out of work
  ASSERT_TRUE(probing);
  EXPECT_EQ(during, default_record());
  EXPECT_EQ(services.state.current_policy().reason->text(), "mode_shadow");
  EXPECT_EQ(capture.count("authoritative snapshot ready"), 1u);
}

}  // namespace
