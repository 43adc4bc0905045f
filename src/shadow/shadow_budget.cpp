/*
 * Reads the shadow budget mode from the environment and computes the residency footprint of a
 * four-role model assignment. A size for each role's model comes from the engine's installed list
 * or from the model catalog, through installed_or_catalog_size and catalog_memory_bytes.
 * role_entry turns a name and a size into an entry, and the two footprint_input_from_* functions
 * build the role-ordered input from them. compute_footprint groups the entries that name the same
 * model, sums their sizes and judges the fit; footprint_summary renders the result as one log
 * text. The only shared state is the logger, which is made on first use.
 */
#include "shadow/shadow_budget.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/logging.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/registry.hpp"
#include "ollama/capabilities.hpp"
#include "common/env.hpp"

namespace shadow_budget {

namespace {

using saturating::kMax;
// Bytes per MB (2^20). Every MB figure is checked against kMax / kMb before it is multiplied by
// this, so the product cannot wrap.
constexpr std::uint64_t kMb = 1048576;


// A function-local static, so the target is looked up once, on the first call, and C++ makes that
// initialisation thread-safe.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get_target("shadow_budget");
  return logger;
}

// ASCII lower case with "_" read as "-", one character.
char fold(char c) {
  // Only ASCII letters change. The bytes of multi-byte UTF-8 sequences lie outside 'A'..'Z' and
  // pass through, so folding never changes a text's length.
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  return c == '_' ? '-' : c;
}

// Whether a catalog text, folded, equals a key that is already folded.
bool folded_equals(std::string_view text, std::string_view key) {
  // Lengths are compared first because fold maps one byte to one byte, so texts of different
  // length can never fold equal. Folding the catalog text byte by byte avoids building a folded
  // copy of every catalog name and alias.
  if (text.size() != key.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (fold(text[i]) != key[i]) return false;
  }
  return true;
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = fold(c);
  return out;
}

}  // namespace

std::string_view mode_name(ShadowBudgetMode mode) {
  switch (mode) {
    case ShadowBudgetMode::Off: return "off";
    case ShadowBudgetMode::Analyze: return "analyze";
    case ShadowBudgetMode::Log: return "log";
    case ShadowBudgetMode::Compare: return "compare";
  }
  // Reached only for a value outside the four enumerators, which then reads as off.
  return "off";
}

ShadowBudgetMode mode_from_env() {
  const env::Value value = env::get_utf8(kModeVariable);
  // A variable that is unset, or not UTF-8, is not text and gives Off without a warning.
  if (!value.is_text()) return ShadowBudgetMode::Off;
  const std::string_view trimmed = text::trim(value.bytes);
  if (trimmed.empty()) return ShadowBudgetMode::Off;
  // Lower-casing lets "LOG" or " Compare " match. The comparison is otherwise exact, so "logs"
  // falls through to the warning.
  const std::string lower = text::ascii_lower(trimmed);
  for (ShadowBudgetMode m : {ShadowBudgetMode::Off, ShadowBudgetMode::Analyze, ShadowBudgetMode::Log,
                             ShadowBudgetMode::Compare}) {
    if (lower == mode_name(m)) return m;
  }
  log()->warn("[shadow_budget] invalid CORVANTI_BUDGET_SHADOW_MODE; assuming off value={}", text::debug_quoted(lower));
  return ShadowBudgetMode::Off;
}

ShadowBudgetMode log_mode_at_startup() {
  const ShadowBudgetMode mode = mode_from_env();
  log()->info("[startup] CORVANTI_BUDGET_SHADOW_MODE={} mode={}", mode_name(mode), text::debug_quoted(mode_name(mode)));
  return mode;
}

// ---- the residency footprint -----------------------------------------------------------------------

std::string_view role_name(ShadowRole role) {
  switch (role) {
    case ShadowRole::Embed: return "embed";
    case ShadowRole::Fim: return "fim";
    case ShadowRole::Chat: return "chat";
    case ShadowRole::Agent: return "agent";
  }
  return "embed";
}

