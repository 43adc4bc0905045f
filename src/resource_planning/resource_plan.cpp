#include "resource_planning/resource_plan.hpp"

#include <string>

#include "common/text.hpp"

namespace resource_plan {

using wire_types::JsonValue;

std::string_view wire_name(WorkloadRole role) {
  switch (role) {
    case WorkloadRole::Chat: return "chat";
    case WorkloadRole::Ghost: return "ghost";
    case WorkloadRole::Embed: return "embed";
    case WorkloadRole::Index: return "index";
    case WorkloadRole::Warmup: break;
  }
  return "warmup";
}

std::optional<WorkloadRole> workload_role_from_text(std::string_view role) {
  // `text::trim` even for a text that is not UTF-8, not `text::lower_key`: a broken sequence that
  // decodes to white space is trimmed with the rest, where the purpose reader keeps it.
  const std::string key = text::ascii_lower(text::trim(role));
  if (key == "chat") return WorkloadRole::Chat;
  if (key == "ghost" || key == "fim" || key == "complete") return WorkloadRole::Ghost;
  if (key == "embed" || key == "embedding") return WorkloadRole::Embed;
  if (key == "index") return WorkloadRole::Index;
  if (key == "warmup") return WorkloadRole::Warmup;
  return std::nullopt;
}

std::string_view debug_name(EndpointKind kind) {
  switch (kind) {
    case EndpointKind::Local: return "Local";
    case EndpointKind::RemoteOpaque: return "RemoteOpaque";
    case EndpointKind::RemoteHandshake: break;
  }
  return "RemoteHandshake";
}

std::string_view debug_name(TargetKind target) {
  switch (target) {
    case TargetKind::Cpu: return "Cpu";
    case TargetKind::Gpu: return "Gpu";
    case TargetKind::Unknown: break;
  }
  return "Unknown";
}

std::string_view debug_name(ExecutionPreference preference) {
  switch (preference) {
    case ExecutionPreference::AutoStrict: return "AutoStrict";
    case ExecutionPreference::CpuOnly: return "CpuOnly";
    case ExecutionPreference::GpuOnly: break;
  }
  return "GpuOnly";
}

JsonValue keep_alive_for_role(WorkloadRole role) {
  switch (role) {
    case WorkloadRole::Chat:
    case WorkloadRole::Warmup: return JsonValue(-1);
    case WorkloadRole::Embed: return JsonValue(0);
    case WorkloadRole::Ghost:
    case WorkloadRole::Index: break;
  }
  return JsonValue("30s");
}

bool keep_alive_is_zero(const JsonValue& value) {
  if (const auto* u = value.if_uint()) return *u == 0;
  if (const auto* i = value.if_int()) return *i == 0;
  if (const auto* f = value.if_float()) return *f == 0.0;
  if (const auto* s = value.if_string()) {
    const std::string t = text::ascii_lower(text::trim(*s));
    return t == "0" || t == "0s" || t == "0ms";
  }
  return false;
}

JsonValue resolve_keep_alive(WorkloadRole role, const std::optional<JsonValue>& requested,
                             const std::optional<JsonValue>& planned) {
  if (requested && keep_alive_is_zero(*requested)) return JsonValue(0);
  if (planned) return *planned;
  return keep_alive_for_role(role);
}

}  // namespace resource_plan
