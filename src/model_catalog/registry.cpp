#include "model_catalog/registry.hpp"

#include <algorithm>

#include "common/saturating.hpp"

namespace registry {

std::uint64_t footprint_mb(std::uint64_t size_mb, std::uint32_t ctx_tokens) {
  if (size_mb == 0) return 0;
  if (ctx_tokens == 0) return size_mb;
  const std::uint64_t per_token = size_mb / 40 + 16;
  return saturating::add(size_mb, saturating::mul(ctx_tokens, per_token) / 1024);
}

std::optional<RoleCandidate> pick_for_budget(std::span<const RoleCandidate> candidates, std::uint64_t budget_mb,
                                             std::uint64_t cap_mb, std::uint32_t ctx_tokens) {
  const RoleCandidate* band = nullptr;       // largest in the band, the later of equals
  const RoleCandidate* small = nullptr;      // largest small one, the later of equals
  const RoleCandidate* above_cap = nullptr;  // smallest above the cap, the earlier of equals
  for (const RoleCandidate& c : candidates) {
    if (footprint_mb(c.size_mb, ctx_tokens) > budget_mb) continue;
    if (c.size_mb >= kBandFloorMb && c.size_mb <= cap_mb) {
      if (!band || c.size_mb >= band->size_mb) band = &c;
    } else if (c.size_mb < kBandFloorMb) {
      if (!small || c.size_mb >= small->size_mb) small = &c;
    } else if (!above_cap || c.size_mb < above_cap->size_mb) {
      above_cap = &c;
    }
  }
  const RoleCandidate* chosen = band ? band : small ? small : above_cap;
  if (!chosen) return std::nullopt;
  return *chosen;
}

std::uint64_t headroom_mb(std::uint64_t budget_mb) { return std::max(kMinHeadroomMb, budget_mb / 16); }

std::uint64_t HeadroomPick::free_mb(std::uint64_t model_mb) const {
  std::uint64_t free = saturating::sub(budget_mb, saturating::add(used_mb, footprint_mb(model_mb, kDefaultContextTokens)));
  free = saturating::sub(free, kOsReserveMb);
  return saturating::sub(free, headroom_mb(budget_mb));
}

std::optional<RoleCandidate> pick_with_headroom(const HeadroomPick& pick, std::uint64_t model_mb) {
  const std::uint64_t free = pick.free_mb(model_mb);
  for (std::span<const RoleCandidate> tier : pick.tiers) {
    if (auto chosen = pick_for_budget(tier, free, kHeadroomCapMb, kDefaultContextTokens)) return chosen;
  }
  return std::nullopt;
}

}  // namespace registry
