// The choice of /recommend-models: the candidates per role from the installed models, the split or
// shared setup within the budget, and the reason text. No engine call, no log.

#include "routes/recommend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "common/saturating.hpp"
#include "common/text.hpp"
#include "hardware/hardware.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/registry.hpp"
#include "ollama/capabilities.hpp"

namespace routes::recommend {

namespace {

using ollama::capabilities::InstalledModel;
using registry::RoleCandidate;

constexpr std::uint64_t kMb = 1048576;


// Case is ignored, so "Nomic-Embed-Text" and "mxbai-EMBED" both match.
bool is_embedding_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return lower.find("embed") != std::string::npos || lower.find("nomic") != std::string::npos;
}

// Sizes are truncated to whole megabytes: 1,572,864,000 bytes gives 1500 MB, and one byte less
// gives 1499 MB.
RoleCandidate candidate_of(const InstalledModel& m) { return RoleCandidate{m.name, m.size_bytes / kMb}; }

bool is_candidate_for_generation(const InstalledModel& m) {
  // A chat-capable model that the catalog counts as a thinking model is kept out of the completion
  // list and the chat list alike.
  return m.supports_chat && !model_catalog::is_thinking_model(m.name, m.family);
}

bool has_tag(const model_catalog::ManualModel& entry, std::string_view tag) {
  return std::find(entry.tags.begin(), entry.tags.end(), tag) != entry.tags.end();
}

std::optional<RoleCandidate> pick(std::span<const RoleCandidate> list, std::uint64_t budget, std::uint64_t cap) {
  return registry::pick_for_budget(list, budget, cap, registry::kDefaultContextTokens);
}

// The agent list first, then the chat list.
std::optional<RoleCandidate> pick_chat(std::span<const RoleCandidate> agents, std::span<const RoleCandidate> chats,
                                       std::uint64_t budget, std::uint64_t cap) {
  // An agent-capable model that fits is preferred; the plain chat list is tried only when no agent
  // candidate fits the budget and cap.
  if (auto chosen = pick(agents, budget, cap)) return chosen;
  return pick(chats, budget, cap);
}

// budget - (embed + footprint of the completion model) - OS reserve - headroom.
std::uint64_t chat_budget_beside(std::uint64_t budget, std::uint64_t embed_mb, std::uint64_t fim_mb, std::uint64_t hr) {
  // The completion model is counted at its footprint for the default context, not at its bare
  // size, so the chat budget shrinks by more than the file size.
  const std::uint64_t used = saturating::add(embed_mb, registry::footprint_mb(fim_mb, registry::kDefaultContextTokens));
  return saturating::sub(saturating::sub(saturating::sub(budget, used), registry::kOsReserveMb), hr);
}

}  // namespace

std::uint64_t shadow_vram_mb(const wire_types::RecommendQuery& query, bool remote) {
  return remote ? 0 : query.vram_mb.value_or(0);
}

