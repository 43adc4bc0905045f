#pragma once
// The shadow budget diagnostics: their mode, and the residency footprint of a set of role assignments.
//
// The diagnostics run beside the two model recommendation routes and only ever write log events; they
// never change a reply. `ShadowBudgetMode` switches them. Start-up reads it once from
// CORVANTI_BUDGET_SHADOW_MODE (off, analyze, log, compare; off by default), reports it and keeps it in
// the process's settings, from where the two routes get it.
//
// The residency footprint answers, for one model per role (embed, fim, chat, agent): how much memory
// would these models take if all of them were resident at once, a model serving several roles counted
// once, and does that fit the GPU memory. Sizes come from the engine's installed models or from the
// catalog's variants. Figures are bytes; every sum saturates at the largest 64-bit value.
//
// Nothing here fails, waits or locks; events carry the fixed target "shadow_budget".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ollama::capabilities {
struct InstalledModel;  // ollama/capabilities.hpp
}
namespace model_catalog {
class ModelCatalog;  // model_catalog/model_catalog.hpp
}
namespace registry {
struct RoleModelSelection;  // model_catalog/registry.hpp
}

namespace shadow_budget {

// ---- the mode ----------------------------------------------------------------------------------

enum class ShadowBudgetMode { Off, Analyze, Log, Compare };

// "off", "analyze", "log", "compare": the text accepted in the variable and written to the log.
std::string_view mode_name(ShadowBudgetMode mode);

inline constexpr std::string_view kModeVariable = "CORVANTI_BUDGET_SHADOW_MODE";

// The mode from the environment: unset, not UTF-8, or blank after trimming (Unicode white space)
// gives Off silently; otherwise the trimmed text with ASCII letters lower-cased is compared with the
// four names; any other text gives Off and the WARN event "[shadow_budget] invalid
// CORVANTI_BUDGET_SHADOW_MODE; assuming off" with the field `value` (that text).
ShadowBudgetMode mode_from_env();

// Reads the mode (mode_from_env, with its warning) and writes the INFO event "[startup]
// CORVANTI_BUDGET_SHADOW_MODE=<name>" with the field `mode`; returns the mode. Start-up calls it once,
// after the model catalog is loaded, and keeps what it returns for the life of the process.
ShadowBudgetMode log_mode_at_startup();

// ---- the residency footprint -----------------------------------------------------------------------

// The four roles, in this order; every list of entries follows it.
enum class ShadowRole { Embed, Fim, Chat, Agent };
std::string_view role_name(ShadowRole role);  // "embed", "fim", "chat", "agent"

// Where a size came from.
enum class SizeSource { Installed, Catalog, Unknown };

// One role's model.
struct RoleFootprintEntry {
  ShadowRole role = ShadowRole::Embed;
  std::string name;                        // the model reference exactly as received
  std::string normalized_name;             // trimmed, ASCII lower case, "_" replaced by "-"
  std::optional<std::uint64_t> size_bytes; // never 0 when present
  SizeSource size_source = SizeSource::Unknown;  // Unknown exactly when size_bytes is absent
  friend bool operator==(const RoleFootprintEntry&, const RoleFootprintEntry&) = default;
};

// What a footprint is computed from: the caller's name, at most one entry per role (in role order,
// roles without a model left out) and the GPU memory (0: no figure).
struct FootprintInput {
  std::string pipeline;
  std::vector<RoleFootprintEntry> entries;
  std::uint64_t vram_bytes = 0;
};

// One distinct model (by normalized name) of a footprint and the roles it serves.
struct ModelGroup {
  std::vector<ShadowRole> roles;
  std::string name;  // the name of its first entry
  std::optional<std::uint64_t> size_bytes;
  SizeSource size_source = SizeSource::Unknown;
  friend bool operator==(const ModelGroup&, const ModelGroup&) = default;
};

enum class ModelFit { RawFits, RawExceedsVram, Unknown };
std::string_view fit_name(ModelFit fit);  // "RawFits", "RawExceedsVram", "Unknown"

struct ResidencyFootprint {
  std::string pipeline;
  std::vector<RoleFootprintEntry> entries;
  std::uint64_t vram_bytes = 0;
  std::size_t role_count = 0;
  std::vector<ModelGroup> models;
  std::size_t unique_count = 0;
  std::uint64_t role_sum_bytes = 0;   // every entry's size, a model serving two roles counted twice
  std::uint64_t raw_known_bytes = 0;  // every group's size, each model counted once
  std::size_t unknown_count = 0;      // groups without a size
  ModelFit fit = ModelFit::Unknown;
  std::optional<double> utilization;  // raw_known_bytes / vram_bytes
};

// trim (Unicode white space), ASCII lower case, "_" replaced by "-".
std::string normalized_model_name(std::string_view name);

// The catalog size in bytes of the variant a reference names: the first catalog model whose name or
// an alias (ASCII lower case, "_" as "-") equals the reference's name treated the same way; in it the
// variant of the reference's tag ("latest" without one), else its only variant, else its first
// "latest" variant. None when the reference does not parse, nothing matches, or the size in bytes
// would not fit 64 bits.
std::optional<std::uint64_t> catalog_memory_bytes(std::string_view reference);
std::optional<std::uint64_t> catalog_memory_bytes(std::string_view reference,
                                                  const model_catalog::ModelCatalog& catalog);

struct SizeAndSource {
  std::optional<std::uint64_t> size_bytes;
  SizeSource source = SizeSource::Unknown;
  friend bool operator==(const SizeAndSource&, const SizeAndSource&) = default;
};
// The size of the first installed model of the same normalized name when it is not 0 (Installed),
// else the catalog size (Catalog), else none (Unknown). An empty name has no size.
SizeAndSource installed_or_catalog_size(std::span<const ollama::capabilities::InstalledModel> installed,
                                        std::string_view name);

// An entry: the name as given, its normalized name, the size only when present and not 0.
RoleFootprintEntry role_entry(ShadowRole role, std::string name, std::optional<std::uint64_t> size_bytes,
                              SizeSource source);

// MB to bytes, saturating.
std::uint64_t mb_to_bytes_saturating(std::uint64_t mb);

// The assignment of the recommended-defaults route: embed, fim, chat and agent of the selection (the
// ghost model takes no part) with catalog sizes only; VRAM absent counts as 0.
FootprintInput footprint_input_from_registry(std::string pipeline, std::optional<std::uint64_t> vram_mb,
                                             const registry::RoleModelSelection& selection);

// The assignment of /recommend-models: installed sizes first, catalog sizes otherwise.
FootprintInput footprint_input_from_installed(std::string pipeline, std::uint64_t vram_mb, std::string_view embed,
                                              std::string_view fim, std::string_view chat, std::string_view agent,
                                              std::span<const ollama::capabilities::InstalledModel> installed);

// Groups the entries by normalized name (a group keeps its first size unless it had none, or an
// installed size replaces a catalog one), sums, and judges the fit: Unknown without a VRAM figure or
// with a group of unknown size; otherwise RawExceedsVram when the known bytes exceed the VRAM, else
// RawFits, with the utilization.
ResidencyFootprint compute_footprint(FootprintInput input);

// "pipeline=.. vram_mb=.. roles=[embed=.., fim=..] unique=.. role_sum_mb=.. raw_known_mb=.. unknown=..
// fit=.. util=.." with MB figures in whole MB and the utilization with four decimals, or NaN.
std::string footprint_summary(const ResidencyFootprint& footprint);

}  // namespace shadow_budget
