/*
 * Searches the model catalog for role assignments that fit a GPU memory budget, and compares them
 * in log events with the assignment a route actually made. role_candidates lists each role's
 * catalog variants under the budget. corrected_pick picks one model per role greedily.
 * plan_frontier combines capped candidate lists into four-role plans and keeps those that no plan
 * with the same capabilities beats on known size, distinct models and unknown sizes.
 * compare_registry_pick and compare_installed are the routes' entry points: by mode they do
 * nothing, compute the current footprint and drop it, log it, or log it beside the corrected pick
 * and the frontier size.
 */
#include "shadow/shadow_planner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "common/logging.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/registry.hpp"
#include "ollama/capabilities.hpp"

namespace shadow_planner {

namespace {

using shadow_budget::FootprintInput;
using shadow_budget::RoleFootprintEntry;
using shadow_budget::ShadowBudgetMode;
using shadow_budget::SizeSource;

using saturating::kMax;
// The same MB factor as in shadow_budget: candidates keep their memory in MB and their size in
// bytes.
constexpr std::uint64_t kMb = 1048576;


bool has_tag(const model_catalog::ManualModel& m, std::string_view tag) {
  return std::find(m.tags.begin(), m.tags.end(), tag) != m.tags.end();
}

PlannerCandidate make_candidate(ShadowRole role, std::size_t index, const model_catalog::ManualModel& m,
                                std::string_view tag, std::uint64_t memory_mb) {
  PlannerCandidate c;
  c.role = role;
  // The reference is "name:tag", which catalog_memory_bytes resolves back to this variant.
  c.reference = m.name;
  c.reference += ':';
  c.reference += tag;
  c.memory_mb = memory_mb;
  // The byte size is left absent when memory_mb * kMb would overflow; prepare and role_entry then
  // treat the size as unknown.
  if (memory_mb <= kMax / kMb) c.size_bytes = memory_mb * kMb;
  c.catalog_index = index;
  c.tools = m.tools;
  c.vision = m.vision;
  c.thinking = m.thinking;
  // code comes from the catalog tag, not a flag. It feeds the agent part of a plan's Signature.
  c.code = has_tag(m, "code");
  return c;
}

// Every variant of the models that `wanted` accepts whose memory is at most `limit` (every variant
// when there is no limit), in catalog order.
template <class Wanted>
std::vector<PlannerCandidate> variants_of(const model_catalog::ModelCatalog& catalog, ShadowRole role, Wanted wanted,
                                          std::optional<std::uint64_t> limit) {
  std::vector<PlannerCandidate> out;
  const auto& models = catalog.models();
  for (std::size_t i = 0; i < models.size(); ++i) {
    const model_catalog::ManualModel& m = models[i];
    if (!wanted(m)) continue;
    for (const auto& [tag, mb] : m.variants) {
      // The limit is inclusive: a 4096 MB variant passes a 4096 MB limit.
      if (!limit || mb <= *limit) out.push_back(make_candidate(role, i, m, tag, mb));
    }
  }
  return out;
}

bool is_fim_model(const model_catalog::ManualModel& m) { return has_tag(m, "code") || has_tag(m, "fim"); }
bool is_code_model(const model_catalog::ManualModel& m) { return has_tag(m, "code"); }
bool has_tools(const model_catalog::ManualModel& m) { return m.tools; }

// The order of the corrected pick's smallest candidate: memory, then catalog position, then reference.
bool smaller_pick(const PlannerCandidate& a, const PlannerCandidate& b) {
  // The last two keys make the order total, so the pick does not depend on the order the list was
  // built in. Of two 1000 MB variants the one earlier in the catalog wins, and within one model
  // the lower reference in byte order wins.
  if (a.memory_mb != b.memory_mb) return a.memory_mb < b.memory_mb;
  if (a.catalog_index != b.catalog_index) return a.catalog_index < b.catalog_index;
  return a.reference < b.reference;
}

// The first of the smallest candidates.
const PlannerCandidate* smallest(const std::vector<PlannerCandidate>& list) {
  const PlannerCandidate* best = nullptr;
  for (const PlannerCandidate& c : list) {
    // The strict comparison keeps the earlier of two candidates that compare equal.
    if (!best || smaller_pick(c, *best)) best = &c;
  }
  return best;
}

RoleFootprintEntry catalog_entry(const model_catalog::ModelCatalog& catalog, ShadowRole role, std::string name) {
  // The size is resolved again from the reference through the catalog, so a reference the catalog
  // does not resolve gets an unknown size.
  auto size = shadow_budget::catalog_memory_bytes(name, catalog);
  return shadow_budget::role_entry(role, std::move(name), size, SizeSource::Catalog);
}

RoleFootprintEntry candidate_entry(ShadowRole role, const PlannerCandidate& c) {
  // Uses the candidate's own byte size, with no catalog lookup.
  return shadow_budget::role_entry(role, c.reference, c.size_bytes, SizeSource::Catalog);
}

ResidencyFootprint footprint_of(std::string_view pipeline, std::vector<RoleFootprintEntry> entries,
                                std::uint64_t vram_bytes) {
  return shadow_budget::compute_footprint(FootprintInput{std::string(pipeline), std::move(entries), vram_bytes});
}

// A candidate of the search with its normalized name, computed once.
struct Prepared {
  // A borrowed pointer: the candidate list it points into must not be resized or destroyed while
  // this is used.
  const PlannerCandidate* candidate = nullptr;
  std::string normalized;
  std::optional<std::uint64_t> size;  // as an entry stores it: absent for 0
};

Prepared prepare(const PlannerCandidate& c) {
  Prepared p;
  p.candidate = &c;
  p.normalized = shadow_budget::normalized_model_name(c.reference);
  // This mirrors role_entry: 0 bytes or an overflowed size become absent, so measure and the final
  // footprint agree on which members are unknown.
  if (c.size_bytes && *c.size_bytes != 0) p.size = c.size_bytes;
  return p;
}

std::vector<Prepared> prepare_all(const std::vector<PlannerCandidate>& list) {
  std::vector<Prepared> out;
  out.reserve(list.size());
  for (const PlannerCandidate& c : list) out.push_back(prepare(c));
  return out;
}

// Sorts stably by `less`, then removes each candidate whose reference equals the one before it, and
// keeps the first `cap`.
template <class Less>
void sort_dedupe_cap(std::vector<PlannerCandidate>& list, Less less, std::size_t cap) {
  // stable_sort keeps catalog order among equal keys. std::unique drops a candidate only when the
  // one directly before it has the same reference, and the cap keeps the first `cap` by `less`.
  std::stable_sort(list.begin(), list.end(), less);
  list.erase(std::unique(list.begin(), list.end(),
                         [](const PlannerCandidate& a, const PlannerCandidate& b) { return a.reference == b.reference; }),
             list.end());
  if (list.size() > cap) list.resize(cap);
}

// The capabilities a plan offers: the chat model's tools, vision and thinking, and whether the
// agent is a code model. Dominance is tested only within one signature, so a smaller plan never
// hides one with different capabilities.
struct Signature {
  bool chat_tools = false;
  bool chat_vision = false;
  bool chat_thinking = false;
  bool agent_code = false;
  friend bool operator==(const Signature&, const Signature&) = default;
};

struct PlanCombination {
  // All four members must be set before entries() or measure is used. They point into Prepared
  // lists that plan_frontier owns.
  std::array<const Prepared*, 4> members{};  // embed, fim, chat, agent
  // The four references joined with "|". It is the frontier sort's last key, so the order is the
  // same from run to run.
  std::string key;
  std::uint64_t total_known_bytes = 0;
  std::size_t unique_count = 0;
  std::size_t unknown_count = 0;
  Signature signature;