std::string_view fit_name(ModelFit fit) {
  switch (fit) {
    case ModelFit::RawFits: return "RawFits";
    case ModelFit::RawExceedsVram: return "RawExceedsVram";
    case ModelFit::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::string normalized_model_name(std::string_view name) { return folded(text::trim(name)); }

// Example: 8192 MB gives 8589934592 bytes. Any mb above kMax / kMb returns kMax instead of a
// wrapped product.
std::uint64_t mb_to_bytes_saturating(std::uint64_t mb) { return mb > kMax / kMb ? kMax : mb * kMb; }

std::optional<std::uint64_t> catalog_memory_bytes(std::string_view reference) {
  return catalog_memory_bytes(reference, model_catalog::catalog());
}

std::optional<std::uint64_t> catalog_memory_bytes(std::string_view reference,
                                                  const model_catalog::ModelCatalog& catalog) {
  // A reference that does not parse has no size. The name is folded once so catalog texts can be
  // compared without copies. The tag is only lower-cased, not folded, so a name Qwen_Coder with
  // tag 7B looks up key "qwen-coder" and tag "7b".
  auto parsed = model_catalog::parse_model_ref(reference);
  if (!parsed) return std::nullopt;
  const std::string key = folded(parsed->name);
  const std::string tag = parsed->tag ? text::ascii_lower(*parsed->tag) : std::string("latest");

  const model_catalog::ManualModel* model = nullptr;
  // Catalog order decides: the first model whose name or any alias matches wins, and a later model
  // with the same name is never seen.
  for (const model_catalog::ManualModel& m : catalog.models()) {
    bool match = folded_equals(m.name, key);
    for (std::size_t i = 0; !match && i < m.aliases.size(); ++i) match = folded_equals(m.aliases[i], key);
    if (match) {
      model = &m;
      break;
    }
  }
  if (!model) return std::nullopt;

  const std::pair<std::string, std::uint64_t>* variant = nullptr;
  for (const auto& v : model->variants) {
    if (text::ascii_lower(v.first) == tag) {
      variant = &v;
      break;
    }
  }
  // The fallbacks run in this order: the exact tag, then the model's only variant whatever its
  // tag, then its first variant tagged latest in any case. With variants "7b" and "14b" and a
  // requested "3b", none applies and the size is unknown.
  if (!variant && model->variants.size() == 1) variant = &model->variants.front();
  if (!variant) {
    for (const auto& v : model->variants) {
      if (text::iequals_ascii(v.first, "latest")) {
        variant = &v;
        break;
      }
    }
  }
  // Variant sizes are in MB. One above kMax / kMb would overflow in bytes, so it gives no size
  // rather than a clamped one.
  if (!variant || variant->second > kMax / kMb) return std::nullopt;
  return variant->second * kMb;
}

SizeAndSource installed_or_catalog_size(std::span<const ollama::capabilities::InstalledModel> installed,
                                        std::string_view name) {
  // Matching is by normalized name, so " Foo_Bar " and "foo-bar" name the same installed model.
  if (name.empty()) return {};
  const std::string key = normalized_model_name(name);
  for (const auto& model : installed) {
    if (normalized_model_name(model.name) != key) continue;
    if (model.size_bytes != 0) return {model.size_bytes, SizeSource::Installed};
    // Only the first installed match counts. When it reports 0 bytes, the loop stops and the
    // catalog is asked, even if a later installed entry with the same name has a size.
    break;
  }
  // The catalog lookup gets the name as given, not the normalized key, and uses the process-wide
  // catalog.
  if (auto size = catalog_memory_bytes(name)) return {size, SizeSource::Catalog};
  return {};
}

RoleFootprintEntry role_entry(ShadowRole role, std::string name, std::optional<std::uint64_t> size_bytes,
                              SizeSource source) {
  RoleFootprintEntry e;
  e.role = role;
  // The normalized name is taken before `name` is moved into the entry. Swapping these two lines
  // would normalize a moved-from string.
  e.normalized_name = normalized_model_name(name);
  e.name = std::move(name);
  // A size of 0 counts as unknown. This keeps the rule that size_source is Unknown exactly when
  // size_bytes is absent.
  if (size_bytes && *size_bytes != 0) {
    e.size_bytes = size_bytes;
    e.size_source = source;
  } else {
    e.size_source = SizeSource::Unknown;
  }
  return e;
}

FootprintInput footprint_input_from_registry(std::string pipeline, std::optional<std::uint64_t> vram_mb,
                                             const registry::RoleModelSelection& selection) {
  FootprintInput in;
  in.pipeline = std::move(pipeline);
  // No VRAM figure becomes 0, which compute_footprint reads as no figure, so the fit stays
  // Unknown.
  in.vram_bytes = vram_mb ? mb_to_bytes_saturating(*vram_mb) : 0;
  const std::pair<ShadowRole, const std::string*> roles[] = {{ShadowRole::Embed, &selection.embed_model},
                                                             {ShadowRole::Fim, &selection.fim_model},
                                                             {ShadowRole::Chat, &selection.chat_model},
                                                             {ShadowRole::Agent, &selection.agent_model}};
  for (const auto& [role, name] : roles) {
    // Roles with an empty model name are left out, so the entries stay in role order with the gaps
    // removed.
    if (name->empty()) continue;
    // The source is passed as Catalog even when no size is found; role_entry then turns it into
    // Unknown.
    in.entries.push_back(role_entry(role, *name, catalog_memory_bytes(*name), SizeSource::Catalog));
  }
  return in;
}

FootprintInput footprint_input_from_installed(std::string pipeline, std::uint64_t vram_mb, std::string_view embed,
                                              std::string_view fim, std::string_view chat, std::string_view agent,
                                              std::span<const ollama::capabilities::InstalledModel> installed) {
  FootprintInput in;
  in.pipeline = std::move(pipeline);
  in.vram_bytes = mb_to_bytes_saturating(vram_mb);
  const std::pair<ShadowRole, std::string_view> roles[] = {
      {ShadowRole::Embed, embed}, {ShadowRole::Fim, fim}, {ShadowRole::Chat, chat}, {ShadowRole::Agent, agent}};
  for (const auto& [role, name] : roles) {
    if (name.empty()) continue;
    const SizeAndSource size = installed_or_catalog_size(installed, name);
    in.entries.push_back(role_entry(role, std::string(name), size.size_bytes, size.source));
  }
  return in;
}

ResidencyFootprint compute_footprint(FootprintInput input) {
  ResidencyFootprint f;
  f.pipeline = std::move(input.pipeline);
  f.vram_bytes = input.vram_bytes;
  f.role_count = input.entries.size();

  // These are pointers into the names in input.entries, one per group in first-seen order. They
  // stay valid because input.entries is not changed until it is moved into f after the loop. The
  // search is linear.
  std::vector<const std::string*> group_keys;  // normalized name of each group
  for (const RoleFootprintEntry& e : input.entries) {
    // role_sum_bytes adds every entry, so a model serving two roles is counted twice here.
    // raw_known_bytes below counts it once.
    if (e.size_bytes) f.role_sum_bytes = saturating::add(f.role_sum_bytes, *e.size_bytes);
    std::size_t g = 0;
    while (g < group_keys.size() && *group_keys[g] != e.normalized_name) ++g;
    if (g == group_keys.size()) {
      group_keys.push_back(&e.normalized_name);
      f.models.push_back(ModelGroup{{e.role}, e.name, e.size_bytes, e.size_source});
      continue;
    }
    ModelGroup& group = f.models[g];
    if (std::find(group.roles.begin(), group.roles.end(), e.role) == group.roles.end()) group.roles.push_back(e.role);
    // A group takes a later entry's size when it had none, or when the later size is installed and
    // the group's is not; otherwise the first size stays. Example: fim names a model with a
    // catalog size of 4700 MB, and agent names the same model installed at 4400 MB. The group ends
    // with 4400 MB, Installed.
    const bool takes_size = !group.size_bytes && e.size_bytes;
    const bool installed_wins = group.size_bytes && e.size_bytes && e.size_source == SizeSource::Installed &&
                                group.size_source != SizeSource::Installed;
    if (takes_size || installed_wins) {
      group.size_bytes = e.size_bytes;
      group.size_source = e.size_source;
    }
  }

  f.unique_count = f.models.size();
  for (const ModelGroup& g : f.models) {
    if (g.size_bytes) {
      f.raw_known_bytes = saturating::add(f.raw_known_bytes, *g.size_bytes);
    } else {
      ++f.unknown_count;
    }
  }
  // The fit is judged only with a VRAM figure and no group of unknown size. Example: groups of
  // 300, 1000 and 4000 MB against 8192 MB give 5300 MB known, RawFits, and a utilization of
  // 5300/8192 ≈ 0.6470.
  if (f.vram_bytes != 0 && f.unknown_count == 0) {
    f.fit = f.raw_known_bytes > f.vram_bytes ? ModelFit::RawExceedsVram : ModelFit::RawFits;
    f.utilization = static_cast<double>(f.raw_known_bytes) / static_cast<double>(f.vram_bytes);
  }
  // This move comes last because group_keys points into these entries during the loop.
  f.entries = std::move(input.entries);
  return f;
}

std::string footprint_summary(const ResidencyFootprint& f) {
  std::string roles;
  for (const RoleFootprintEntry& e : f.entries) {
    if (!roles.empty()) roles += ", ";
    roles += role_name(e.role);
    roles += '=';
    roles += e.name;
  }
  // "NaN" marks a footprint whose fit was not judged.
  const std::string util = f.utilization ? fmt::format("{:.4f}", *f.utilization) : std::string("NaN");
  // MB figures come from integer division, so 1 MB minus one byte shows as 0 and 1.5 GiB shows as
  // 1536.
  return fmt::format("pipeline={} vram_mb={} roles=[{}] unique={} role_sum_mb={} raw_known_mb={} unknown={} fit={} util={}",
                     f.pipeline, f.vram_bytes / kMb, roles, f.unique_count, f.role_sum_bytes / kMb,
                     f.raw_known_bytes / kMb, f.unknown_count, fit_name(f.fit), util);
}

}  // namespace shadow_budget
