// Model scoring (base, weights from the environment, the catalog's code tag, thinking penalty), the order
// of scores, the fit filters, the local recommendation with its reason texts and tie rules, and the remote one.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "hardware/hardware.hpp"
#include "model_catalog/model_catalog.hpp"
#include "support/scoped_env.hpp"

namespace {

using hardware::InstalledModel;
using hardware::ListingResult;

// These are the weights and context thresholds the scorer reads from the environment. With all of
// them unset, the defaults below apply: coder 20, tools 2, chat 3, vision 2, 3 from 8192 tokens of
// context and 5 from 32768.
constexpr const char* kWeightVariables[] = {
    "corvanti_score_tools_weight",     "corvanti_score_vision_weight",   "corvanti_score_chat_weight",
    "corvanti_score_coder_weight",     "corvanti_score_ctx_large",       "corvanti_score_ctx_medium",
    "corvanti_score_ctx_large_weight", "corvanti_score_ctx_medium_weight"};

// The default size is 1 GiB and chat is on, so unless chat is turned off every model built here
// also gets the chat weight of 3 on top of its parameter count.
InstalledModel model(std::string name, std::string params, std::uint64_t size = 1 << 30, bool chat = true) {
  InstalledModel m;
  m.name = std::move(name);
  m.parameter_size = std::move(params);
  m.size_bytes = size;
  m.supports_chat = chat;
  return m;
}

class Scoring : public ::testing::Test {
 protected:
  // Clears every weight variable before any test reads one, so a value left in the process
  // environment cannot shift the expected scores.
  Scoring() {
    for (const char* v : kWeightVariables) env.unset(v);
  }
  test_support::ScopedEnv env;
  // The scores are taken against this catalog, not the built-in one.
  const model_catalog::ModelCatalog catalog{{
      model_catalog::ManualModel{"qwen2.5-coder", "qwen2", {}, {"code", "fim", "chat"}, true, false, false, {}},
      model_catalog::ManualModel{"qwen2.5", "qwen2", {}, {"chat"}, true, false, false, {}},
  }, model_catalog::CatalogSource::Embedded};
  // The settings are read from the environment on each call, so an env.set between two calls
  // changes the second score.
  double score_model(const InstalledModel& m) const {
    return hardware::score_model(m, hardware::score_settings_from_env(), catalog);
  }
  hardware::LocalRecommendation recommend_local(const ListingResult& listing, std::uint64_t vram, std::uint64_t ram) const {
    return hardware::recommend_local(listing, vram, ram, catalog);
  }
  hardware::ModelRecommendation recommend_for_remote(std::vector<InstalledModel> models) const {
    return hardware::recommend_for_remote(std::move(models), catalog);
  }
};

TEST_F(Scoring, TheWeightsAddUp) {
  InstalledModel coder = model("qwen2.5-coder:7b", "7.6B");
  coder.supports_tools = true;
  coder.context_window = 32768;
  // The total is 37.6: 7.6 from the parameter text, 20 because the catalog entry carries the code
  // tag, 2 for tools, 3 for chat, and 5 because 32768 reaches the large context threshold.
  EXPECT_DOUBLE_EQ(score_model(coder), 7.6 + 20 + 2 + 3 + 5);
  // A weight that does not parse falls back to the default of 20, leaving the total at 37.6.
  env.set("corvanti_score_coder_weight", "abc");
  EXPECT_DOUBLE_EQ(score_model(coder), 37.6);
  // A zero weight removes the coder bonus, giving 37.6 - 20 = 17.6.
  env.set("corvanti_score_coder_weight", "0");
  EXPECT_DOUBLE_EQ(score_model(coder), 17.6);
  env.set("corvanti_score_coder_weight", " 1");  // read untrimmed: the default
  EXPECT_DOUBLE_EQ(score_model(coder), 37.6);
  // A leading plus sign and an exponent are accepted, so 10 replaces 20 and the total is 27.6.
  env.set("corvanti_score_coder_weight", "+1e1");
  EXPECT_DOUBLE_EQ(score_model(coder), 27.6);

  // A catalog entry without the "code" tag gives no coder bonus, whatever the name says; without an
  // entry the name decides.
  EXPECT_DOUBLE_EQ(score_model(model("qwen2.5:7b-code", "7B")), 7 + 3);
  // Restores the default coder weight of 20 for the names below, none of which has a catalog
  // entry.
  env.unset("corvanti_score_coder_weight");
  // No catalog entry matches, so the name decides: 22 + 20 for the code in the name + 3 for chat.
  EXPECT_DOUBLE_EQ(score_model(model("codestral:22b", "22B")), 22 + 20 + 3);
  // The name matches regardless of case, and an empty parameter text counts as 0, leaving 20 + 3.
  EXPECT_DOUBLE_EQ(score_model(model("Star-CODER", "")), 20 + 3);

  // Without chat support, the vision weight of 2 is the only bonus over the base of 7.
  InstalledModel seen = model("llava", "7B", 1, false);
  seen.supports_vision = true;
  EXPECT_DOUBLE_EQ(score_model(seen), 7 + 2);
}

TEST_F(Scoring, ContextThresholdsAndThinking) {
  struct Case {
    std::uint32_t window;
    double bonus;
  } cases[] = {{0, 0}, {8191, 0}, {8192, 3}, {32767, 3}, {32768, 5}, {1000000, 5}};
  // Both thresholds are inclusive: 8191 gets nothing, 8192 gets the medium 3, and 32768 or more
  // gets the large 5 instead of the medium bonus, never both.
  for (const auto& c : cases) {
    InstalledModel m = model("m", "1B");
    m.context_window = c.window;
    EXPECT_DOUBLE_EQ(score_model(m), 1 + 3 + c.bonus) << c.window;
  }
  // With the medium threshold at 100 and its weight at 0.5, a 100-token window scores 1 + 3 + 0.5
  // = 4.5.
  env.set("corvanti_score_ctx_medium", "100");
  env.set("corvanti_score_ctx_medium_weight", "0.5");
  InstalledModel m = model("m", "1B");
  m.context_window = 100;
  EXPECT_DOUBLE_EQ(score_model(m), 4.5);

  // The two names differ only in the -r1, so the difference between the scores is the thinking
  // penalty of 500.
  EXPECT_DOUBLE_EQ(score_model(model("deepseek-r1:7b", "7B")),
                   score_model(model("deepseek:7b", "7B")) - 500.0);
}

TEST_F(Scoring, ParameterSizes) {
  struct Case {
    const char* text;
    double base;
  } cases[] = {{"7B", 7},   {"1.5B", 1.5}, {"270M", 0},   {"8x7B", 0},  {" 7b ", 7}, {"-3B", 0},
               {"", 0},     {".5B", 0.5},  {"5.B", 5},    {"1e1B", 10}, {"nanB", 0}, {"B", 0},
               {"7BB", 0},  {"+2b", 2},    {"1,5B", 0},   {"\xef\xbc\x97" "B", 0}};
  for (const auto& c : cases) {
    // Chat is off, so each score is the parameter base alone. A trailing B in either case after a
    // number counts, and surrounding blanks are trimmed. 270M, 8x7B, -3B, nanB, 7BB and 1,5B all
    // give 0, while .5B, 5.B, 1e1B and +2b are read as numbers.
    EXPECT_DOUBLE_EQ(score_model(model("m", c.text, 1, false)), c.base) << c.text;
  }
}

TEST_F(Scoring, FitFilters) {
  // This is 8192 MB in bytes: the model exact sits right on the budget and over is one byte past
  // it.
  const std::uint64_t budget_bytes = 8192ull << 20;
  std::vector<InstalledModel> models = {
      model("exact", "1B", budget_bytes),           model("over", "1B", budget_bytes + 1),
      model("embed", "1B", 1, false),               model("qwen3:8b", "8B", 1),
      model("qwen3-instruct", "8B", 1),             model("small", "1B", 1),
  };
  auto names = [](const std::vector<const InstalledModel*>& list) {
    std::vector<std::string> out;
    for (const auto* m : list) out.push_back(m->name);
    return out;
  };
  // The budget is in MB and its limit is inclusive. over is one byte too large, embed lacks chat
  // and qwen3:8b is left out, while qwen3-instruct stays, in input order.
  EXPECT_EQ(names(hardware::models_within_budget(models, 8192)),
            (std::vector<std::string>{"exact", "qwen3-instruct", "small"}));
  // A zero budget leaves no fallback candidate.
  EXPECT_EQ(names(hardware::fallback_models(models, 0)), std::vector<std::string>{});
  // With no size limit, over comes back, but embed and qwen3:8b stay filtered out.
  EXPECT_EQ(names(hardware::models_within_budget(models, UINT64_MAX)),
            (std::vector<std::string>{"exact", "over", "qwen3-instruct", "small"}));
}

TEST_F(Scoring, LocalRecommendation) {
  // A failed listing gives the same no-candidate reason as a listing with nothing suitable, naming
  // the memory it was judged against.
  const ListingResult failed = corvanti::err(ollama::capabilities::ListingError{"connection refused"});
  const std::string no_candidate_ram =
      "No installed model is chat-capable and non-thinking for 16384 MB RAM - install a small chat model (see "
      "/recommend-defaults)";
  struct Case {
    const char* label;
    ListingResult listing;
    std::uint64_t vram;
    hardware::LocalRecommendation expected;
  } cases[] = {
      {"the listing failed (RAM budget: the total RAM is printed)", failed, 0, {"", no_candidate_ram}},
      {"the listing failed (VRAM budget)", failed, 8192,
       {"",
        "No installed model is chat-capable and non-thinking for 8192 MB VRAM - install a small chat model (see "
        "/recommend-defaults)"}},
      {"nothing installed", std::vector<InstalledModel>{}, 0,
       {"", "No Ollama models installed yet - see /recommend-defaults for a model to install for this hardware"}},
      {"the best score within the budget", std::vector<InstalledModel>{model("a", "3B"), model("b", "7B")}, 0,
       {"b", "16384 MB RAM - b (7B) fits in 8192 | score: 10.0"}},
      {"equal scores: the first listed", std::vector<InstalledModel>{model("a", "7B"), model("b", "7B")}, 8192,
       {"a", "8192 MB VRAM - a (7B) fits in 8192 | score: 10.0"}},
      {"an empty parameter size", std::vector<InstalledModel>{model("a", "")}, 0,
       {"a", "16384 MB RAM - a () fits in 8192 | score: 3.0"}},
      {"nothing within the budget: the smallest up to 8192 MB",
       std::vector<InstalledModel>{model("big", "70B", 40ull << 30), model("mid", "8B", 5ull << 30),
                                   model("low", "3B", 4910481408), model("tie", "3B", 4910481408)},
       4096, {"low", "Safe fallback - low (3B, 4.6 GB) is smallest chat-capable non-thinking model"}},
      {"nothing within 8192 MB either", std::vector<InstalledModel>{model("big", "70B", 40ull << 30)}, 0,
       {"", no_candidate_ram}},
      {"thinking models are never chosen", std::vector<InstalledModel>{model("deepseek-r1:1b", "1B")}, 0,
       {"", no_candidate_ram}},
  };
  // Every case passes 16384 MB of RAM. A VRAM of 0 makes RAM the budget, shown as fits in 8192. In
  // the fallback case nothing fits 4096 MB, so the smallest chat model up to 8192 MB wins: low, at
  // 4910481408 bytes or 4.6 GB in units of 2^30, ahead of tie of the same size because it is
  // listed first.
  for (const auto& c : cases) EXPECT_EQ(recommend_local(c.listing, c.vram, 16384), c.expected) << c.label;

  // The tie of the GB figure rounds like the number it is (0.25 GB exactly: "0.2").
  auto quarter = recommend_local(std::vector<InstalledModel>{model("q", "1B", 268435456)}, 8192, 0);
  // 268435456 bytes is 0.25 GB. RAM is 0, so the 8192 MB VRAM budget decides, and it holds the
  // model.
  EXPECT_EQ(quarter.model, "q");
  // A 1 MB VRAM budget holds nothing, so the same model comes back as the fallback.
  auto quarter_fallback =
      recommend_local(std::vector<InstalledModel>{model("q", "1B", 268435456)}, 1, 0);
  EXPECT_EQ(quarter_fallback.reason, "Safe fallback - q (1B, 0.2 GB) is smallest chat-capable non-thinking model");
}

TEST_F(Scoring, ScoresThatAreNotNumbersRankBelowNumbers) {
  // A weight of nan makes the tools model's score NaN, and that ranks below plain's 1 + 3 = 4
  // despite the 70B.
  env.set("corvanti_score_tools_weight", "nan");
  InstalledModel with_tools = model("t", "70B");
  with_tools.supports_tools = true;
  auto local = recommend_local(std::vector<InstalledModel>{with_tools, model("plain", "1B")}, 0, 16384);
  EXPECT_EQ(local.model, "plain");
  // When every score is NaN, the first listed model still wins and the reason prints the score as
  // NaN.
  auto only_nan = recommend_local(std::vector<InstalledModel>{with_tools, with_tools}, 0, 16384);
  EXPECT_EQ(only_nan.reason, "16384 MB RAM - t (70B) fits in 8192 | score: NaN");
  // The remote choice ranks by the same order.
  EXPECT_EQ(recommend_for_remote({with_tools, model("plain", "1B")}).recommended_model, "plain");
}

TEST(ScoreOrder, HigherFirstAndNotANumberLast) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double a, b;
    bool higher;
  } cases[] = {
      {2, 1, true},       {1, 2, false},      {1, 1, false},       {0.0, -0.0, false}, {-1, -2, true},
      {kInf, 1e300, true}, {-kInf, -1e300, false}, {-kInf, kNaN, true}, {0, kNaN, true},   {kNaN, 0, false},
      {kNaN, -kInf, false}, {kNaN, kNaN, false},
  };
  // scores_higher is strict: equal values, including 0.0 against -0.0, are not higher. Any number,
  // even -inf, beats NaN, and NaN beats nothing, not even itself.
  for (const auto& c : cases) EXPECT_EQ(hardware::scores_higher(c.a, c.b), c.higher) << c.a << " " << c.b;
}

