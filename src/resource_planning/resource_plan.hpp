#pragma once
// Resource planning: the enumerations of planning and their names, and the keep-alive rules (how long
// the engine keeps a model loaded after a request).
//
// The rest of the module, by concern:
//   resource_plan_records.hpp   the planning records and their JSON forms
//   resource_plan_builder.hpp   the execution plan builder and the admission decision (pure)
//   resource_plan_snapshot.hpp  the capability snapshot of the engine endpoint and its cache
//   resource_plan_shadow.hpp    the authority inventory and the legacy-versus-planned comparison

#include <optional>
#include <string_view>

#include "wire_types/json/json_value.hpp"

namespace resource_plan {

// What a model is used for; GHOST is inline completion. EMBED and INDEX are the embedding roles.
enum class WorkloadRole { Chat, Ghost, Embed, Index, Warmup };

// True for the embedding roles, EMBED and INDEX.
constexpr bool is_embedding_role(WorkloadRole role) { return role == WorkloadRole::Embed || role == WorkloadRole::Index; }

// The caller's placement wish: automatic (GPU when the hardware shows GPU memory, else CPU, never
// split), CPU only or GPU only. The last two are the strict preferences.
enum class ExecutionPreference { AutoStrict, CpuOnly, GpuOnly };

// The engine endpoint: local; remote with no accepted capability proof; remote and proven by an
// accepted handshake.
enum class EndpointKind { Local, RemoteOpaque, RemoteHandshake };
// Where a model is to run.
enum class TargetKind { Cpu, Gpu, Unknown };
// The residency a plan expects (the planner produces FullCpu, NotLoaded and Unknown only).
enum class ResidencyState { FullCpu, FullGpu, Unknown, NotLoaded };
// How a fact was obtained (ProtocolLimit and TestFixture are never produced).
enum class EvidenceKind { Observed, Derived, Policy, ProtocolLimit, TestFixture, Unknown };

// JSON texts: "CHAT".."WARMUP", "LOCAL"/"REMOTE_OPAQUE"/"REMOTE_HANDSHAKE", "CPU"/"GPU"/"UNKNOWN",
// "FULL_CPU"/"FULL_GPU"/"UNKNOWN"/"NOT_LOADED", "OBSERVED".."UNKNOWN".
std::string_view json_text(WorkloadRole role);
std::string_view json_text(EndpointKind kind);
std::string_view json_text(TargetKind target);
std::string_view json_text(ResidencyState residency);
std::string_view json_text(EvidenceKind kind);

// The lower-case wire name of a role ("chat", "ghost", "embed", "index", "warmup"): hashed into plan
// identities and logged by the decision comparison.
std::string_view wire_name(WorkloadRole role);

// The role a request's role text names, read as every route reads it (`text::trim`, then
// `text::ascii_lower`): "chat"; "ghost", "fim" and "complete"; "embed" and "embedding"; "index";
// "warmup". Nothing for any other text, the empty one included: each route says what that gives.
std::optional<WorkloadRole> workload_role_from_text(std::string_view role);

// Debug names, hashed into plan identities: "Local"/"RemoteOpaque"/"RemoteHandshake",
// "Cpu"/"Gpu"/"Unknown", "AutoStrict"/"CpuOnly"/"GpuOnly".
std::string_view debug_name(EndpointKind kind);
std::string_view debug_name(TargetKind target);
std::string_view debug_name(ExecutionPreference preference);

// The default keep-alive of a role: -1 (keep loaded) for CHAT and WARMUP, 0 (unload when the request
// ends) for EMBED, "30s" for GHOST and INDEX.
wire_types::JsonValue keep_alive_for_role(WorkloadRole role);

// True when the value asks for an immediate unload: a number equal to 0 (integer or floating point),
// or a text that, trimmed of white space and ASCII-lower-cased, is exactly "0", "0s" or "0ms".
bool keep_alive_is_zero(const wire_types::JsonValue& value);

// The keep-alive to send: the number 0 when `requested` asks for an immediate unload; otherwise
// `planned` unchanged when given; otherwise the role's default. Any other requested value is not used.
wire_types::JsonValue resolve_keep_alive(WorkloadRole role, const std::optional<wire_types::JsonValue>& requested,
                                         const std::optional<wire_types::JsonValue>& planned);

}  // namespace resource_plan