RoleModelMap recommend_models(const wire_types::RecommendQuery& query, bool remote,
                              std::span<const InstalledModel> installed) {
  RoleModelMap out;
  // Returning here leaves every role as the empty string.
  if (installed.empty()) {
    out.reason = remote ? "No models installed on remote Ollama" : "No models installed";
    return out;
  }

  // Query and engine.
  const std::uint64_t vram = remote ? 0 : query.vram_mb.value_or(0);
  // A remote engine ignores both memory figures; without a RAM figure, 8192 MB is assumed, which
  // gives a 4096 MB budget when no VRAM is given.
  const std::uint64_t ram = remote ? 0 : query.ram_mb.value_or(kDefaultRamMb);
  const std::string_view policy = query.policy ? std::string_view(*query.policy) : std::string_view("balanced");

  // Budget.
  const std::uint64_t budget = remote ? kRemoteBudgetMb : (vram != 0 ? vram : ram / 2);
  // This is zero for a remote engine and also for a local budget of 0 (RAM given as 0 or 1 with no
  // VRAM); either case selects the larger shared ceiling below.
  const std::uint64_t local_memory = remote ? 0 : budget;

  // Embedding model: the smallest of the embedding names, the earlier of equal sizes.
  const InstalledModel* embed = nullptr;
  for (const InstalledModel& m : installed) {
    // The strict `<` keeps the earlier model among equal sizes.
    if (is_embedding_name(m.name) && (!embed || m.size_bytes < embed->size_bytes)) embed = &m;
  }
  out.embed = embed ? embed->name : std::string();
  std::uint64_t embed_mb = kEmbedDefaultMb;
  // Without an embedding model, 300 MB is still reserved for one.
  if (embed) {
    for (const InstalledModel& m : installed) {
      if (m.name == out.embed) {
        embed_mb = m.size_bytes / kMb;
        break;
      }
    }
  }

  // Completion candidates, in listing order.
  std::vector<RoleCandidate> fim_list;
  for (const InstalledModel& m : installed) {
    // Completion candidates must be chat-capable, non-thinking code models between 150 MB and 2200
    // MB inclusive.
    if (is_candidate_for_generation(m) && m.size_bytes >= kFimMinBytes && m.size_bytes <= kFimMaxBytes &&
        model_catalog::is_code_model(m.name)) {
      fim_list.push_back(candidate_of(m));
    }
  }

  // Chat candidates by score, highest first, listing order among equal scores; the agent list is those
  // whose catalog entry is tagged both "code" and "chat".
  std::vector<const InstalledModel*> chat_models;
  for (const InstalledModel& m : installed) {
    if (is_candidate_for_generation(m) && m.size_bytes <= kChatMaxBytes) chat_models.push_back(&m);
  }
  {
    // Each score is computed once per model and then only indices are sorted, so the comparator
    // never rescores.
    const hardware::ScoreSettings settings = hardware::score_settings_from_env();
    std::vector<double> scores;
    scores.reserve(chat_models.size());
    for (const InstalledModel* m : chat_models) scores.push_back(hardware::score_model(*m, settings));
    std::vector<std::size_t> order(chat_models.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // stable_sort keeps listing order among models whose scores do not rank one above the other.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return hardware::scores_higher(scores[a], scores[b]); });
    std::vector<const InstalledModel*> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(chat_models[i]);
    chat_models = std::move(sorted);
  }
  std::vector<RoleCandidate> chat_list;
  std::vector<RoleCandidate> agent_list;
  for (const InstalledModel* m : chat_models) {
    chat_list.push_back(candidate_of(*m));
    const model_catalog::ManualModel* entry = model_catalog::lookup(m->name);
    // Agent candidates are a subset of the chat list in the same score order; a model missing from
    // the catalog can only be a plain chat candidate.
    if (entry && has_tag(*entry, "code") && has_tag(*entry, "chat")) agent_list.push_back(candidate_of(*m));
  }

  // Setup.
  const bool shared = policy == "low-vram" || policy == "cpu-only" || (!remote && vram < kSplitMinVramMb);
  const std::uint64_t hr = registry::headroom_mb(budget);
  // The subtractions saturate at 0, so a small budget yields a role budget of 0 rather than
  // wrapping.
  const std::uint64_t role_budget =
      saturating::sub(saturating::sub(saturating::sub(budget, embed_mb), registry::kOsReserveMb), hr);

  std::optional<std::uint64_t> ceiling;
  if (!shared) {
    const std::uint64_t fim_budget = role_budget;
    // The first attempt caps the completion model at 1500 MB.
    std::optional<RoleCandidate> fim = pick(fim_list, fim_budget, kFimCapMb);
    std::optional<RoleCandidate> chat;
    if (fim) chat = pick_chat(agent_list, chat_list, chat_budget_beside(budget, embed_mb, fim->size_mb, hr), kChatCapMb);
    if (fim && chat) {
      // A larger completion model, when the chat model beside it stays at least as large.
      auto fim2 = pick(fim_list, fim_budget, kLargerFimCapMb);
      // The larger pick (cap 2200 MB) is only tried when it really is bigger, and it is kept only
      // if its chat partner is no smaller than before and still larger than it.
      if (fim2 && fim2->size_mb > fim->size_mb) {
        auto chat2 =
            pick_chat(agent_list, chat_list, chat_budget_beside(budget, embed_mb, fim2->size_mb, hr), kChatCapMb);
        if (chat2 && chat2->size_mb >= chat->size_mb && chat2->size_mb > fim2->size_mb) {
          fim = std::move(fim2);
          chat = std::move(chat2);
        }
      }
      // A split setup needs the chat model strictly larger than the completion model; otherwise
      // `ceiling` stays empty and the shared branch below runs.
      if (chat->size_mb > fim->size_mb) {
        out.fim = fim->name;
        out.chat = chat->name;
        ceiling = kChatCapMb;
      }
    }
  }
  if (!ceiling) {
    // With a local budget of 4096 MB (the default 8192 MB of RAM, halved), the ceiling is 1500 MB;
    // anything above 4096 MB, or a remote engine, gets 2200 MB.
    ceiling = remote || local_memory == 0 || local_memory > 4096 ? kSharedCeilingMb : kSmallSharedCeilingMb;
    std::optional<RoleCandidate> model = pick_chat(agent_list, chat_list, role_budget, *ceiling);
    if (model) {
      out.chat = model->name;
    } else if (!chat_list.empty()) {
      out.chat = chat_list.front().name;
    }
    out.fim = out.chat;
  }
  out.agent = out.chat;

  // Empty completion and chat names compare equal, so the shared wording is also used when nothing
  // was found.
  const std::string roles =
      out.fim == out.chat ? std::string("chat=plan=agent=ghost") : fmt::format("ghost {} held small for latency", out.fim);
  if (remote) {
    out.reason = fmt::format("Remote Ollama \u2192 installed pick above {}MB, chat \u2264{}MB \u2192 embed {} + chat {} ({})",
                             registry::kBandFloorMb, *ceiling, out.embed, out.chat, roles);
  } else {
    out.reason = fmt::format("Policy {} \u2192 budget {}MB at {} ctx ({}MB OS) \u2192 embed {} + chat {} (ceiling \u2264{}MB; {})",
                             policy, budget, registry::kDefaultContextTokens, registry::kOsReserveMb, out.embed,
                             out.chat, *ceiling, roles);
  }
  return out;
}

}  // namespace routes::recommend
