// Fuzz target for the model recommendation and the shadow diagnostics on outside data: any query
// (memory figures, policy text, local or remote) and any inventory the engine may list (names of any
// bytes, sizes up to the largest 64-bit value, repeated names) must give a defined answer, without an
// overflow or a crash, and the diagnostics must take the same inventory; the per-role defaults must
// give a whole selection for any VRAM and budget figures.
//
// Input: byte 0 remote (bit 0) and whether the query gives vram_mb (bit 1), ram_mb (bit 2) and a
// policy (bit 3); bytes 1-8 vram_mb and 9-16 ram_mb (little-endian); then lines: the policy, then one
// model per line as name, a tab, the size in bytes (decimal), a tab, flag letters (c chat, t tools,
// v vision, h thinking), a tab and the family.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/logging.hpp"
#include "model_catalog/registry.hpp"
#include "shadow/shadow_planner.hpp"
#include "ollama/capabilities.hpp"
#include "routes/recommend.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t read_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::uint64_t parse_size(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

bool listed(const std::vector<ollama::capabilities::InstalledModel>& models, const std::string& name) {
  if (name.empty()) return true;
  for (const auto& m : models) {
    if (m.name == name) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logging::apply(logging::Filter::nothing(), false);
    return true;
  }();
  (void)quiet;
  if (size < 17) return 0;
  const std::uint8_t flags = data[0];
  const bool remote = flags & 1;
  wire_types::RecommendQuery query;
  if (flags & 2) query.vram_mb = read_u64(data + 1);
  if (flags & 4) query.ram_mb = read_u64(data + 9);
  const std::string_view rest(reinterpret_cast<const char*>(data + 17), size - 17);
  const std::vector<std::string_view> lines = split(rest, '\n');
  if (flags & 8) query.policy = std::string(lines.front());

  std::vector<ollama::capabilities::InstalledModel> models;
  for (std::size_t i = 1; i < lines.size() && models.size() < 64; ++i) {
    const auto fields = split(lines[i], '\t');
    ollama::capabilities::InstalledModel m;
    m.name = std::string(fields[0]);
    if (fields.size() > 1) m.size_bytes = parse_size(fields[1]);
    if (fields.size() > 2) {
      for (char c : fields[2]) {
        m.supports_chat |= c == 'c';
        m.supports_tools |= c == 't';
        m.supports_vision |= c == 'v';
        m.supports_thinking |= c == 'h';
      }
    }
    if (fields.size() > 3) m.family = std::string(fields[3]);
    models.push_back(std::move(m));
  }

  const routes::recommend::RoleModelMap map = routes::recommend::recommend_models(query, remote, models);
  check(!map.reason.empty());
  check(map.agent == map.chat);
  // A split pair names a chat model, unless the engine listed one whose name is empty (then "" is a name).
  const bool unnamed = std::any_of(models.begin(), models.end(), [](const auto& m) { return m.name.empty(); });
  check(map.fim.empty() || !map.chat.empty() || unnamed);
  check(listed(models, map.embed) && listed(models, map.fim) && listed(models, map.chat));

  // The diagnostics in mode compare (the work runs whatever the log level) and their texts.
  const std::uint64_t vram = routes::recommend::shadow_vram_mb(query, remote);
  shadow_planner::compare_installed(shadow_budget::ShadowBudgetMode::Compare, "recommend-models", vram, map.embed,
                                    map.fim, map.chat, map.agent, models);
  const auto current = shadow_budget::compute_footprint(
      shadow_budget::footprint_input_from_installed("fuzz", vram, map.embed, map.fim, map.chat, map.agent, models));
  check(current.raw_known_bytes <= current.role_sum_bytes);
  check(current.unique_count <= current.role_count);
  (void)shadow_budget::footprint_summary(current);
  // A budget from the input: the planner over the built-in catalog, with its caps.
  const std::uint64_t budget = query.ram_mb.value_or(0);
  const auto frontier = shadow_planner::plan_frontier(budget, "fuzz");
  check(!frontier.empty() && frontier.size() <= shadow_planner::kMaxFrontier);
  (void)shadow_planner::log_summary(current, shadow_planner::corrected_pick(budget, "fuzz"), frontier.size(), 0);
  // Names from the input as references.
  for (const auto& m : models) (void)shadow_budget::catalog_memory_bytes(m.name);

  // The per-role defaults for any VRAM and budget figures (a GPU tool's or a remote engine's numbers),
  // and the comparison the defaults route hands them to.
  const registry::RoleModelSelection defaults = registry::recommend_from_registry(query.vram_mb, budget);
  check(defaults.embed_model == "nomic-embed-text" && defaults.fim_model == defaults.ghost_model &&
        defaults.agent_model == defaults.chat_model && !defaults.chat_model.empty());
  check(defaults.reason.starts_with("VRAM " + std::to_string(budget) + "MB \u2192 "));
  shadow_planner::compare_registry_pick(shadow_budget::ShadowBudgetMode::Compare, "recommend_from_registry",
                                        query.vram_mb, defaults);
  return 0;
}
