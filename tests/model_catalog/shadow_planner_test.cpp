// The shadow planner on the built-in catalog (the corrected pick and the frontier size at six budgets)
// and on small catalogs (fallbacks, agent options that repeat a model, dominance); the comparison
// entry points in each mode and log level.

#include "shadow/shadow_planner.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/registry.hpp"
#include "ollama/capabilities.hpp"

namespace {

using namespace shadow_planner;
using model_catalog::ManualModel;
using shadow_budget::ModelFit;
using shadow_budget::ShadowBudgetMode;

// Checks the shadow planner against the built-in catalog and against small hand-built ones.
// corrected_pick returns one footprint whose entries run embed, FIM, chat, agent for a VRAM budget
// given in MB. plan_frontier returns the footprints that fit, with dominated combinations removed.
// role_candidates lists the choices for one role under a budget and a FIM size. log_summary
// renders the comparison line. The ShadowComparison fixture drives compare_registry_pick and
// compare_installed under each mode and log filter, and restores the INFO filter on teardown.
constexpr std::uint64_t kOneMb = 1048576;

// Collects the entry names in footprint order, which for a corrected pick is embed, FIM, chat,
// agent.
std::vector<std::string> names(const ResidencyFootprint& f) {
  std::vector<std::string> out;
  for (const auto& e : f.entries) out.push_back(e.name);
  return out;
}

std::vector<std::string> references(const std::vector<PlannerCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.reference);
  return out;
}

// Runs six budgets, in MB, through both corrected_pick and plan_frontier. At budget 0 the fit is
// Unknown and the frontier holds one member.
TEST(ShadowPlanner, CorrectedPickAndFrontierOnTheBuiltInCatalog) {
  struct Case {
    std::uint64_t budget_mb;
    std::vector<std::string> corrected;  // embed, fim, chat, agent
    std::uint64_t corrected_mb;
    ModelFit fit;
    std::size_t frontier;
  } cases[] = {
      {0, {"nomic-embed-text:latest", "qwen2.5-coder:1.5b", "qwen2.5:0.5b", "qwen2.5:0.5b"}, 1674, ModelFit::Unknown, 1},
      {2048, {"nomic-embed-text:latest", "qwen2.5-coder:0.5b", "gemma3:1b", "qwen2.5-coder:3b"}, 3574,
       ModelFit::RawExceedsVram, 6},
      {4096, {"nomic-embed-text:latest", "qwen2.5-coder:0.5b", "gemma3:4b", "codellama:7b"}, 7374,
       ModelFit::RawExceedsVram, 6},
      {6144, {"nomic-embed-text:latest", "qwen2.5-coder:0.5b", "qwen2.5-vl:7b", "codegemma:7b"}, 10174,
       ModelFit::RawExceedsVram, 4},
      {8192, {"nomic-embed-text:latest", "qwen2.5-coder:0.5b", "qwen2.5-vl:7b", "codellama:13b"}, 12674,
       ModelFit::RawExceedsVram, 4},
      {12288, {"nomic-embed-text:latest", "qwen2.5-coder:0.5b", "gemma3:12b", "deepseek-coder-v2:16b"}, 18774,
       ModelFit::RawExceedsVram, 4},
  };
  for (const auto& c : cases) {
    // The corrected pick may reuse one model for several roles; at budget 0 chat and agent are
    // both qwen2.5:0.5b.
    const ResidencyFootprint corrected = corrected_pick(c.budget_mb, "test");
    EXPECT_EQ(names(corrected), c.corrected) << c.budget_mb;
    EXPECT_EQ(corrected.raw_known_bytes, c.corrected_mb * kOneMb) << c.budget_mb;
    // The VRAM figure is the budget converted to bytes, including 0.
    EXPECT_EQ(corrected.vram_bytes, c.budget_mb * kOneMb);
    EXPECT_EQ(corrected.fit, c.fit) << c.budget_mb;
    const auto frontier = plan_frontier(c.budget_mb, "test");
    EXPECT_EQ(frontier.size(), c.frontier) << c.budget_mb;
    for (const auto& member : frontier) {
      EXPECT_EQ(member.pipeline, "test");
      // At budget 0 the single member holds the 274 MB embed entry against 0 bytes of VRAM, so the
      // fit check applies only to non-zero budgets.
      if (c.budget_mb != 0) {
        EXPECT_LE(member.raw_known_bytes, member.vram_bytes) << c.budget_mb;
      }
    }
  }
  // Budget 0: the embed entry alone.
  const auto zero = plan_frontier(0, "p");
  // zero[0] is only read after the loop above has already checked that the budget-0 frontier has
  // one member.
  EXPECT_EQ(names(zero[0]), std::vector<std::string>{"nomic-embed-text:latest"});
}

