#pragma once
// The health and hardware routes, all GET, none with a query or a body: whether the backend is alive,
// whether the engine can be reached, the CPU load, the hardware profile, the GPU memory in use and the
// installed models. Only GET /health passes the token check without the token.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hardware/hardware.hpp"
#include "hardware/hardware_profiler.hpp"
#include "http/router.hpp"
#include "ollama/capabilities.hpp"
#include "wire_types/json/record.hpp"

namespace routes::health {

// {"status":"ok"}
struct HealthStatus {
  std::string status = "ok";
};

inline constexpr auto wire_record(wire_types::For<HealthStatus>) {
  using namespace wire_types::decl;
  return record<HealthStatus>("HealthStatus", required("status", &HealthStatus::status));
}

// The reply of /health/details.
struct OllamaStatus {
  std::string status = "ok";
  std::string version = "0.1.12";
  bool ollama_online = false;
  std::string ollama_host;
  std::string ollama_port;
};

inline constexpr auto wire_record(wire_types::For<OllamaStatus>) {
  using namespace wire_types::decl;
  using R = OllamaStatus;
  return record<R>("OllamaStatus", required("status", &R::status), required("version", &R::version),
                   required("ollama_online", &R::ollama_online), required("ollama_host", &R::ollama_host),
                   required("ollama_port", &R::ollama_port));
}

// The reply of /models and /local-models.
struct ModelsResponse {
  std::vector<::ollama::capabilities::InstalledModel> models;
};

inline constexpr auto wire_record(wire_types::For<ModelsResponse>) {
  using namespace wire_types::decl;
  return record<ModelsResponse>("ModelsResponse", required("models", &ModelsResponse::models));
}

// The host and port of an engine base URL: the parsed host (IPv6 in brackets), "127.0.0.1" when it has
// none; the explicit port, "11434" when there is none (a scheme's default port counts as none);
// ("127.0.0.1", "11434") when the URL does not parse.
std::pair<std::string, std::string> host_port_or_default(std::string_view base_url);

// GET /health: {"status":"ok"} at once.
boost::asio::awaitable<http::Response> health();
// GET /health/details: probes the engine (recording the connection status), then reads the endpoint.
boost::asio::awaitable<http::Response> health_details(::ollama::client::Endpoints& endpoints);
// GET /ollama-health-details: probes the engine, then answers the recorded connection status (a
// placeholder status while none is recorded).
boost::asio::awaitable<http::Response> ollama_health_details(::ollama::client::Endpoints& endpoints);
// GET /system-health: the CPU-load reading.
boost::asio::awaitable<http::Response> system_health(const hardware_profiler::BusyReadings& cpu_load);
// GET /hardware: the inference profile.
boost::asio::awaitable<http::Response> hardware(::hardware::HardwareProfileCache& cache,
                                                const ::ollama::client::Endpoints& endpoints);
// GET /vram-status: the GPU memory, locally from the GPU probes (and the engine's loaded models when
// the probe gives no used figure), or for a remote engine from its loaded models.
boost::asio::awaitable<http::Response> vram_status(const ::hardware::ProbeSources& probes,
                                                   const ::ollama::client::Endpoints& endpoints);
// GET /models (chat-capable models) and GET /local-models (every model); a failed listing is answered
// 200 in plain text: "Failed to list models: <error>" / "Failed to list local models: <error>".
boost::asio::awaitable<http::Response> models(const ::ollama::client::Endpoints& endpoints);
boost::asio::awaitable<http::Response> local_models(const ::ollama::client::Endpoints& endpoints);

// The eight routes, in that order.
// What the route group uses of the process: the CPU-load readings, the hardware profile cache (with
// its probe sources) and the engine endpoints with their connection status.
struct HealthServices {
  std::shared_ptr<const hardware_profiler::BusyReadings> cpu_load;
  std::shared_ptr<::hardware::HardwareProfileCache> hardware_cache;
  std::shared_ptr<::ollama::client::Endpoints> endpoints;
};

http::Router router(HealthServices services);

}  // namespace routes::health