TEST_F(Scoring, RemoteRecommendation) {
  auto empty = recommend_for_remote({});
  // An empty list still yields a remote recommendation, with no model, the fixed reason and an
  // empty model list.
  EXPECT_EQ(empty, (hardware::ModelRecommendation{"", "No models available on remote Ollama", true, {}}));

  // Equal scores: the first; the count is the whole list's.
  std::vector<InstalledModel> models = {model("embed", "9B", 1, false), model("a", "7B", 4910481408),
                                        model("b", "7B")};
  // a and b both score 7 + 3 = 10 and a is listed first; embed scores only 9 without chat. The
  // reason counts all three listed models and shows a's 4910481408 bytes as 4.6 GB.
  auto r = recommend_for_remote(models);
  EXPECT_EQ(r.recommended_model, "a");
  EXPECT_EQ(r.reason, "Selected a from 3 available model(s) on remote Ollama. 7B | Size: 4.6 GB");
  EXPECT_TRUE(r.is_remote);
  // The whole list is handed back unfiltered.
  EXPECT_EQ(r.models, models);

  // No chat model: the best of all; no memory budget applies; thinking models may win here.
  auto all = recommend_for_remote(
      {model("e1", "1B", 1, false), model("e2", "", 100ull << 30, false), model("think-r1", "900B", 1, false)});
  // With no chat model, every model competes and size plays no part: think-r1 scores 900 - 500 =
  // 400, still above 1 and 0.
  EXPECT_EQ(all.recommended_model, "think-r1");
  auto unknown = recommend_for_remote({model("e2", "", 100ull << 30, false)});
  // An empty parameter text prints as Unknown params, and 100 GiB prints as 100.0 GB.
  EXPECT_EQ(unknown.reason, "Selected e2 from 1 available model(s) on remote Ollama. Unknown params | Size: 100.0 GB");
}

}  // namespace