// The first two rows share a raw total of 1574 MB = 274 + 500 + 800. Their role sums differ by the
// agent counted a second time: 2374 = 1574 + 800 (gemma3:1b) and 2074 = 1574 + 500
// (qwen2.5-coder:0.5b). The utilization is 1574 / 4096 = 0.3843.
TEST(ShadowPlanner, FrontierMembersAt4096) {
  // Every member fits; none beats another with the same capability signature.
  std::vector<std::string> summaries;
  for (const auto& f : plan_frontier(4096, "p")) summaries.push_back(shadow_budget::footprint_summary(f));
  const std::string head = "pipeline=p vram_mb=4096 roles=[embed=nomic-embed-text:latest, fim=qwen2.5-coder:0.5b, ";
  // With qwen2.5-coder:0.5b as FIM model the eight chat candidates are those with vision, then the
  // largest: qwen2.5:0.5b is not among them. Thinking chat models come in only beside larger FIM models.
  EXPECT_EQ(summaries, (std::vector<std::string>{
                           head + "chat=gemma3:1b, agent=gemma3:1b] unique=3 role_sum_mb=2374 raw_known_mb=1574 "
                                  "unknown=0 fit=RawFits util=0.3843",
                           head + "chat=gemma3:1b, agent=qwen2.5-coder:0.5b] unique=3 role_sum_mb=2074 "
                                  "raw_known_mb=1574 unknown=0 fit=RawFits util=0.3843",
                           head + "chat=qwen2.5:1.5b, agent=qwen2.5-coder:0.5b] unique=3 role_sum_mb=2174 "
                                  "raw_known_mb=1674 unknown=0 fit=RawFits util=0.4087",
                           head + "chat=qwen2.5:1.5b, agent=qwen2.5:1.5b] unique=3 role_sum_mb=2574 "
                                  "raw_known_mb=1674 unknown=0 fit=RawFits util=0.4087",
                           "pipeline=p vram_mb=4096 roles=[embed=nomic-embed-text:latest, fim=qwen2.5-coder:3b, "
                           "chat=qwen3:0.6b, agent=qwen2.5-coder:3b] unique=3 role_sum_mb=4774 raw_known_mb=2774 "
                           "unknown=0 fit=RawFits util=0.6772",
                           "pipeline=p vram_mb=4096 roles=[embed=nomic-embed-text:latest, fim=qwen2.5-coder:3b, "
                           "chat=qwen3:0.6b, agent=qwen3:0.6b] unique=3 role_sum_mb=3274 raw_known_mb=2774 "
                           "unknown=0 fit=RawFits util=0.6772",
                       }));
}

