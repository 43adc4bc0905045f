// GET /recommend-model, GET /recommend-defaults, GET /disk-space and GET /concurrency-status.

#include "common/saturating.hpp"
#include "http/json_body.hpp"
#include "model_catalog/registry.hpp"
#include "server_core/api_error.hpp"
#include "shadow/shadow_planner.hpp"
#include "ollama/client.hpp"
#include "ollama/url.hpp"
#include "routes/ollama.hpp"
#include "routes/ollama_log.hpp"

namespace routes::ollama {

// ---- GET /recommend-model, GET /recommend-defaults ----

DefaultsBudget defaults_budget(const hardware::HardwareInfo& profile) {
  DefaultsBudget out;
  std::uint64_t ram_mb = profile.total_ram_mb;
  out.vram_mb = profile.gpu_vram_mb;
  if (profile.inference_remote) {
    out.vram_mb = kRemoteVramMb;
    ram_mb = kRemoteRamMb;
  }
  out.budget_mb = out.vram_mb && *out.vram_mb != 0 ? *out.vram_mb : ram_mb / 2;
  return out;
}

asio::awaitable<http::Response> recommend_model(const OllamaServices& services) {
  const std::string base = co_await services.endpoints.get_ollama_url();
  if (::ollama::client::is_remote_url(base)) {
    ListingResult listing = co_await ::ollama::capabilities::list_installed_models(services.endpoints);
    if (!listing) {
      co_return api_error::ApiError{api_error::code::recommend_model_failed,
                                    "Failed to list models: " + listing.error().message, std::nullopt}
          .into_response();
    }
    co_return http::json_reply(hardware::recommend_for_remote(std::move(listing).value()));
  }
  hardware::HardwareInfo profile =
      co_await hardware::detect_local_hardware(services.hardware_cache, services.endpoints);
  co_return http::json_reply(hardware::ModelRecommendation{std::move(profile.recommended_model),
                                                           std::move(profile.recommended_model_reason), false, {}});
}

asio::awaitable<http::Response> recommend_defaults(const OllamaServices& services) {
  const hardware::HardwareInfo profile =
      co_await hardware::inference_profile(services.hardware_cache, services.endpoints);
  const DefaultsBudget budget = defaults_budget(profile);
  registry::RoleModelSelection selection = registry::recommend_from_registry(budget.vram_mb, budget.budget_mb);
  shadow_planner::compare_registry_pick(services.shadow_mode, "recommend_from_registry", budget.vram_mb, selection);
  route_log()->info("[recommend-defaults] remote={} {}", profile.inference_remote ? "true" : "false", selection.reason);
  co_return http::json_reply(selection);
}

// ---- GET /disk-space, GET /concurrency-status ----

DiskSpaceResponse disk_space_reply(const hardware::HardwareInfo& profile, const std::vector<InstalledModel>& models) {
  DiskSpaceResponse out;
  out.inference_remote = profile.inference_remote;
  if (!profile.inference_remote) {
    out.disk_free_mb = profile.disk_free_mb.value_or(0);
    out.disk_total_mb = profile.disk_total_mb.value_or(0);
  }
  out.model_count = models.size();
  out.models.reserve(models.size());
  for (const InstalledModel& m : models) {
    const std::uint64_t mb = m.size_bytes >> 20;
    out.model_storage_mb = saturating::add(out.model_storage_mb, mb);
    out.models.push_back(DiskModel{m.name, mb});
  }
  return out;
}

ConcurrencyStatus concurrency_status_of(const std::optional<concurrency_limiter::LimiterSnapshot>& limiter) {
  ConcurrencyStatus out;
  if (!limiter || !limiter->semaphore) {
    out.error = "concurrency limiter not initialized";
    return out;
  }
  out.max_concurrent = limiter->max_concurrent;
  out.available = limiter->semaphore->available_permits();
  const std::uint64_t free_now = limiter->semaphore->available_permits();
  out.in_use = out.max_concurrent > free_now ? out.max_concurrent - free_now : 0;
  return out;
}

asio::awaitable<http::Response> disk_space(const OllamaServices& services) {
  const hardware::HardwareInfo profile =
      co_await hardware::inference_profile(services.hardware_cache, services.endpoints);
  ListingResult listing = co_await ::ollama::capabilities::list_installed_models(services.endpoints);
  if (!listing) {
    co_return api_error::ApiError{api_error::code::disk_space_failed,
                                  "Failed to list models: " + listing.error().message, std::nullopt}
        .into_response();
  }
  co_return http::json_reply(disk_space_reply(profile, *listing));
}

asio::awaitable<http::Response> concurrency_status(const OllamaServices& services) {
  co_return http::json_reply(concurrency_status_of(services.scheduling.limiter().snapshot()));
}

}  // namespace routes::ollama
