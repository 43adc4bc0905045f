#include "policy/policy_evaluation.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "hardware/hardware.hpp"
#include "ollama/capabilities.hpp"
#include "ollama/client.hpp"
#include "ollama/url.hpp"

namespace policy_4gb {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get_target("policy_4gb");
  return logger;
}

}  // namespace

asio::awaitable<ApplicabilityInputs> evaluation_inputs(EvaluationSources sources, ModelSelectionConfig config) {
  ollama::client::Endpoints& endpoints = sources.endpoints;
  ApplicabilityInputs in;
  const hardware::HardwareInfo hardware = co_await hardware::detect_local_hardware(sources.hardware, endpoints);
  in.vram_mb = hardware.gpu_vram_mb;
  in.hardware_incompatible = !hardware.gpu_vram_mb.has_value();

  const std::string base = co_await endpoints.get_ollama_url();
  in.ollama_local = !ollama::client::is_remote_url(base);
  in.ollama_healthy = co_await endpoints.probe_connection();

  if (in.ollama_healthy) {
    auto listing = co_await ollama::capabilities::list_all_installed_models(endpoints);
    if (listing) {
      in.installed_models.reserve(listing->size());
      for (auto& model : *listing) in.installed_models.push_back(std::move(model.name));
      in.digests_resolvable = !in.installed_models.empty();
    } else {
      log()->debug("[policy_4gb] list models failed error={}", text::debug_quoted(listing.error().message));
    }
  }
  in.selection = std::move(config);
  in.agent_session_active = false;
  co_return in;
}

asio::awaitable<ApplicabilityResult> evaluate(EvaluationSources sources, ModelSelectionConfig config, PolicyMode mode) {
  const ApplicabilityInputs inputs = co_await evaluation_inputs(sources, std::move(config));
  co_return shadow_diagnosis(inputs, mode);
}

asio::awaitable<void> policy_startup_task(PolicyServices& policy, EvaluationSources sources) {
  {
    ApplicabilityResult result = co_await evaluate(sources, ModelSelectionConfig{}, policy.state.mode());
    policy.state.set_current_policy(shadow_record(std::move(result.reason)));
  }
  const PolicyRecord record = policy.state.current_policy();
  policy.dogfood.record_policy_state();
  log()->info(
      "[startup] 4GB policy authoritative snapshot ready mode={} applied={} qualification_state={} "
      "selection_source={} reason={}",
      text::debug_quoted(mode_name(record.mode)), record.applied ? "true" : "false",
      text::debug_quoted(qualification_state_text(record.qualification_state)),
      text::debug_quoted(selection_source_text(record.selection_source)), record.status);
}

void start_policy(const asio::any_io_executor& ex, std::shared_ptr<PolicyServices> policy,
                  std::shared_ptr<ollama::client::Endpoints> endpoints,
                  std::shared_ptr<hardware::HardwareProfileCache> hardware) {
  if (policy->state.mode() == PolicyMode::Off) {
    policy->state.set_current_policy(mode_off_record());
    return;
  }
  PolicyServices& services = *policy;
  const EvaluationSources sources{*endpoints, *hardware};
  asio::co_spawn(ex, policy_startup_task(services, sources),
                 [keep = std::move(policy), keep_endpoints = std::move(endpoints),
                  keep_hardware = std::move(hardware)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log()->error("[policy_4gb] start-up policy task failed: {}", ex.what());
    } catch (...) {
      log()->error("[policy_4gb] start-up policy task failed");
    }
  });
}

}  // namespace policy_4gb
