#include "routes/health.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "hardware/hardware.hpp"
#include "hardware/hardware_profiler.hpp"
#include "http/json_body.hpp"
#include "ollama/client.hpp"

namespace routes::health {

namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& health_log() {
  static const auto logger = logging::get("routes::health");
  return logger;
}

// A model listing as the two model routes answer it.
asio::awaitable<http::Response> listing_reply(const ::ollama::client::Endpoints& endpoints, bool all) {
  ::hardware::ListingResult listing = corvanti::err(ollama::capabilities::ListingError{});
  if (all) {
    listing = co_await ollama::capabilities::list_all_installed_models(endpoints);
  } else {
    listing = co_await ollama::capabilities::list_installed_models(endpoints);
  }
  if (!listing) {
    std::string text = (all ? "Failed to list local models: " : "Failed to list models: ") + listing.error().message;
    health_log()->debug("{}", text::loggable(text));
    co_return http::Response::text(200, std::move(text));
  }
  co_return http::json_reply(ModelsResponse{std::move(listing).value()});
}

}  // namespace

std::pair<std::string, std::string> host_port_or_default(std::string_view base_url) {
  auto url = ollama::client::parse_url(base_url);
  if (!url) return {"127.0.0.1", "11434"};
  using Kind = ollama::client::ParsedUrl::HostKind;
  std::string host = url->host_kind == Kind::None || url->host.empty() ? std::string("127.0.0.1") : url->host;
  std::string port = url->port ? std::to_string(*url->port) : std::string("11434");
  return {std::move(host), std::move(port)};
}

namespace {

// The body of GET /health never changes: written once.
const std::string& health_body() {
  static const std::string body = wire_types::to_compact(HealthStatus{}).value();
  return body;
}

}  // namespace

asio::awaitable<http::Response> health() { co_return http::Response::json(200, health_body()); }

asio::awaitable<http::Response> health_details(::ollama::client::Endpoints& endpoints) {
  OllamaStatus status;
  status.ollama_online = co_await endpoints.probe_connection();
  const std::string base = co_await endpoints.get_ollama_url();
  std::tie(status.ollama_host, status.ollama_port) = host_port_or_default(base);
  co_return http::json_reply(status);
}

asio::awaitable<http::Response> ollama_health_details(::ollama::client::Endpoints& endpoints) {
  (void)co_await endpoints.probe_connection();
  if (auto recorded = endpoints.last_connection_status()) co_return http::json_reply(*recorded);
  ollama::client::OllamaConnectionStatus placeholder;
  placeholder.online = false;
  placeholder.kind = ollama::client::OllamaConnectionKind::Other;
  placeholder.code = "unknown";
  placeholder.message = "[HARDWARE] Ainda n\u00e3o houve tentativa de conex\u00e3o com o Ollama.";
  const std::string base = co_await endpoints.get_ollama_url();
  std::tie(placeholder.url_host, placeholder.url_port) = host_port_or_default(base);
  placeholder.checked_at_ms = 0;
  co_return http::json_reply(placeholder);
}

asio::awaitable<http::Response> system_health(const hardware_profiler::BusyReadings& cpu_load) {
  co_return http::json_reply(cpu_load.status());
}

asio::awaitable<http::Response> hardware(::hardware::HardwareProfileCache& cache,
                                         const ::ollama::client::Endpoints& endpoints) {
  co_return http::json_reply(co_await ::hardware::inference_profile(cache, endpoints));
}

asio::awaitable<http::Response> vram_status(const ::hardware::ProbeSources& probes,
                                            const ::ollama::client::Endpoints& endpoints) {
  const std::string base = co_await endpoints.get_ollama_url();
  if (ollama::client::is_remote_url(base)) {
    const std::string host = ::hardware::host_label(base);
    const std::optional<std::uint64_t> loaded = co_await ::hardware::loaded_vram_mb(endpoints, base);
    const bool holds = loaded && *loaded > 0;
    ::hardware::GpuStatus status;
    status.has_gpu = true;
    status.gpu_name = (holds ? "Remote GPU (" : "Remote Ollama (") + host + ")";
    status.vram_total_mb = 0;
    if (holds) status.vram_used_mb = *loaded;
    status.source = "remote_ollama";
    co_return http::json_reply(status);
  }

  auto probe = [&probes] { return ::hardware::gpu_status(probes); };
  ::hardware::GpuStatus status = co_await runtime::run_blocking(std::move(probe));
  if (status.has_gpu && !status.vram_used_mb) {
    if (auto loaded = co_await ::hardware::loaded_vram_mb(endpoints, base)) {
      status.vram_used_mb = *loaded;
      if (status.vram_total_mb != 0) {
        status.vram_free_mb = status.vram_total_mb > *loaded ? status.vram_total_mb - *loaded : 0;
      }
    }
  }
  co_return http::json_reply(status);
}

asio::awaitable<http::Response> models(const ::ollama::client::Endpoints& endpoints) {
  co_return co_await listing_reply(endpoints, false);
}

asio::awaitable<http::Response> local_models(const ::ollama::client::Endpoints& endpoints) {
  co_return co_await listing_reply(endpoints, true);
}

http::Router router(HealthServices services) {
  http::Router group;
  const std::shared_ptr<::ollama::client::Endpoints>& endpoints = services.endpoints;
  group.get("/health", [](http::Request&) { return health(); });
  group.get("/health/details", [endpoints](http::Request&) { return health_details(*endpoints); });
  group.get("/ollama-health-details", [endpoints](http::Request&) { return ollama_health_details(*endpoints); });
  group.get("/system-health", [cpu_load = services.cpu_load](http::Request&) { return system_health(*cpu_load); });
  group.get("/hardware",
            [cache = services.hardware_cache, endpoints](http::Request&) { return hardware(*cache, *endpoints); });
  group.get("/vram-status", [cache = services.hardware_cache, endpoints](http::Request&) {
    return vram_status(cache->sources(), *endpoints);
  });
  group.get("/models", [endpoints](http::Request&) { return models(*endpoints); });
  group.get("/local-models", [endpoints](http::Request&) { return local_models(*endpoints); });
  return group;
}

}  // namespace routes::health