// The third argument is the FIM size in MB, used in the chat budget; embed candidates do not
// depend on the budget.
TEST(ShadowPlanner, RoleCandidates) {
  // Even with a budget of 0, the embedding candidate is still listed.
  EXPECT_EQ(references(role_candidates(ShadowRole::Embed, 0, 0)), std::vector<std::string>{"nomic-embed-text:latest"});
  EXPECT_EQ(references(role_candidates(ShadowRole::Fim, 1800, 0)),
            (std::vector<std::string>{"qwen2.5-coder:0.5b", "qwen2.5-coder:1.5b", "codegemma:2b", "starcoder2:3b"}));
  // FIM candidates stop at 2000 MB, so a huge budget still gives five.
  EXPECT_EQ(references(role_candidates(ShadowRole::Fim, 100000, 0)).size(), 5u) << "none above 2000 MB";
  // Chat: models with tools up to budget - (fim + 274).
  EXPECT_EQ(references(role_candidates(ShadowRole::Chat, 1674, 500)),
            (std::vector<std::string>{"qwen3:0.6b", "qwen2.5:0.5b", "qwen2.5:1.5b", "llama3.2:1b", "gemma3:1b"}))
      << "900 MB is the limit itself";
  // 500 - (500 + 274) is below zero and counts as a chat budget of 0, so no candidate is left.
  EXPECT_TRUE(role_candidates(ShadowRole::Chat, 500, 500).empty()) << "a negative chat budget counts as 0";
  // A budget and a FIM size both at the u64 maximum also leave no chat candidate.
  EXPECT_TRUE(role_candidates(ShadowRole::Chat, std::numeric_limits<std::uint64_t>::max(),
                              std::numeric_limits<std::uint64_t>::max())
                  .empty());
  // The agent list takes code models up to the budget. It includes qwen2.5-coder:3b, which is
  // absent from the FIM list at 1800 MB.
  const auto agents = role_candidates(ShadowRole::Agent, 2000, 0);
  EXPECT_EQ(references(agents), (std::vector<std::string>{"qwen2.5-coder:0.5b", "qwen2.5-coder:1.5b", "qwen2.5-coder:3b",
                                                          "codegemma:2b", "starcoder2:3b"}));
  // catalog_index, code and size_bytes are carried on each candidate. Here codegemma:2b is the
  // fourth agent, at 1600 MB.
  EXPECT_EQ(agents[3].catalog_index, 3u);
  EXPECT_TRUE(agents[3].code);
  EXPECT_EQ(agents[3].size_bytes, 1600 * kOneMb);
}

// A catalog with one code model that has neither the embedding model nor tools. The corrected pick
// falls back to untagged or default names that this catalog lacks. Those two entries have unknown
// sizes, so the fit is Unknown despite an 8192 MB budget. The frontier is one footprint with no
// entries.
TEST(ShadowPlanner, CatalogWithoutTheEmbeddingModelOrTools) {
  const model_catalog::ModelCatalog catalog({
      ManualModel{"coder", std::nullopt, {}, {"code", "fim"}, false, false, false, {{"1b", 800}}},
  }, model_catalog::CatalogSource::Embedded);
  const ResidencyFootprint corrected = corrected_pick(8192, "p", catalog);
  EXPECT_EQ(names(corrected), (std::vector<std::string>{"nomic-embed-text", "coder:1b", "qwen2.5:0.5b", "coder:1b"}));
  EXPECT_EQ(corrected.unknown_count, 2u) << "the defaults are not in this catalog";
  EXPECT_EQ(corrected.fit, ModelFit::Unknown);
  const auto frontier = plan_frontier(8192, "p", catalog);
  ASSERT_EQ(frontier.size(), 1u);
  EXPECT_TRUE(frontier[0].entries.empty());
}

TEST(ShadowPlanner, NoChatBudgetLeavesTheEmbedEntryAlone) {
  // 600 MB: the FIM candidate qwen2.5-coder:0.5b leaves no chat budget (600 - 774 stops at 0).
  const auto frontier = plan_frontier(600, "p");
  ASSERT_EQ(frontier.size(), 1u);
  EXPECT_EQ(names(frontier[0]), std::vector<std::string>{"nomic-embed-text:latest"});
  // The corrected pick falls back to the smallest model with tools, which also serves as agent
  // when no code model fits.
  EXPECT_EQ(names(corrected_pick(600, "p")), (std::vector<std::string>{"nomic-embed-text:latest", "qwen2.5-coder:0.5b",
                                                                        "qwen2.5:0.5b", "qwen2.5-coder:0.5b"}));
}

