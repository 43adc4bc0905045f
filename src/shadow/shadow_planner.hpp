#pragma once
// The shadow planner: the system's own answer to which catalog model should serve embed, fim, chat and
// agent within a GPU memory budget, computed only to be compared, in the log, with what the two model
// recommendation routes answered. It never changes a reply.
//
// Two answers: the corrected pick, one assignment chosen by fixed preferences per role, and the planner
// frontier, the assignments that fit the budget and that no other assignment with the same capabilities
// beats on total size, distinct models and unknown sizes. The search is bounded: at most 8 FIM
// candidates, 8 chat candidates for each and 10 agent options for each chat candidate; it records at
// most 128 combinations and keeps at most 32 frontier members. Every assignment is judged as a
// residency footprint (shadow_budget.hpp).
//
// The comparison entry points do what the shadow budget mode they are given asks: nothing (off), a footprint that is
// dropped (analyze), the footprint as a DEBUG event of target "shadow_budget" (log), or the current
// footprint, the corrected pick and the frontier summed up in one DEBUG event of target
// "shadow_planner" (compare). The computation runs whatever the log level; only the text and the event
// depend on DEBUG being enabled. They run to completion in the caller's task, take no lock and cannot
// fail.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shadow/shadow_budget.hpp"

namespace shadow_planner {

using shadow_budget::ResidencyFootprint;
using shadow_budget::ShadowBudgetMode;
using shadow_budget::ShadowRole;

inline constexpr std::string_view kEmbedModel = "nomic-embed-text";
inline constexpr std::uint64_t kEmbedFallbackMb = 274;  // embed candidate of a model without variants
inline constexpr std::uint64_t kEmbedReserveMb = 274;   // kept out of the chat budget
inline constexpr std::uint64_t kFimCeilingMb = 2000;
inline constexpr std::string_view kDefaultFimPick = "qwen2.5-coder:1.5b";
inline constexpr std::uint64_t kDefaultFimMb = 1000;
inline constexpr std::string_view kDefaultChatPick = "qwen2.5:0.5b";
inline constexpr std::size_t kMaxFimCandidates = 8;
inline constexpr std::size_t kMaxChatCandidates = 8;
inline constexpr std::size_t kMaxAgentCandidates = 8;
inline constexpr std::size_t kMaxAgentOptions = 10;
inline constexpr std::size_t kMaxCombinations = 128;
inline constexpr std::size_t kMaxFrontier = 32;
// Every comparison summary ends with this count of known catalog gaps.
inline constexpr int kCatalogGaps = 5;

// One catalog variant offered for a role.
struct PlannerCandidate {
  ShadowRole role = ShadowRole::Embed;
  std::string reference;                   // "<model name>:<variant tag>"
  std::uint64_t memory_mb = 0;
  std::optional<std::uint64_t> size_bytes; // memory_mb in bytes; absent when that overflows
  std::size_t catalog_index = 0;
  bool tools = false;
  bool vision = false;
  bool thinking = false;
  bool code = false;  // the model's tags include "code"
  friend bool operator==(const PlannerCandidate&, const PlannerCandidate&) = default;
};

// The candidates of a role, in catalog order and, within a model, in the order of its variants:
//   embed  the first variant of the first model named nomic-embed-text (ASCII case ignored), or
//          "latest" with 274 MB when it lists none; no budget test
//   fim    every variant of a model tagged "code" or "fim" of at most min(budget, 2000) MB
//   chat   every variant of a model with tools of at most budget - (fim_mb + 274) MB (0 when negative)
//   agent  every variant of a model tagged "code" of at most budget MB
// (Those without a catalog read the process-wide one, here and below.)
std::vector<PlannerCandidate> role_candidates(ShadowRole role, std::uint64_t budget_mb, std::uint64_t fim_mb);
std::vector<PlannerCandidate> role_candidates(ShadowRole role, std::uint64_t budget_mb, std::uint64_t fim_mb,
                                              const model_catalog::ModelCatalog& catalog);

// The footprint of the corrected assignment for a budget: the embed candidate; the smallest FIM
// candidate; the largest chat candidate preferring vision, without thinking when there are such; the
// largest agent candidate, else the chat pick. Fixed defaults stand in for roles without candidates.
ResidencyFootprint corrected_pick(std::uint64_t budget_mb, std::string_view pipeline);
ResidencyFootprint corrected_pick(std::uint64_t budget_mb, std::string_view pipeline,
                                  const model_catalog::ModelCatalog& catalog);

// The footprints of the planner frontier for a budget, in frontier order; a single footprint (without
// entries, or with the embed entry alone) when there is no embed candidate, no FIM candidate or no
// combination that fits.
std::vector<ResidencyFootprint> plan_frontier(std::uint64_t budget_mb, std::string_view pipeline);
std::vector<ResidencyFootprint> plan_frontier(std::uint64_t budget_mb, std::string_view pipeline,
                                              const model_catalog::ModelCatalog& catalog);

// "pipeline=.. vram_mb=.. current=[embed=.. fim=.. chat=.. agent=..] corrected=[...] role_sum_mb=..
// raw_dedup_mb=.. unique=.. frontier=.. elapsed_us=.. qualitySignal=unavailable catalog_gaps_2c=5";
// a role without an entry shows "-".
std::string log_summary(const ResidencyFootprint& current, const ResidencyFootprint& corrected,
                        std::size_t frontier_count, std::uint64_t elapsed_us);

// The recommended-defaults route's hand-off: its selection, with catalog sizes, against the VRAM figure
// it planned with (absent: 0, and the planner does not run in mode compare).
void compare_registry_pick(ShadowBudgetMode mode, std::string_view pipeline, std::optional<std::uint64_t> vram_mb,
                           const registry::RoleModelSelection& selection);

// /recommend-models' hand-off: its four answers, with the installed sizes first, against its VRAM
// figure (the planner runs also for 0).
void compare_installed(ShadowBudgetMode mode, std::string_view pipeline, std::uint64_t vram_mb, std::string_view embed,
                       std::string_view fim, std::string_view chat, std::string_view agent,
                       std::span<const ollama::capabilities::InstalledModel> installed);

}  // namespace shadow_planner
