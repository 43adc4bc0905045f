// The residency side of admission: the check of the caller's engine options, the engine's list of
// loaded models (GET /api/ps), the matching and classification of the requested model in it, and the
// pinning of "num_gpu".

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/text.hpp"
#include "ollama/client.hpp"
#include "resource_planning/admission.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/json/record.hpp"

namespace admission {

namespace asio = boost::asio;
using wire_types::JsonObject;
using wire_types::JsonValue;

namespace {

// The three option members that decide where and how large the model runs; the pin, merge and
// opaque builders below all strip them before adding their own values.
constexpr std::string_view kNumGpu = "num_gpu";
constexpr std::string_view kCpuKvCache = "cpuKvCache";
constexpr std::string_view kNumCtx = "num_ctx";

// A JSON integer as a signed 64-bit value; none for anything else or a larger integer.
std::optional<std::int64_t> json_int64(const JsonValue& v) {
  // A signed integer is taken as it is, an unsigned one only up to INT64_MAX, so
  // 9223372036854775808 reads as none instead of wrapping to a negative value.
  if (const std::int64_t* i = v.if_int()) return *i;
  if (const std::uint64_t* u = v.if_uint()) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// A decimal text with at most one leading sign and nothing else, in 64 bits.
std::optional<std::int64_t> decimal_int64(std::string_view s) {
  // from_chars takes a leading "-" but no "+".
  if (s.starts_with('+')) {
    // After a dropped "+", a second sign would be accepted by from_chars, so "+-5" is refused here
    // instead of reading as -5.
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  std::int64_t n = 0;
  // from_chars fails on empty text, leading spaces and out-of-range values; end must also reach
  // the last character, so "12x" reads as none.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Every split-placement refusal carries the same code; only the message differs.
AdmissionError hybrid(std::string_view message) {
  return {std::string(message), std::string(api_error::code::hybrid_offload_detected)};
}

// A copy of `options` when it is an object with members, else an empty object.
JsonValue object_copy(const JsonValue* options) {
  // Returning an object in every case lets remove_placement_members call as_object without a
  // check.
  if (options != nullptr && options->is_object() && !options->as_object().empty()) return *options;
  return JsonValue::object();
}

// Precondition: `object` is a JSON object, which object_copy guarantees for every caller here.
void remove_placement_members(JsonValue& object) {
  JsonObject& o = object.as_object();
  o.erase(std::string(kNumGpu));
  o.erase(std::string(kCpuKvCache));
  o.erase(std::string(kNumCtx));
}

// The text trimmed and ASCII lower-cased.
std::string match_key(std::string_view s) { return text::ascii_lower(text::trim(s)); }

// Without a colon, find gives npos and substr keeps the whole text, so "llama3" compares as
// "llama3".
std::string_view before_colon(std::string_view s) { return s.substr(0, s.find(':')); }

}  // namespace

std::optional<std::int64_t> read_num_gpu(const JsonValue& options) {
  // A string goes through decimal_int64, so "-1" reads as -1 and " -1" as none; any other value
  // goes through json_int64, so 1.5 or true read as none.
  const JsonValue* n = options.find(kNumGpu);
  if (n == nullptr) return std::nullopt;
  if (const std::string* s = n->if_string()) return decimal_int64(*s);
  return json_int64(*n);
}

corvanti::Status<AdmissionError> check_engine_options(const std::optional<JsonValue>& options) {
  if (!options) return corvanti::ok_unit;
  const std::optional<std::int64_t> n = read_num_gpu(*options);
  const JsonValue* kv = options->find(kCpuKvCache);
  // `n != 0` compares the optional, so an absent or unreadable num_gpu counts as not 0: cpuKvCache
  // true alone is refused, while cpuKvCache true with num_gpu "0" passes.
  if (kv != nullptr && kv->is_bool() && kv->as_bool() && n != 0) {
    return corvanti::err(hybrid("cpuKvCache with GPU layers implies hybrid KV offload"));
  }
  // Only 0 and -1 get past this: 2 is refused as a partial layer count, -2 as out of range.
  if (!n) return corvanti::ok_unit;
  if (*n > 0) return corvanti::err(hybrid("num_gpu > 0 selects a partial layer count (hybrid offload)"));
  if (*n < -1) return corvanti::err(hybrid("num_gpu must be 0 (FULL_CPU) or -1 (FULL_GPU)"));
  return corvanti::ok_unit;
}

asio::awaitable<std::optional<JsonValue>> fetch_residency(const ollama::client::Endpoints& endpoints,
                                                          std::string base_url) {
  const auto [connect_secs, total_secs] = ollama::client::health_timeouts(base_url);
  const ollama::client::HttpClient client = ollama::client::build_health_client(endpoints, connect_secs, total_secs);
  // A transport failure, a non-2xx status and an undecodable body all end as none, so the caller
  // cannot tell them apart.
  auto body = co_await ollama::client::get_success_body(client, ollama::client::api_url(base_url, "/api/ps"));
  if (!body) co_return std::nullopt;
  auto value = wire_types::decode_document<JsonValue>(*body);
  if (!value) co_return std::nullopt;
  co_return std::move(value).value();
}

std::vector<ResidentEntry> parse_resident_entries(const JsonValue& reply) {
  std::vector<ResidentEntry> entries;
  const JsonValue* models = reply.find("models");
  // A reply without a "models" array yields an empty list, the same as no model loaded.
  if (models == nullptr || !models->is_array()) return entries;
  for (const JsonValue& element : models->as_array()) {
    const JsonValue* name = element.find("name");
    // "model" is used only when "name" is absent; a present but empty "name" skips the element
    // even if "model" is set.
    if (name == nullptr) name = element.find("model");
    if (name == nullptr || !name->is_string() || name->as_string().empty()) continue;
    ResidentEntry entry;
    entry.name = name->as_string();
    // A size_vram that is not a 64-bit integer counts as 0, which classify_resident reads as fully
    // on the CPU.
    if (const JsonValue* v = element.find("size_vram")) entry.size_vram = json_int64(*v).value_or(0);
    if (const JsonValue* v = element.find("size")) entry.size = json_int64(*v);
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<ResidentEntry> find_resident(std::string_view model, const std::vector<ResidentEntry>& entries) {
  // The first match in reply order wins, whether exact or by prefix.
  const std::string wanted = match_key(model);
  for (const ResidentEntry& entry : entries) {
    const std::string name = match_key(entry.name);
    if (name == wanted) return entry;
    // "llama3" matches "llama3:latest" (same part before the colon, and one begins with the
    // other); "llama3:8b" and "llama3:70b" share "llama3" but neither begins with the other, so
    // they do not match.
    if (before_colon(name) == before_colon(wanted) && (name.starts_with(wanted) || wanted.starts_with(name))) {
      return entry;
    }
  }
  return std::nullopt;
}

ResidentClass classify_resident(const ResidentEntry& entry, TargetKind target) {
  if (entry.size_vram <= 0) return ResidentClass::FullCpu;
  // With size 1000, size_vram 999 gives a difference of 1 and FullGpu, while 900 gives Hybrid;
  // more VRAM than size also gives FullGpu.
  if (entry.size && *entry.size > 0) {
    // Both are positive here, so the difference cannot overflow.
    return *entry.size - entry.size_vram <= 1 ? ResidentClass::FullGpu : ResidentClass::Hybrid;
  }
  // Without a total size, VRAM use is taken to match a GPU target but counts as a split for a CPU
  // target.
  return target == TargetKind::Gpu ? ResidentClass::FullGpu : ResidentClass::Hybrid;
}

JsonValue pin_options(const JsonValue& options, bool gpu) {
  // Other caller options are kept: {"temperature":0.2,"num_ctx":4096} pinned for the GPU gives
  // {"temperature":0.2,"num_gpu":-1}.
  JsonValue pinned = object_copy(&options);
  remove_placement_members(pinned);
  pinned.set(std::string(kNumGpu), gpu ? JsonValue(-1) : JsonValue(0));
  return pinned;
}

JsonValue merge_plan_options(const std::optional<JsonValue>& caller, const JsonValue& plan) {
  JsonValue merged = object_copy(caller ? &*caller : nullptr);
  remove_placement_members(merged);
  if (plan.is_object()) {
    // The plan's values are copied as they are, without going through check_engine_options.
    if (const JsonValue* v = plan.find(kNumGpu)) merged.set(std::string(kNumGpu), *v);
    if (const JsonValue* v = plan.find(kNumCtx)) merged.set(std::string(kNumCtx), *v);
  }
  return merged;
}

JsonValue opaque_options(const std::optional<JsonValue>& caller, const JsonValue& /*plan*/) {
  // The plan could only add "num_gpu" and "num_ctx", which an opaque endpoint is not sent.
  JsonValue stripped = object_copy(caller ? &*caller : nullptr);
  remove_placement_members(stripped);
  return stripped;
}

corvanti::Result<PinnedResidency, AdmissionError> enforce_residency(const ResidencyInput& input) {
  // The options are checked first, so a split request is refused before preference or residency
  // matter.
  if (auto ok = check_engine_options(input.base_options); !ok) return corvanti::err(std::move(ok).error());

  PinnedResidency out;
  if (input.requested_context) {
    // Requested 8192 under a ceiling of 4096 gives 4096, and a ceiling below kContextFloor gives
    // the floor; a request at or under the ceiling passes unchanged.
    out.num_ctx = *input.requested_context <= input.ceiling
                      ? *input.requested_context
                      : std::max(input.ceiling, resource_plan::kContextFloor);
  }
  const bool gpu_only = input.preference == ExecutionPreference::GpuOnly;
  if (gpu_only && !input.gpu_evidence) {
    return corvanti::err(AdmissionError{"GPU_ONLY requires proven GPU capacity",
                                        std::string(api_error::code::full_target_residency_not_proven)});
  }
  const TargetKind target = admission_target(input.plan_target, input.preference, input.gpu_evidence);
  const bool gpu = target == TargetKind::Gpu;

  // Both lambdas fill `out` by reference and return a copy, so the num_ctx set above reaches every
  // result.
  auto pin = [&](ResidentClass residency) {
    out.options = pin_options(input.base_options, gpu);
    out.gpu_target = gpu;
    out.downgraded_to_cpu = false;
    out.residency = residency;
    return out;
  };
  auto downgrade = [&] {
    out.options = pin_options(input.base_options, false);
    out.gpu_target = false;
    out.downgraded_to_cpu = true;
    out.residency = ResidentClass::FullCpu;
    return out;
  };

  // An unreadable list and an empty one both leave no entry; only GPU_ONLY tells them apart,
  // through telemetry_available.
  if (!input.entry) {
    if (gpu_only && !input.telemetry_available) {
      return corvanti::err(AdmissionError{"Strict GPU_ONLY requires residency telemetry",
                                          std::string(api_error::code::runtime_telemetry_unavailable)});
    }
    return pin(ResidentClass::NotLoaded);
  }
  // The target affects the class only when the entry has no total size.
  const ResidentClass observed = classify_resident(*input.entry, target);
  if (observed == ResidentClass::Hybrid) {
    if (gpu_only) return corvanti::err(hybrid("Partial CPU/GPU offload detected; hybrid execution forbidden"));
    // Outside GPU_ONLY, a model loaded split between CPU and GPU sends the request to the CPU.
    return downgrade();
  }
  // The model already sits where the target is, so it is pinned there with the observed class.
  if ((observed == ResidentClass::FullGpu && gpu) || (observed == ResidentClass::FullCpu && !gpu)) {
    return pin(observed);
  }
  if (gpu_only) {
    return corvanti::err(AdmissionError{fmt::format("Expected FULL_GPU, observed {}", class_name(observed)),
                                        std::string(api_error::code::full_target_residency_not_proven)});
  }
  // This also covers a model held fully on the GPU under a CPU target: the result stays on the CPU
  // but is marked as downgraded.
  return downgrade();
}

}  // namespace admission
