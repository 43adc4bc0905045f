#pragma once
// The model management routes, over the engine endpoint and the hardware profile:
//   POST /ollama-url           switch the context's engine endpoint (in memory only)
//   GET  /recommend-model      one recommended chat model for the endpoint in force
//   GET  /recommend-defaults   a default model per role, planned against the hardware's memory
//   POST /pull, DELETE /delete, POST /tokenize, GET /api/ps   one engine call each, passed on
//   GET  /disk-space           free room of the model disk and the size of the chat models
//   GET  /concurrency-status   the engine concurrency limiter's permits
//
// The routes keep no state of their own: handlers reach the engine endpoint, the engine client, the
// hardware profile, the planning caches and the limiter only through `OllamaServices`, filled by the
// application (the endpoint switch through the operations of `EndpointSwitch` made from them). None of them takes a limiter slot or the engine permit; each engine call reads the
// endpoint afresh, so a switch takes effect on the next call. Engine URLs are built from the stored
// endpoint with trailing white space and "/" removed (`ollama::client::api_url`); the endpoint text
// itself is stored and echoed as received. Endpoints set here keep the address rules they were
// validated with at connect time (see ollama/client.hpp). Log lines never carry the user-info of a
// URL, and client texts in them are escaped.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "hardware/hardware.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "shadow/shadow_budget.hpp"
#include "ollama/capabilities.hpp"
#include "ollama/client.hpp"
#include "ollama/url.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "server_core/api_error.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/json/record.hpp"
#include "wire_types/ollama.hpp"
#include "wire_types/queries.hpp"