// A three-model catalog where the dedup count and dominance can be worked by hand. The embed model
// lists no variant, so the planner assumes "latest" at 274 MB. The cheapest total is 274 + 500
// (coder:a) + 1000 (chatty:x) = 1774 MB.
TEST(ShadowPlanner, RepeatedModelsCountOnceAndDominatedCombinationsLeave) {
  const model_catalog::ModelCatalog catalog({
      ManualModel{"nomic-embed-text", std::nullopt, {}, {"embed"}, false, false, false, {}},
      ManualModel{"coder", std::nullopt, {}, {"code", "fim"}, false, false, false, {{"a", 500}, {"b", 1000}}},
      ManualModel{"chatty", std::nullopt, {}, {"chat"}, true, false, false, {{"x", 1000}}},
  }, model_catalog::CatalogSource::Embedded);
  // The embed model lists no variant: "latest" with 274 MB.
  EXPECT_EQ(references(role_candidates(ShadowRole::Embed, 0, 0, catalog)),
            std::vector<std::string>{"nomic-embed-text:latest"});
  // The six combinations: the FIM model or the chat model as agent (three models), the other coder as
  // agent (four). With the smaller coder as FIM, each signature keeps its smaller total.
  const auto frontier = plan_frontier(10000, "p", catalog);
  // Only the two three-model combinations built on coder:a survive. They differ in which model
  // serves as agent.
  ASSERT_EQ(frontier.size(), 2u);
  EXPECT_EQ(names(frontier[0]), (std::vector<std::string>{"nomic-embed-text:latest", "coder:a", "chatty:x", "chatty:x"}));
  EXPECT_EQ(names(frontier[1]), (std::vector<std::string>{"nomic-embed-text:latest", "coder:a", "chatty:x", "coder:a"}));
  for (const auto& f : frontier) {
    EXPECT_EQ(f.unique_count, 3u);
    EXPECT_EQ(f.raw_known_bytes, 1774 * kOneMb);
  }
  // Nothing fits a budget below the smallest total.
  EXPECT_EQ(plan_frontier(1773, "p", catalog).size(), 1u);
  EXPECT_EQ(plan_frontier(1774, "p", catalog).size(), 2u) << "a total equal to the VRAM passes";
}

// The two numbers passed in appear as frontier=6 and elapsed_us=42. The empty FIM role prints as
// "-". The current pick's role sum is 274 + 4500 + 4500 = 9274 MB, and its deduplicated total is
// 4774 MB.
TEST(ShadowPlanner, LogSummaryMarksMissingRoles) {
  const ResidencyFootprint current = shadow_budget::compute_footprint(shadow_budget::footprint_input_from_installed(
      "recommend-models", 4096, "nomic-embed-text:latest", "", "qwen2.5-coder:7b", "qwen2.5-coder:7b", {}));
  EXPECT_EQ(log_summary(current, corrected_pick(4096, "recommend-models"), 6, 42),
            "pipeline=recommend-models vram_mb=4096 current=[embed=nomic-embed-text:latest fim=- chat=qwen2.5-coder:7b "
            "agent=qwen2.5-coder:7b] corrected=[embed=nomic-embed-text:latest fim=qwen2.5-coder:0.5b chat=gemma3:4b "
            "agent=codellama:7b] role_sum_mb=9274 raw_dedup_mb=4774 unique=2 frontier=6 elapsed_us=42 "
            "qualitySignal=unavailable catalog_gaps_2c=5");
}

// The comparison entry points write at most one event per call, only at DEBUG for their target.
class ShadowComparison : public ::testing::Test {
 protected:
  // Teardown puts back the default INFO filter so that the DEBUG settings of one test do not reach
  // later tests.
  ~ShadowComparison() override { logging::apply(logging::Filter::info_default(), true); }
  // Turns on DEBUG for the two shadow targets only, leaving everything else at INFO.
  void debug_on() { logging::apply(logging::Filter::parse("info,shadow_budget=debug,shadow_planner=debug").value(), false); }
  // Runs both entry points once under one mode. The registry road has no VRAM figure and the
  // installed road has 0, so both end up at budget 0.
  static void both_roads(ShadowBudgetMode mode) {
    const registry::RoleModelSelection selection{"nomic-embed-text", "qwen2.5-coder:1.5b", "ghost",
                                                 "qwen2.5-coder:7b", "qwen2.5-coder:7b", "why"};
    compare_registry_pick(mode, "recommend_from_registry", std::nullopt, selection);
    compare_installed(mode, "recommend-models", 0, "nomic-embed-text:latest", "", "qwen2.5-coder:1.5b",
                      "qwen2.5-coder:1.5b", {});
  }
  // The catalog's own load events come before the capture starts.
  std::size_t catalog_size = model_catalog::models().size();
  // Members are built in declaration order, so the catalog has loaded, and logged, before this
  // capture opens.
  logging::Capture capture;
};

