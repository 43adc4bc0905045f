// Model scoring against the hardware, the two fit filters and the local and remote recommendations.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include <fmt/format.h>

#include "common/text.hpp"
#include "hardware/hardware.hpp"
#include "model_catalog/model_catalog.hpp"
#include "common/env.hpp"

namespace hardware {

namespace {

double float_setting(const char* name, double fallback) {
  auto value = env::get_utf8(name).text();
  if (!value) return fallback;
  // Unset or unparsable settings keep the default carried in fallback.
  return parse_decimal_float(*value).value_or(fallback);
}

std::uint32_t u32_setting(const char* name, std::uint32_t fallback) {
  auto value = env::get_utf8(name).text();
  if (!value) return fallback;
  // parse_unsigned is given the uint32 maximum as its limit, so the cast below only narrows values
  // it accepted.
  auto v = parse_unsigned(*value, std::numeric_limits<std::uint32_t>::max());
  return v ? static_cast<std::uint32_t>(*v) : fallback;
}

// One digit after the decimal point, correctly rounded ("NaN" and "inf" for those values).
std::string fixed1(double v) {
  // NaN and the infinities are spelled here, not left to snprintf, so the text does not depend on
  // the C library.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // 400 bytes hold %.1f of any finite double: the largest, about 1.8e308, prints 309 integer
  // digits plus sign, point and one decimal.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Divides by 2^30: 4294967296 bytes gives 4.0.
double gigabytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1073741824.0; }

std::uint64_t mb_to_bytes(std::uint64_t mb) {
  // Saturates: an MB count whose shift would pass 64 bits becomes the maximum, so a huge budget
  // admits every size instead of wrapping to a small one.
  return mb > (std::numeric_limits<std::uint64_t>::max() >> 20) ? std::numeric_limits<std::uint64_t>::max() : mb << 20;
}

bool is_thinking(const InstalledModel& m) { return model_catalog::is_thinking_model(m.name, m.family); }

// Keeps chat-capable, non-thinking models no bigger than mb MB, in listing order; the pointers
// point into models, which must outlive the result.
std::vector<const InstalledModel*> chat_models_up_to(const std::vector<InstalledModel>& models, std::uint64_t mb) {
  const std::uint64_t limit = mb_to_bytes(mb);
  std::vector<const InstalledModel*> out;
  for (const auto& m : models) {
    if (m.supports_chat && m.size_bytes <= limit && !is_thinking(m)) out.push_back(&m);
  }
  return out;
}

}  // namespace

// NaN ranks below every number: a NaN never scores higher and any number beats NaN, so the sort
// and the best-pick loop get a consistent order.
bool scores_higher(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

// Each weight and threshold keeps its ScoreSettings default unless its environment value parses;
// the environment is read again on every call.
ScoreSettings score_settings_from_env() {
  ScoreSettings s;
  s.tools_weight = float_setting("corvanti_score_tools_weight", s.tools_weight);
  s.vision_weight = float_setting("corvanti_score_vision_weight", s.vision_weight);
  s.chat_weight = float_setting("corvanti_score_chat_weight", s.chat_weight);
  s.coder_weight = float_setting("corvanti_score_coder_weight", s.coder_weight);
  s.ctx_large = u32_setting("corvanti_score_ctx_large", s.ctx_large);
  s.ctx_medium = u32_setting("corvanti_score_ctx_medium", s.ctx_medium);
  s.ctx_large_weight = float_setting("corvanti_score_ctx_large_weight", s.ctx_large_weight);
  s.ctx_medium_weight = float_setting("corvanti_score_ctx_medium_weight", s.ctx_medium_weight);
  return s;
}

double score_model(const InstalledModel& model) { return score_model(model, score_settings_from_env()); }

double score_model(const InstalledModel& model, const ScoreSettings& s) {
  return score_model(model, s, model_catalog::catalog());
}

double score_model(const InstalledModel& model, const ScoreSettings& s, const model_catalog::ModelCatalog& catalog) {
  // The base score is the parameter size in billions: " 7B " is trimmed, lowered to "7b" and
  // stripped to "7", giving 7.0; an unparsable or negative size gives 0.
  std::string size = text::to_lower(text::trim(model.parameter_size));
  if (size.ends_with('b')) size.pop_back();
  double score = parse_decimal_float(size).value_or(0.0);
  if (std::isnan(score) || score < 0.0) score = 0.0;

  // A catalog entry decides the coder bonus by its "code" tag alone; the name test runs only for
  // models the catalog does not know.
  if (auto entry = model_catalog::lookup(model.name, catalog)) {
    if (std::find(entry->tags.begin(), entry->tags.end(), "code") != entry->tags.end()) score += s.coder_weight;
  } else if (text::to_lower(model.name).find("code") != std::string::npos) {  // "coder" contains "code"
    score += s.coder_weight;
  }
  if (model.supports_tools) score += s.tools_weight;
  if (model.supports_vision) score += s.vision_weight;
  if (model.supports_chat) score += s.chat_weight;
  // Only one context bonus applies, large checked first: with ctx_medium 8192 and ctx_large 32768,
  // a 40000 window takes the large weight, 16384 the medium one, 4096 neither.
  if (model.context_window >= s.ctx_large) {
    score += s.ctx_large_weight;
  } else if (model.context_window >= s.ctx_medium) {
    score += s.ctx_medium_weight;
  }
  // The local recommendation already excludes thinking models, so this penalty changes the ranking
  // only where they are scored, as in the remote choice.
  if (is_thinking(model)) score -= kThinkingPenalty;
  return score;
}

std::vector<const InstalledModel*> models_within_budget(const std::vector<InstalledModel>& models,
                                                        std::uint64_t budget_mb) {
  return chat_models_up_to(models, budget_mb);
}

std::vector<const InstalledModel*> fallback_models(const std::vector<InstalledModel>& models, std::uint64_t cap_mb) {
  // Same filter as models_within_budget; recommend_local applies it with the fixed kFallbackCapMb
  // instead of the hardware budget.
  return chat_models_up_to(models, cap_mb);
}

LocalRecommendation recommend_local(const ListingResult& listing, std::uint64_t gpu_vram_mb, std::uint64_t total_ram_mb) {
  return recommend_local(listing, gpu_vram_mb, total_ram_mb, model_catalog::catalog());
}

LocalRecommendation recommend_local(const ListingResult& listing, std::uint64_t gpu_vram_mb, std::uint64_t total_ram_mb,
                                    const model_catalog::ModelCatalog& catalog) {
  // With a GPU the whole VRAM is the budget; without one, half the RAM: 16384 MB of RAM gives
  // 8192. The message quotes the full figure, not the budget.
  const bool from_vram = gpu_vram_mb != 0;
  const std::uint64_t budget = from_vram ? gpu_vram_mb : total_ram_mb >> 1;
  const std::string_view label = from_vram ? "VRAM" : "RAM";
  const std::uint64_t figure = from_vram ? gpu_vram_mb : total_ram_mb;
  const std::string no_candidate = fmt::format(
      "No installed model is chat-capable and non-thinking for {} MB {} - install a small chat model (see "
      "/recommend-defaults)",
      figure, label);

  // A failed listing reports the no-candidate message, not the listing's error.
  if (!listing) return {"", no_candidate};
  const auto& models = listing.value();
  if (models.empty()) {
    return {"", "No Ollama models installed yet - see /recommend-defaults for a model to install for this hardware"};
  }

  auto fits = models_within_budget(models, budget);
  if (!fits.empty()) {
    const ScoreSettings settings = score_settings_from_env();
    std::vector<double> scores;
    scores.reserve(fits.size());
    for (const auto* m : fits) scores.push_back(score_model(*m, settings, catalog));
    // Indices are sorted so each score stays with its model; stable_sort keeps listing order among
    // equal scores, so the first listed of a tie wins.
    std::vector<std::size_t> order(fits.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return scores_higher(scores[a], scores[b]); });
    const InstalledModel& best = *fits[order.front()];
    return {best.name, fmt::format("{} MB {} - {} ({}) fits in {} | score: {}", figure, label, best.name,
                                   best.parameter_size, budget, fixed1(scores[order.front()]))};
  }

  // Reached only when nothing fits the budget: the smallest model under the cap wins, and the
  // strict less-than keeps the first listed of equal sizes.
  auto fallback = fallback_models(models, kFallbackCapMb);
  if (!fallback.empty()) {
    const InstalledModel* smallest = fallback.front();
    for (const auto* m : fallback) {
      if (m->size_bytes < smallest->size_bytes) smallest = m;
    }
    return {smallest->name, fmt::format("Safe fallback - {} ({}, {} GB) is smallest chat-capable non-thinking model",
                                        smallest->name, smallest->parameter_size,
                                        fixed1(gigabytes(smallest->size_bytes)))};
  }
  return {"", no_candidate};
}

ModelRecommendation recommend_for_remote(std::vector<InstalledModel> models) {
  return recommend_for_remote(std::move(models), model_catalog::catalog());
}

// Chat-capable models are scored; when none is, every model is. Thinking models are not excluded
// here, only penalised by score_model.
ModelRecommendation recommend_for_remote(std::vector<InstalledModel> models,
                                         const model_catalog::ModelCatalog& catalog) {
  ModelRecommendation r;
  r.is_remote = true;
  if (models.empty()) {
    r.reason = "No models available on remote Ollama";
    return r;
  }
  std::vector<const InstalledModel*> candidates;
  for (const auto& m : models) {
    if (m.supports_chat) candidates.push_back(&m);
  }
  if (candidates.empty()) {
    for (const auto& m : models) candidates.push_back(&m);
  }
  const ScoreSettings settings = score_settings_from_env();
  const InstalledModel* best = candidates.front();
  double best_score = score_model(*best, settings, catalog);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const double s = score_model(*candidates[i], settings, catalog);
    // The strict comparison keeps the earlier candidate on a tie.
    if (scores_higher(s, best_score)) {
      best = candidates[i];
      best_score = s;
    }
  }
  r.recommended_model = best->name;
  // The reason is built before models is moved into the result, since best and the count both read
  // from it.
  r.reason = fmt::format("Selected {} from {} available model(s) on remote Ollama. {} | Size: {} GB", best->name,
                         models.size(), best->parameter_size.empty() ? "Unknown params" : best->parameter_size,
                         fixed1(gigabytes(best->size_bytes)));
  r.models = std::move(models);
  return r;
}

}  // namespace hardware