namespace routes::ollama {

namespace asio = boost::asio;
using ::ollama::capabilities::InstalledModel;
using ListingResult = corvanti::Result<std::vector<InstalledModel>, ::ollama::capabilities::ListingError>;

// What the route group uses of the process: the objects that own the state.
struct OllamaServices {
  // The engine endpoint (read afresh for every engine call), the shared engine client of model
  // operations and the connectivity probe of the endpoint in force, which records its outcome.
  ::ollama::client::Endpoints& endpoints;
  // Whether generations or engine work are in flight (generation count, engine permit, limiter), and
  // the limiter.
  const concurrency_limiter::EngineScheduling& scheduling;
  // The local profile (the 60-second cache), which the profile of whatever runs inference starts from.
  hardware::HardwareProfileCache& hardware_cache;
  // What an endpoint change makes stale besides the hardware cache: the capability snapshot and the
  // accepted remote capability statement.
  resource_plan::CapabilitySnapshotCache& capability_snapshots;
  remote_handshake::HandshakeRecord& handshakes;
  // How the endpoint validation looks names up.
  ::ollama::client::Resolver resolver = ::ollama::client::system_resolve;
  // The shadow budget mode that start-up read (the recommended-defaults route's diagnostics).
  shadow_budget::ShadowBudgetMode shadow_mode = shadow_budget::ShadowBudgetMode::Off;
};

// What POST /ollama-url does to the process, as operations: those of the objects of `OllamaServices`
// (`endpoint_switch`), or stand-ins that let a test follow the steps.
struct EndpointSwitch {
  // The engine endpoint as stored, and its replacement with a text that passed validation (the
  // connections to it then keep to the address rules of `allow_private`).
  std::function<asio::awaitable<std::string>()> get_ollama_url;
  std::function<void(std::string url, bool allow_private)> set_ollama_url;
  // The connectivity probe of the endpoint in force, which records its outcome; true when online.
  std::function<asio::awaitable<bool>()> probe_connection;
  // The chat-capable installed models of the endpoint in force.
  std::function<asio::awaitable<ListingResult>()> list_installed_models;
  // Whether generations or engine work are in flight.
  std::function<bool()> generation_in_flight;
  // What an endpoint change makes stale: the hardware cache (after a running detection has stored its
  // result), the capability snapshot and the accepted remote capability statement.
  std::function<asio::awaitable<void>()> clear_hardware_cache;
  std::function<void()> clear_capability_snapshot;
  std::function<void()> clear_accepted_handshake;
  // How the endpoint validation looks names up.
  ::ollama::client::Resolver resolver = ::ollama::client::system_resolve;
};

// The operations of the endpoint switch on the objects of `services`.
EndpointSwitch endpoint_switch(const OllamaServices& services);

// ---- POST /ollama-url ----

// The reply of POST /ollama-url: keys in this order, all always present (absent values null).
struct OllamaUrlResponse {
  bool ok = false;
  bool ollama_online = false;
  std::vector<InstalledModel> models;
  bool is_remote = false;
  std::optional<std::string> recommended_model;
  std::optional<std::string> recommended_model_reason;
  std::optional<std::string> error;
  friend bool operator==(const OllamaUrlResponse&, const OllamaUrlResponse&) = default;
};

inline constexpr auto wire_record(wire_types::For<OllamaUrlResponse>) {
  using namespace wire_types::decl;
  using R = OllamaUrlResponse;
  return record<R>("OllamaUrlResponse", required("ok", &R::ok), required("ollama_online", &R::ollama_online),
                   required("models", &R::models), required("is_remote", &R::is_remote),
                   optional("recommended_model", &R::recommended_model),
                   optional("recommended_model_reason", &R::recommended_model_reason),
                   optional("error", &R::error));
}

// POST /ollama-url: the mutate guard; a change while work is in flight is refused with 409
// "OLLAMA_URL_BUSY" unless forced; the URL is validated (name lookup on the blocking pool) and
// stored as received, a refusal answered 200 with "ok" false and the refusal text; on a change the
// hardware cache, the capability snapshot and the accepted handshake are emptied; then the endpoint
// in force is probed and, when online, its chat models listed (with a recommendation for a remote
// endpoint).
asio::awaitable<http::Response> set_ollama_url(const EndpointSwitch& services, http::Request& request,
                                               wire_types::ForceQuery query, wire_types::SetOllamaUrlRequest body);

// ---- engine model operations ----

// The 502 of an engine status outside 200..299: `code`, "Ollama returned HTTP <status> <reason>".
api_error::ApiError engine_status_error(std::string_view code, unsigned status);

// The reply of DELETE /delete: the model as sent, and true.
struct DeleteReply {
  std::string model;
  bool ok = true;
};

inline constexpr auto wire_record(wire_types::For<DeleteReply>) {
  using namespace wire_types::decl;
  return record<DeleteReply>("DeleteReply", required("model", &DeleteReply::model), required("ok", &DeleteReply::ok));
}

// POST /pull (guard, name check; the engine answers when the download has ended), DELETE /delete
// (guard, name check; the engine's body is not read), POST /tokenize (name check), GET /api/ps. The
// engine's JSON reply is passed on through JsonValue (keys of every object in byte order).
asio::awaitable<http::Response> pull(const OllamaServices& services, http::Request& request,
                                     wire_types::PullRequest body);
asio::awaitable<http::Response> delete_model(const OllamaServices& services, http::Request& request,
                                             DeleteRequest body);
asio::awaitable<http::Response> tokenize(const OllamaServices& services, wire_types::TokenizeRequest body);
asio::awaitable<http::Response> ps(const OllamaServices& services);

// ---- GET /recommend-model, GET /recommend-defaults ----

// The VRAM and memory budget of the per-role defaults: a remote engine counts as 16384 MB of VRAM
// (32768 MB of RAM); otherwise the profile's VRAM and RAM. The budget is the VRAM when present and
// not 0, else half the RAM.
struct DefaultsBudget {
  std::optional<std::uint64_t> vram_mb;
  std::uint64_t budget_mb = 0;
  friend bool operator==(const DefaultsBudget&, const DefaultsBudget&) = default;
};
inline constexpr std::uint64_t kRemoteVramMb = 16384;
inline constexpr std::uint64_t kRemoteRamMb = 32768;
DefaultsBudget defaults_budget(const hardware::HardwareInfo& profile);

// GET /recommend-model: remote endpoint: the best of its listed chat models (500
// "recommend_model_failed" when they cannot be listed); local: the profile's recommendation, no models.
asio::awaitable<http::Response> recommend_model(const OllamaServices& services);
// GET /recommend-defaults: the per-role defaults of `registry::recommend_from_registry` for the
// profile's budget, shown to the shadow diagnostics, logged, answered.
asio::awaitable<http::Response> recommend_defaults(const OllamaServices& services);

// ---- GET /disk-space, GET /concurrency-status ----

struct DiskModel {
  std::string name;
  std::uint64_t size_mb = 0;
  friend bool operator==(const DiskModel&, const DiskModel&) = default;
};

inline constexpr auto wire_record(wire_types::For<DiskModel>) {
  using namespace wire_types::decl;
  return record<DiskModel>("DiskModel", required("name", &DiskModel::name), required("size_mb", &DiskModel::size_mb));
}

// Keys in byte order.
struct DiskSpaceResponse {
  std::uint64_t disk_free_mb = 0;
  std::uint64_t disk_total_mb = 0;
  bool inference_remote = false;
  std::uint64_t model_count = 0;
  std::uint64_t model_storage_mb = 0;
  std::vector<DiskModel> models;
  friend bool operator==(const DiskSpaceResponse&, const DiskSpaceResponse&) = default;
};

inline constexpr auto wire_record(wire_types::For<DiskSpaceResponse>) {
  using namespace wire_types::decl;
  using R = DiskSpaceResponse;
  return record<R>("DiskSpaceResponse", required("disk_free_mb", &R::disk_free_mb),
                   required("disk_total_mb", &R::disk_total_mb), required("inference_remote", &R::inference_remote),
                   required("model_count", &R::model_count), required("model_storage_mb", &R::model_storage_mb),
                   required("models", &R::models));
}

// The disk figures of the profile (0 when absent or remote) and each model's size in MiB, the
// remainder dropped before the sum.
DiskSpaceResponse disk_space_reply(const hardware::HardwareInfo& profile, const std::vector<InstalledModel>& models);

// Keys in byte order; "error" only without a limiter.
struct ConcurrencyStatus {
  std::uint64_t available = 0;
  std::optional<std::string> error;
  std::uint64_t in_use = 0;
  std::uint64_t max_concurrent = 0;
  friend bool operator==(const ConcurrencyStatus&, const ConcurrencyStatus&) = default;
};

inline constexpr auto wire_record(wire_types::For<ConcurrencyStatus>) {
  using namespace wire_types::decl;
  using R = ConcurrencyStatus;
  return record<R>("ConcurrencyStatus", required("available", &R::available),
                   optional("error", &R::error).omit_when_absent(), required("in_use", &R::in_use),
                   required("max_concurrent", &R::max_concurrent));
}

// Two readings of the free permits: the first is "available", max_concurrent minus the second is
// "in_use"; without a limiter every figure is 0 with "concurrency limiter not initialized".
ConcurrencyStatus concurrency_status_of(const std::optional<concurrency_limiter::LimiterSnapshot>& limiter);

asio::awaitable<http::Response> disk_space(const OllamaServices& services);
asio::awaitable<http::Response> concurrency_status(const OllamaServices& services);

// ---- the router ----

// The nine routes, in this order: POST /ollama-url, GET /recommend-model, GET /recommend-defaults,
// POST /pull, DELETE /delete, GET /disk-space, POST /tokenize, GET /api/ps, GET /concurrency-status.
// Queries and bodies are decoded before the handlers run (a request that does not decode is refused
// in plain text, without the mutate guard).
http::Router router(OllamaServices services);

}  // namespace routes::ollama