TEST_F(ShadowComparison, NoEventWhenOffAnalyzingOrAtInfo) {
  for (ShadowBudgetMode mode : {ShadowBudgetMode::Off, ShadowBudgetMode::Analyze, ShadowBudgetMode::Log,
                                ShadowBudgetMode::Compare}) {
    both_roads(mode);  // INFO: nothing is written in any mode
  }
  // With DEBUG on, Off and Analyze must still write nothing.
  debug_on();
  for (ShadowBudgetMode mode : {ShadowBudgetMode::Off, ShadowBudgetMode::Analyze}) {
    both_roads(mode);
  }
  EXPECT_TRUE(capture.events().empty());
}

// Log mode writes one footprint event per road under the shadow_budget target. The installed road
// leaves out its empty FIM role: 274 + 1000 + 1000 = 2274 MB role sum, and 1274 MB raw.
TEST_F(ShadowComparison, LogModeWritesTheFootprint) {
  debug_on();
  both_roads(ShadowBudgetMode::Log);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.target, "shadow_budget");
    EXPECT_EQ(e.level, logging::Level::Debug);
    EXPECT_TRUE(e.message.starts_with("[shadow_budget] residency footprint (non-authoritative) elapsed_us=")) << e.message;
  }
  EXPECT_TRUE(events[0].message.ends_with(
      " summary=\"pipeline=recommend_from_registry vram_mb=0 roles=[embed=nomic-embed-text, fim=qwen2.5-coder:1.5b, "
      "chat=qwen2.5-coder:7b, agent=qwen2.5-coder:7b] unique=3 role_sum_mb=10274 raw_known_mb=5774 unknown=0 "
      "fit=Unknown util=NaN\""))
      << events[0].message;
  EXPECT_TRUE(events[1].message.ends_with(
      " summary=\"pipeline=recommend-models vram_mb=0 roles=[embed=nomic-embed-text:latest, chat=qwen2.5-coder:1.5b, "
      "agent=qwen2.5-coder:1.5b] unique=2 role_sum_mb=2274 raw_known_mb=1274 unknown=0 fit=Unknown util=NaN\""))
      << events[1].message;
}

// Compare mode writes one shadow_planner event per road.
TEST_F(ShadowComparison, CompareModeWritesOneSummaryPerCall) {
  debug_on();
  both_roads(ShadowBudgetMode::Compare);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  const std::string corrected_at_0 =
      "corrected=[embed=nomic-embed-text:latest fim=qwen2.5-coder:1.5b chat=qwen2.5:0.5b agent=qwen2.5:0.5b]";
  // The registry road without a VRAM figure does not run the planner; the installed road does.
  const struct {
    const char* head;
    const char* frontier;
  } expected[] = {{"[shadow_planner] compare (non-authoritative) elapsed_us=", " frontier=0 "},
                  {"[shadow_planner] compare installed (non-authoritative) elapsed_us=", " frontier=1 "}};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& m = events[i].message;
    EXPECT_EQ(events[i].target, "shadow_planner");
    EXPECT_EQ(events[i].level, logging::Level::Debug);
    EXPECT_TRUE(m.starts_with(expected[i].head)) << m;
    // Both roads carry the same corrected pick, since an absent VRAM figure and a figure of 0 both
    // lead to budget 0.
    EXPECT_NE(m.find(corrected_at_0), std::string::npos) << m;
    EXPECT_NE(m.find(expected[i].frontier), std::string::npos) << m;
    EXPECT_TRUE(m.ends_with(" qualitySignal=unavailable catalog_gaps_2c=5\"")) << m;
  }
  EXPECT_NE(events[1].message.find("current=[embed=nomic-embed-text:latest fim=- chat=qwen2.5-coder:1.5b"),
            std::string::npos);
  // The event's elapsed_us and the summary's are the same reading.
  const std::string& m = events[1].message;
  // Takes the digits between "elapsed_us=" (11 characters) and the next space.
  const auto us = m.substr(m.find("elapsed_us=") + 11, m.find(' ', m.find("elapsed_us=")) - m.find("elapsed_us=") - 11);
  // The same digits must appear again inside the summary, just before qualitySignal.
  EXPECT_NE(m.find(" elapsed_us=" + us + " qualitySignal"), std::string::npos) << m;
}

}  // namespace
