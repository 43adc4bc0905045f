#pragma once
// Resource planning: the planning types shared with the engine client and the generation routes.
//
// Only the workload role is declared so far (the engine client's model warm-up needs it); the plans,
// snapshots, wire names and keep-alive rules of this module come with resource planning itself.

namespace resource_plan {

// What a model is used for; GHOST is inline completion. EMBED and INDEX are the embedding roles.
enum class WorkloadRole { Chat, Ghost, Embed, Index, Warmup };

}  // namespace resource_plan
