#pragma once
// The machine of the policy's evaluation tests: the engine stand-in as the configured endpoint of the
// machine's endpoints (with
// "nomic-embed-text:latest" and "qwen2.5-coder:1.5b" installed), nvidia-smi answering from recorded
// output, the engine variables and the dogfood folder set for the test, and the hardware cache empty.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hardware/hardware.hpp"
#include "ollama/client.hpp"
#include "policy/policy_evaluation.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/recorded_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace policy_test {

inline test_support::StandinModel model(std::string name, std::vector<std::string> capabilities = {"completion"}) {
  test_support::StandinModel m;
  m.name = std::move(name);
  m.capabilities = std::move(capabilities);
  return m;
}

class Machine {
 public:
  Machine() {
    for (const char* v : {"OLLAMA_URL", "CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS", "CORVANTI_OLLAMA_HEALTH_CONNECT_TIMEOUT_SECS",
                          "CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS", "CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS",
                          "CORVANTI_4GB_DOGFOOD"}) {
      env.unset(v);
    }
    env.set("CORVANTI_POLICY_DOGFOOD_DIR", dogfood_dir().string());
    use_endpoint(engine.base_url());
    engine.set_models({model("nomic-embed-text:latest", {"embedding"}), model("qwen2.5-coder:1.5b")});
  }
  ~Machine() = default;
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  void use_endpoint(const std::string& url) { endpoints.set_ollama_url(url, ollama::client::EndpointSource::configured()); }
  // The GPU as nvidia-smi reports it (none: the tool is missing); the hardware cache is emptied so
  // that the next evaluation detects it.
  void gpu(std::optional<std::uint64_t> mb) {
    test_support::forget_hardware(*hardware_cache);
    if (mb) {
      tools.output(test_support::tools::kNvidiaGpu, "NVIDIA GeForce GTX 1650, " + std::to_string(*mb) + "\n");
    } else {
      tools.reply(test_support::tools::kNvidiaGpu, test_support::not_started());
    }
  }
  std::filesystem::path dogfood_dir() const { return home.path() / "dogfood"; }
  std::string closed_endpoint() const { return "http://127.0.0.1:" + std::to_string(test_support::closed_port()); }

  test_support::TempHome home;
  test_support::ScopedEnv env;
  test_support::EngineStandin engine;
  test_support::RecordedTools tools;
  // The engine endpoints the evaluations reach and the hardware cache they read, detecting with the
  // recorded tools (both shared with a start-up task the test starts).
  std::shared_ptr<ollama::client::Endpoints> shared_endpoints = std::make_shared<ollama::client::Endpoints>();
  ollama::client::Endpoints& endpoints = *shared_endpoints;
  std::shared_ptr<hardware::HardwareProfileCache> hardware_cache =
      std::make_shared<hardware::HardwareProfileCache>(tools.sources());
  // What the evaluations read.
  policy_4gb::EvaluationSources sources() { return {endpoints, *hardware_cache}; }
};

}  // namespace policy_test
