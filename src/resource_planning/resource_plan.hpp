#pragma once
// Resource planning: the planning types shared with the engine client and the generation routes, and
// the keep-alive rules (how long the engine keeps a model loaded after a request).
//
// Only what the engine client and the generation routes use is declared so far; the plans,
// snapshots and wire names of this module come with resource planning itself.

#include <optional>

#include "wire_types/json/json_value.hpp"

namespace resource_plan {

// What a model is used for; GHOST is inline completion. EMBED and INDEX are the embedding roles.
enum class WorkloadRole { Chat, Ghost, Embed, Index, Warmup };

// True for the embedding roles, EMBED and INDEX.
constexpr bool is_embedding_role(WorkloadRole role) { return role == WorkloadRole::Embed || role == WorkloadRole::Index; }

// The caller's placement wish: automatic (GPU when the hardware shows GPU memory, else CPU, never
// split), CPU only or GPU only. The last two are the strict preferences.
enum class ExecutionPreference { AutoStrict, CpuOnly, GpuOnly };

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