  std::vector<RoleFootprintEntry> entries() const {
    std::vector<RoleFootprintEntry> out;
    out.reserve(4);
    const ShadowRole roles[] = {ShadowRole::Embed, ShadowRole::Fim, ShadowRole::Chat, ShadowRole::Agent};
    for (std::size_t i = 0; i < 4; ++i) {
      RoleFootprintEntry e;
      e.role = roles[i];
      e.name = members[i]->candidate->reference;
      e.normalized_name = members[i]->normalized;
      e.size_bytes = members[i]->size;
      // Every size here is a catalog size. The source follows the size, which keeps the entry rule
      // of Unknown exactly when there is no size.
      e.size_source = e.size_bytes ? SizeSource::Catalog : SizeSource::Unknown;
      out.push_back(std::move(e));
    }
    return out;
  }
};

// y dominates x: the same signature, no worse on total, distinct models and unknown sizes, and better
// on one of them.
bool dominates(const PlanCombination& y, const PlanCombination& x) {
  if (!(y.signature == x.signature)) return false;
  // Example, with one signature: y has 5000 MB, 2 models and 0 unknown; x has 5000 MB, 3 models
  // and 0 unknown. y is no worse anywhere and better on models, so y dominates x. Make y 5200 MB
  // and neither dominates.
  if (y.total_known_bytes > x.total_known_bytes || y.unique_count > x.unique_count || y.unknown_count > x.unknown_count) {
    return false;
  }
  return y.total_known_bytes < x.total_known_bytes || y.unique_count < x.unique_count ||
         y.unknown_count < x.unknown_count;
}

// Groups the four members by normalized name (a group's size is the first size among its members)
// and fills the totals.
void measure(PlanCombination& combo) {
  // There are at most four groups, one per member. With no installed source, a group keeps the
  // first size any of its members has.
  std::array<const Prepared*, 4> groups{};
  std::array<std::optional<std::uint64_t>, 4> sizes{};
  std::size_t count = 0;
  for (const Prepared* m : combo.members) {
    std::size_t g = 0;
    while (g < count && groups[g]->normalized != m->normalized) ++g;
    if (g == count) {
      groups[count] = m;
      sizes[count] = m->size;
      ++count;
    } else if (!sizes[g]) {
      sizes[g] = m->size;
    }
  }
  // Example: embed 300 MB, fim "coder:1.5b" at 1000 MB, chat 4700 MB, and agent "coder:1.5b" again
  // give unique 3 and a total of 6000 MB.
  combo.unique_count = count;
  for (std::size_t g = 0; g < count; ++g) {
    if (sizes[g]) {
      combo.total_known_bytes = saturating::add(combo.total_known_bytes, *sizes[g]);
    } else {
      ++combo.unknown_count;
    }
  }
}

// Uses the same target as shadow_budget.cpp, so the Log mode's event sits with the other budget
// events. The Compare event uses the planner's own target.
const std::shared_ptr<spdlog::logger>& budget_log() {
  static const auto logger = logging::get_target("shadow_budget");
  return logger;
}

const std::shared_ptr<spdlog::logger>& planner_log() {
  static const auto logger = logging::get_target("shadow_planner");
  return logger;
}

std::uint64_t elapsed_us(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // The clamp guards the unsigned cast; steady_clock is monotonic, so a negative count is not
  // expected.
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

// The name of a footprint's first entry with the role, or "-".
std::string_view role_model(const ResidencyFootprint& f, ShadowRole role) {
  for (const RoleFootprintEntry& e : f.entries) {
    if (e.role == role) return e.name;
  }
  // "-" fills the field when a role has no entry, as with an empty selection or an embed-only
  // plan.
  return "-";
}

// One road through `mode`: `build` gives the current input, `planner_runs` whether the frontier is
// searched for the budget, `message` the comparison event's text.
template <class Build>
void run_comparison(ShadowBudgetMode mode, std::string_view pipeline, std::uint64_t budget_mb, bool planner_runs,
                    std::string_view message, Build build) {
  // In Off, build is never called and nothing is computed.
  switch (mode) {
    case ShadowBudgetMode::Off:
      return;
    case ShadowBudgetMode::Analyze:
    case ShadowBudgetMode::Log: {
      FootprintInput input = build();
      // In Analyze and Log, the timing covers only compute_footprint; build runs before the clock
      // starts.
      const auto start = std::chrono::steady_clock::now();
      const ResidencyFootprint footprint = shadow_budget::compute_footprint(std::move(input));
      // Analyze does the work and drops the result, writing nothing.
      if (mode == ShadowBudgetMode::Analyze) return;
      // The level check lets the summary text be formatted only when debug is on. The footprint is
      // computed either way.
      if (budget_log()->should_log(spdlog::level::debug)) {
        const std::uint64_t us = elapsed_us(start);
        budget_log()->debug("[shadow_budget] residency footprint (non-authoritative) elapsed_us={} summary={}", us,
                            text::debug_quoted(shadow_budget::footprint_summary(footprint)));
      }
      return;
    }
    case ShadowBudgetMode::Compare: {
      // Here the timing covers building the current input, the corrected pick and the frontier
      // search. All of these run before the level check, so Compare pays for the search even when
      // debug is off.
      const auto start = std::chrono::steady_clock::now();
      const ResidencyFootprint current = shadow_budget::compute_footprint(build());
      const ResidencyFootprint corrected = corrected_pick(budget_mb, pipeline);
      // When planner_runs is false, the frontier count is 0 and no search is made.
      const std::size_t frontier = planner_runs ? plan_frontier(budget_mb, pipeline).size() : 0;
      const std::uint64_t us = elapsed_us(start);
      if (planner_log()->should_log(spdlog::level::debug)) {
        planner_log()->debug("{} elapsed_us={} summary={}", message, us,
                             text::debug_quoted(log_summary(current, corrected, frontier, us)));
      }
      return;
    }
  }
}

}  // namespace

std::vector<PlannerCandidate> role_candidates(ShadowRole role, std::uint64_t budget_mb, std::uint64_t fim_mb) {
  return role_candidates(role, budget_mb, fim_mb, model_catalog::catalog());
}

std::vector<PlannerCandidate> role_candidates(ShadowRole role, std::uint64_t budget_mb, std::uint64_t fim_mb,
                                              const model_catalog::ModelCatalog& catalog) {
  switch (role) {
    case ShadowRole::Embed: {
      const auto& models = catalog.models();
      for (std::size_t i = 0; i < models.size(); ++i) {
        const model_catalog::ManualModel& m = models[i];
        // Takes the first catalog model named kEmbedModel, compared without regard to ASCII case.
        // No budget applies, so an embed model is proposed whenever one is listed.
        if (!text::iequals_ascii(m.name, kEmbedModel)) continue;
        // Without variants it is proposed as "<name>:latest" with kEmbedFallbackMb; otherwise only
        // its first variant is proposed.
        if (m.variants.empty()) return {make_candidate(role, i, m, "latest", kEmbedFallbackMb)};
        return {make_candidate(role, i, m, m.variants.front().first, m.variants.front().second)};
      }
      return {};
    }
    case ShadowRole::Fim:
      // FIM candidates are models tagged code or fim, limited to the smaller of the budget and
      // kFimCeilingMb.
      return variants_of(catalog, role, is_fim_model, std::min(budget_mb, kFimCeilingMb));
    case ShadowRole::Chat:
      // Chat models need tools and must fit what the budget leaves after the FIM and
      // kEmbedReserveMb. The subtraction stops at 0: with 8192 MB, a 1000 MB FIM leaves 7192 MB
      // minus the reserve. A FIM plus reserve above the budget leaves 0, which admits only 0 MB
      // variants.
      return variants_of(catalog, role, has_tools,
                         saturating::sub(budget_mb, saturating::add(fim_mb, kEmbedReserveMb)));
    case ShadowRole::Agent:
      // Agent candidates are code-tagged models up to the whole budget.
      return variants_of(catalog, role, is_code_model, budget_mb);
  }
  return {};
}

ResidencyFootprint corrected_pick(std::uint64_t budget_mb, std::string_view pipeline) {
  return corrected_pick(budget_mb, pipeline, model_catalog::catalog());
}

ResidencyFootprint corrected_pick(std::uint64_t budget_mb, std::string_view pipeline,
                                  const model_catalog::ModelCatalog& catalog) {
  // A budget of 0 gives 0 VRAM bytes, so the corrected footprint's fit stays Unknown.
  const std::uint64_t vram_bytes = shadow_budget::mb_to_bytes_saturating(budget_mb);

  const auto embeds = role_candidates(ShadowRole::Embed, budget_mb, 0, catalog);
  // Without a catalog match the plain kEmbedModel name is used; catalog_entry below looks up its
  // size like the other roles'.
  std::string embed = embeds.empty() ? std::string(kEmbedModel) : embeds.front().reference;

  const auto fims = role_candidates(ShadowRole::Fim, budget_mb, 0, catalog);
  // The FIM pick is the smallest candidate, or the defaults when there is none. fim_mb narrows the
  // chat limit either way.
  std::string fim(kDefaultFimPick);
  std::uint64_t fim_mb = kDefaultFimMb;
  if (const PlannerCandidate* f = smallest(fims)) {
    fim = f->reference;
    fim_mb = f->memory_mb;
  }

  const auto chats = role_candidates(ShadowRole::Chat, budget_mb, fim_mb, catalog);
  std::string chat;
  // Thinking models are considered only when no plain one fits: the test below skips thinking
  // candidates when any_plain is true and plain ones when it is false. Among the rest, vision
  // beats no vision, then larger memory wins.
  const bool any_plain = std::any_of(chats.begin(), chats.end(), [](const PlannerCandidate& c) { return !c.thinking; });
  const PlannerCandidate* best = nullptr;
  for (const PlannerCandidate& c : chats) {
    if (c.thinking == any_plain) continue;  // plain ones when there are such, else the thinking ones
    // The >= lets a later candidate of equal memory replace an earlier one. Example: A (no vision,
    // 4700 MB), then B and C (vision, 3000 MB each): B replaces A for vision, C replaces B on
    // equal memory, and C is picked.
    if (!best || (c.vision && !best->vision) || (c.vision == best->vision && c.memory_mb >= best->memory_mb)) best = &c;
  }
  if (best) {
    chat = best->reference;
  } else {
    // When no chat model fits, the smallest tool model of any size is taken. kDefaultChatPick is
    // used only when the catalog has no tool model at all.
    const auto any_size = variants_of(catalog, ShadowRole::Chat, has_tools, std::nullopt);
    const PlannerCandidate* s = smallest(any_size);
    chat = s ? s->reference : std::string(kDefaultChatPick);
  }

  const auto agents = role_candidates(ShadowRole::Agent, budget_mb, 0, catalog);
  const PlannerCandidate* largest = nullptr;
  for (const PlannerCandidate& a : agents) {
    // Picks the largest code model, the later one on equal memory. With none, the agent shares the
    // chat model.
    if (!largest || a.memory_mb >= largest->memory_mb) largest = &a;
  }
  std::string agent = largest ? largest->reference : chat;

  std::vector<RoleFootprintEntry> entries;
  // Each role is sized through the catalog by its reference, so defaults and the fallback chat are
  // sized like any pick.
  entries.push_back(catalog_entry(catalog, ShadowRole::Embed, std::move(embed)));
  entries.push_back(catalog_entry(catalog, ShadowRole::Fim, std::move(fim)));
  entries.push_back(catalog_entry(catalog, ShadowRole::Chat, std::move(chat)));
  entries.push_back(catalog_entry(catalog, ShadowRole::Agent, std::move(agent)));
  return footprint_of(pipeline, std::move(entries), vram_bytes);
}

std::vector<ResidencyFootprint> plan_frontier(std::uint64_t budget_mb, std::string_view pipeline) {
  return plan_frontier(budget_mb, pipeline, model_catalog::catalog());
}

std::vector<ResidencyFootprint> plan_frontier(std::uint64_t budget_mb, std::string_view pipeline,
                                              const model_catalog::ModelCatalog& catalog) {
  const std::uint64_t vram_bytes = shadow_budget::mb_to_bytes_saturating(budget_mb);

  const auto embeds = role_candidates(ShadowRole::Embed, budget_mb, 0, catalog);
  // With no embed model the result is a single footprint with no entries.
  if (embeds.empty()) return {footprint_of(pipeline, {}, vram_bytes)};
  const Prepared embed = prepare(embeds.front());
  // The result when no plan forms: a footprint of the embed candidate alone, sized from the
  // candidate.
  auto embed_only = [&] {
    std::vector<ResidencyFootprint> out;
    out.push_back(footprint_of(pipeline, {candidate_entry(ShadowRole::Embed, embeds.front())}, vram_bytes));
    return out;
  };

  auto fims = role_candidates(ShadowRole::Fim, budget_mb, 0, catalog);
  // FIM candidates are sorted smallest first, so the outer loop tries small FIM models first, and
  // each one's chat limit is as wide as that FIM allows.
  sort_dedupe_cap(fims, smaller_pick, kMaxFimCandidates);
  if (fims.empty()) return embed_only();

  auto agents = role_candidates(ShadowRole::Agent, budget_mb, 0, catalog);
  // Agents are sorted largest first, then by catalog order, before the cap, so the option lists
  // below reach the largest fitting code models first.
  sort_dedupe_cap(
      agents,
      [](const PlannerCandidate& a, const PlannerCandidate& b) {
        if (a.memory_mb != b.memory_mb) return a.memory_mb > b.memory_mb;
        return a.catalog_index < b.catalog_index;
      },
      kMaxAgentCandidates);

  const std::vector<Prepared> fim_prepared = prepare_all(fims);
  const std::vector<Prepared> agent_prepared = prepare_all(agents);
  // The chat lists of every FIM candidate stay alive while the combinations point into them.
  std::vector<std::vector<PlannerCandidate>> chat_lists;
  std::vector<std::vector<Prepared>> chat_prepared;
  // At most one chat list is pushed per FIM candidate, so these reserves cover every push. Neither
  // outer vector reallocates while plans hold pointers into chat_prepared's elements.
  chat_lists.reserve(fims.size());
  chat_prepared.reserve(fims.size());

  std::vector<PlanCombination> combos;
  combos.reserve(kMaxCombinations);
  bool full = false;
  for (std::size_t fi = 0; fi < fim_prepared.size() && !full; ++fi) {
    const Prepared& f = fim_prepared[fi];
    // Each FIM gets its own chat list because the chat limit depends on that FIM's memory.
    auto chats = role_candidates(ShadowRole::Chat, budget_mb, f.candidate->memory_mb, catalog);
    // The preference order is vision first, then larger memory, then catalog order. The stable
    // partition then moves plain (non-thinking) models ahead while keeping that order, and the cap
    // keeps the first kMaxChatCandidates.
    std::stable_sort(chats.begin(), chats.end(), [](const PlannerCandidate& a, const PlannerCandidate& b) {
      if (a.vision != b.vision) return a.vision;
      if (a.memory_mb != b.memory_mb) return a.memory_mb > b.memory_mb;
      return a.catalog_index < b.catalog_index;
    });
    std::stable_partition(chats.begin(), chats.end(), [](const PlannerCandidate& c) { return !c.thinking; });
    if (chats.size() > kMaxChatCandidates) chats.resize(kMaxChatCandidates);
    // A FIM that leaves room for no chat model adds no plans.
    if (chats.empty()) continue;
    chat_lists.push_back(std::move(chats));
    chat_prepared.push_back(prepare_all(chat_lists.back()));

    for (const Prepared& c : chat_prepared.back()) {
      // The agent options for this FIM and chat pair are: the FIM model itself, the chat model
      // when it differs, then the largest agent candidates not yet listed, up to kMaxAgentOptions.
      // Reusing a chosen model lets a plan fill the agent role without another resident model.
      std::vector<const Prepared*> options{&f};
      if (c.candidate->reference != f.candidate->reference) options.push_back(&c);
      for (const Prepared& a : agent_prepared) {
        if (options.size() >= kMaxAgentOptions) break;
        const bool listed = std::any_of(options.begin(), options.end(), [&](const Prepared* o) {
          return o->candidate->reference == a.candidate->reference;
        });
        if (!listed) options.push_back(&a);
      }
      for (const Prepared* o : options) {
        PlanCombination combo;
        combo.members = {&embed, &f, &c, o};
        measure(combo);
        // Only known sizes count against the budget, so a plan with unknown members can pass. A
        // budget of 0 admits only plans with no known bytes.
        if (combo.total_known_bytes > vram_bytes) continue;
        combo.key = embed.candidate->reference + "|" + f.candidate->reference + "|" + c.candidate->reference + "|" +
                    o->candidate->reference;
        combo.signature = Signature{c.candidate->tools, c.candidate->vision, c.candidate->thinking, o->candidate->code};
        combos.push_back(std::move(combo));
        // The search stops at kMaxCombinations. `full` ends both loops, so the later, larger FIM
        // candidates are then never combined.
        if (combos.size() >= kMaxCombinations) {
          full = true;
          break;
        }
      }
      if (full) break;
    }
  }
  if (combos.empty()) return embed_only();

  // Fewest distinct models first, then least known memory, then key, so the scan meets the
  // cheapest plans first in a fixed order.
  std::stable_sort(combos.begin(), combos.end(), [](const PlanCombination& a, const PlanCombination& b) {
    if (a.unique_count != b.unique_count) return a.unique_count < b.unique_count;
    if (a.total_known_bytes != b.total_known_bytes) return a.total_known_bytes < b.total_known_bytes;
    return a.key < b.key;
  });

  std::vector<const PlanCombination*> frontier;
  for (const PlanCombination& x : combos) {
    // The cap counts the members held at each step. Once the frontier is full, no later plan is
    // considered, even one that would displace a member.
    if (frontier.size() >= kMaxFrontier) break;
    // Example, with one signature: sorted plans P (2 models, 5000 MB), Q (3, 4800) and R (3,
    // 5100). P enters. Q is kept because its total is lower. R is skipped because P has fewer
    // models and less memory.
    if (std::any_of(frontier.begin(), frontier.end(), [&](const PlanCombination* y) { return dominates(*y, x); })) {
      continue;
    }
    // A later plan can still beat an earlier one: with equal models and total it may have fewer
    // unknown sizes. The members it dominates are removed.
    std::erase_if(frontier, [&](const PlanCombination* y) { return dominates(x, *y); });
    frontier.push_back(&x);
  }

  std::vector<ResidencyFootprint> out;
  out.reserve(frontier.size());
  // The pointers into combos stay valid because combos is not changed after sorting. Each kept
  // plan becomes a full footprint against the budget.
  for (const PlanCombination* member : frontier) out.push_back(footprint_of(pipeline, member->entries(), vram_bytes));
  return out;
}

std::string log_summary(const ResidencyFootprint& current, const ResidencyFootprint& corrected,
                        std::size_t frontier_count, std::uint64_t elapsed) {
  // Only current's totals are logged; corrected adds just its four names. qualitySignal and
  // catalog_gaps_2c are fixed fields.
  return fmt::format(
      "pipeline={} vram_mb={} current=[embed={} fim={} chat={} agent={}] corrected=[embed={} fim={} chat={} agent={}] "
      "role_sum_mb={} raw_dedup_mb={} unique={} frontier={} elapsed_us={} qualitySignal=unavailable catalog_gaps_2c={}",
      current.pipeline, current.vram_bytes / kMb, role_model(current, ShadowRole::Embed),
      role_model(current, ShadowRole::Fim), role_model(current, ShadowRole::Chat), role_model(current, ShadowRole::Agent),
      role_model(corrected, ShadowRole::Embed), role_model(corrected, ShadowRole::Fim),
      role_model(corrected, ShadowRole::Chat), role_model(corrected, ShadowRole::Agent), current.role_sum_bytes / kMb,
      current.raw_known_bytes / kMb, current.unique_count, frontier_count, elapsed, kCatalogGaps);
}

void compare_registry_pick(ShadowBudgetMode mode, std::string_view pipeline, std::optional<std::uint64_t> vram_mb,
                           const registry::RoleModelSelection& selection) {
  // A missing VRAM figure becomes budget 0, and the frontier is searched only with a non-zero
  // budget.
  const std::uint64_t budget = vram_mb.value_or(0);
  run_comparison(mode, pipeline, budget, budget != 0, "[shadow_planner] compare (non-authoritative)", [&] {
    return shadow_budget::footprint_input_from_registry(std::string(pipeline), vram_mb, selection);
  });
}

void compare_installed(ShadowBudgetMode mode, std::string_view pipeline, std::uint64_t vram_mb, std::string_view embed,
                       std::string_view fim, std::string_view chat, std::string_view agent,
                       std::span<const ollama::capabilities::InstalledModel> installed) {
  // This route always searches the frontier, even when vram_mb is 0.
  run_comparison(mode, pipeline, vram_mb, true, "[shadow_planner] compare installed (non-authoritative)", [&] {
    return shadow_budget::footprint_input_from_installed(std::string(pipeline), vram_mb, embed, fim, chat, agent,
                                                         installed);
  });
}

}  // namespace shadow_planner
