// The shadow budget mode (read once, the warning before the start-up line) and the residency
// footprint: catalog and installed sizes, grouping by normalized name, the fit and its summary line.

#include "shadow/shadow_budget.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "common/logging.hpp"
#include "model_catalog/model_catalog.hpp"
#include "model_catalog/registry.hpp"
#include "ollama/capabilities.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace shadow_budget;
using ollama::capabilities::InstalledModel;

// Checks the shadow budget side of the residency work: reading the mode from its environment
// variable, the start-up read and its log order, catalog and installed sizes, and footprints
// grouped by normalized name. Sizes are built from whole MB (kMb is 2^20 bytes) so that each
// expected summary line can be checked by hand. footprint_input_from_registry and
// footprint_input_from_installed build a FootprintInput, compute_footprint groups and sums it, and
// footprint_summary renders the one-line text that most cases compare against. Each mode case
// opens its own log capture, so the events it counts belong to that case alone.
constexpr std::uint64_t kMb = 1048576;
// The largest byte count, used to show that VRAM figures and summed sizes saturate instead of
// wrapping.
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Builds an installed entry with only a name and a byte size; every other field keeps its default,
// which the size lookups ignore.
InstalledModel installed(std::string name, std::uint64_t size_bytes) {
  InstalledModel m;
  m.name = std::move(name);
  m.size_bytes = size_bytes;
  return m;
}

// Each case either sets the mode variable or unsets it, then reads the mode once. A case either
// expects no event at all or exactly one warning. As the table shows, the text is trimmed and
// compared without regard to case. The warning quotes the trimmed, lower-cased text, as the
// "COMPARE!" case shows. A value that is not valid UTF-8 yields Off and writes nothing.
TEST(ShadowBudgetMode, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    ShadowBudgetMode mode;
    std::optional<std::string> warned;  // the `value` field of the warning
  } cases[] = {
      {std::nullopt, ShadowBudgetMode::Off, std::nullopt},
      {"", ShadowBudgetMode::Off, std::nullopt},
      {" \t\xe3\x80\x80 ", ShadowBudgetMode::Off, std::nullopt},
      {"off", ShadowBudgetMode::Off, std::nullopt},
      {" Compare ", ShadowBudgetMode::Compare, std::nullopt},
      {"LOG\t", ShadowBudgetMode::Log, std::nullopt},
      {"analyze", ShadowBudgetMode::Analyze, std::nullopt},
      {"analyse", ShadowBudgetMode::Off, "\"analyse\""},
      {" \xc2\xa0" "COMPARE! ", ShadowBudgetMode::Off, "\"compare!\""},
      {"\xff", ShadowBudgetMode::Off, std::nullopt},  // not UTF-8: off without a word
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    if (c.value) {
      env.set(std::string(kModeVariable), *c.value);
    } else {
      env.unset(std::string(kModeVariable));
    }
    // The capture opens after the variable is set, so the events it holds are those written by
    // mode_from_env.
    logging::Capture capture;
    // The streamed value labels a failing case, and "<unset>" stands for the case with no
    // variable.
    EXPECT_EQ(mode_from_env(), c.mode) << c.value.value_or("<unset>");
    const auto events = capture.events();
    // Cases without a warning must leave the capture empty, and that includes the valid modes and
    // the non-UTF-8 value.
    if (!c.warned) {
      EXPECT_TRUE(events.empty()) << c.value.value_or("<unset>");
      continue;
    }
    // ASSERT rather than EXPECT, so that events[0] is never read from an empty list.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "shadow_budget");
    EXPECT_EQ(events[0].level, logging::Level::Warn);
    // The warning names the variable and falls back to off, and the offending text follows as
    // value=.
    EXPECT_EQ(events[0].message, "[shadow_budget] invalid CORVANTI_BUDGET_SHADOW_MODE; assuming off value=" + *c.warned);
  }
}

// The start-up read: the warning of a text that is no mode comes before the start-up line. (That the
// mode then stays as read for the life of the backend: tests/http/recommend_test.cpp.)
TEST(ShadowBudgetMode, TheStartUpReadWarnsBeforeItsLine) {
  // The mode is read twice with one capture, so the event count also shows that a valid mode adds
  // no warning.
  test_support::ScopedEnv env;
  env.set(std::string(kModeVariable), "analyse");
  logging::Capture capture;
  // "analyse" is not a mode, so the start-up read returns Off.
  EXPECT_EQ(log_mode_at_startup(), ShadowBudgetMode::Off);
  const auto events = capture.events();
  // The start-up read produces exactly two events here: the warning from the read, then the INFO
  // start-up line.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[1].target, "shadow_budget");
  EXPECT_EQ(events[1].level, logging::Level::Info);
  // The start-up line prints the resolved mode ("off") rather than the raw text "analyse".
  EXPECT_EQ(events[1].message, "[startup] CORVANTI_BUDGET_SHADOW_MODE=off mode=\"off\"");
  env.set(std::string(kModeVariable), "compare");
  // A valid value read at start-up yields Compare with no warning.
  EXPECT_EQ(log_mode_at_startup(), ShadowBudgetMode::Compare);
  EXPECT_EQ(capture.events().back().message, "[startup] CORVANTI_BUDGET_SHADOW_MODE=compare mode=\"compare\"");
  // The three events are the two from the first read plus one start-up line from the second.
  EXPECT_EQ(capture.events().size(), 3u);
}

// Looks references up in the built-in catalog. A reference matches after trimming, case folding
// and the swap of '_' for '-', so " QWEN2.5_CODER:1.5B " finds the same 1000 MB entry. The
// "library/" namespace is dropped and aliases resolve. When no tag is given, the variant tagged
// latest is used, or else the only variant. Catalog sizes are in MB, so the expected value is
// multiplied by kMb.
TEST(CatalogMemoryBytes, VariantOfTheReference) {
  struct Case {
    const char* reference;
    std::optional<std::uint64_t> mb;
  } cases[] = {
      {"qwen2.5-coder:1.5b", 1000},
      {" QWEN2.5_CODER:1.5B ", 1000},
      {"library/qwen2.5-coder:7b", 4500},  // the namespace is ignored
      {"qwen-coder:7b", 4500},             // an alias
      {"nomic-embed-text", 274},           // no tag: "latest"
      {"nomic-embed-text:v1.5", 274},      // no such tag, but the only variant
      {"phi4", 8500},                      // no tag, a single variant that is not "latest"
      {"qwen2.5-coder", std::nullopt},     // no tag, several variants, none "latest"
      {"qwen2.5-coder:13b", std::nullopt},
      {"qwen2.5-coder:", std::nullopt},  // does not parse
      {"/qwen3", std::nullopt},
      {"", std::nullopt},
      {"unknown-model:7b", std::nullopt},
      {"mirror/user/qwen2.5-coder:7b", std::nullopt},  // the name is user/qwen2.5-coder
  };
  for (const auto& c : cases) {
    // An absent MB figure stays absent, and a present one is turned into bytes.
    const auto expected = c.mb ? std::optional<std::uint64_t>(*c.mb * kMb) : std::nullopt;
    EXPECT_EQ(catalog_memory_bytes(c.reference), expected) << c.reference;
  }
}

// Uses a small hand-built catalog to pin down matching order, the latest fallback and overflow.
// The eighth ManualModel field is the list of variants as (tag, MB) pairs.
TEST(CatalogMemoryBytes, FirstMatchingModelLatestVariantAndOverflow) {
  using model_catalog::ManualModel;
  // 2^44 MB times 2^20 bytes per MB is 2^64, one past the largest u64. One MB less gives 2^64 -
  // 2^20, which still fits.
  const std::uint64_t too_big = std::uint64_t{1} << 44;
  const model_catalog::ModelCatalog catalog({
      ManualModel{"big", std::nullopt, {}, {}, false, false, false, {{"a", too_big}, {"b", too_big - 1}}},
      ManualModel{"several", std::nullopt, {"Big"}, {}, false, false, false, {{"7b", 1}, {"LATEST", 2}, {"latest", 3}}},
      ManualModel{"none", std::nullopt, {}, {}, false, false, false, {}},
      ManualModel{"Several", std::nullopt, {}, {}, false, false, false, {{"x", 9}}},
  }, model_catalog::CatalogSource::Embedded);
  // The product overflows, so the lookup yields no size instead of a wrapped value.
  EXPECT_EQ(catalog_memory_bytes("big:a", catalog), std::nullopt) << "2^44 MB does not fit in bytes";
  // Tags match without regard to case: "B" finds variant "b".
  EXPECT_EQ(catalog_memory_bytes("big:B", catalog), (too_big - 1) * kMb);
  // "LATEST" comes before "latest" in the list and wins, so the result is 2 MB, not 3.
  EXPECT_EQ(catalog_memory_bytes("several", catalog), 2 * kMb) << "the first variant tagged latest in any case";
  // The first model named "several" has no "x" variant but falls back to its latest variant (2
  // MB). The later "Several" model with x = 9 MB is never reached.
  EXPECT_EQ(catalog_memory_bytes("several:x", catalog), 2 * kMb) << "the search never goes on to a later model";
  // A model with no variants has no size at all.
  EXPECT_EQ(catalog_memory_bytes("none", catalog), std::nullopt);
}

TEST(InstalledOrCatalogSize, InstalledFirstThenCatalog) {
  // The first qwen entry is installed with size 0 and the second with 5 bytes. The two my-model
  // entries share one name, with 7 MB listed first.
  const std::vector<InstalledModel> models = {installed("Qwen2.5_Coder:1.5b", 0), installed("qwen2.5-coder:1.5b", 5),
                                              installed("my-model:1b", 7 * kMb), installed("my-model:1b", 9)};
  // An empty name finds neither an installed entry nor a catalog entry, so the result is the
  // default SizeAndSource.
  EXPECT_EQ(installed_or_catalog_size(models, ""), SizeAndSource{});
  // Of two installed entries with the same name, the first one gives the size (7 MB, not 9 bytes).
  EXPECT_EQ(installed_or_catalog_size(models, "my-model:1b"), (SizeAndSource{7 * kMb, SizeSource::Installed}));
  // Installed names are compared in normalized form, so spacing, case and '_' do not matter.
  EXPECT_EQ(installed_or_catalog_size(models, " MY_MODEL:1B "), (SizeAndSource{7 * kMb, SizeSource::Installed}));
  // The first of the name is installed with size 0: the catalog decides, never the later entry.
  EXPECT_EQ(installed_or_catalog_size(models, "qwen2.5-coder:1.5b"), (SizeAndSource{1000 * kMb, SizeSource::Catalog}));
  // A name that is neither installed nor in the catalog gets the default result.
  EXPECT_EQ(installed_or_catalog_size(models, "other:1b"), SizeAndSource{});
  // With nothing installed, the built-in catalog gives 5000 MB for qwen3:8b.
  EXPECT_EQ(installed_or_catalog_size({}, "qwen3:8b"), (SizeAndSource{5000 * kMb, SizeSource::Catalog}));
}

// role_entry keeps the name exactly as given and adds a normalized copy: trimmed, lower-cased,
// with '_' turned into '-'. A size of 0 is treated as no size, and a missing size forces the
// source to Unknown whatever source was passed in.
TEST(RoleEntry, NormalizedNameAndAbsentZeroSize) {
  const RoleFootprintEntry e = role_entry(ShadowRole::Chat, " Qwen_3:8B ", std::uint64_t{0}, SizeSource::Installed);
  EXPECT_EQ(e.name, " Qwen_3:8B ");
  EXPECT_EQ(e.normalized_name, "qwen-3:8b");
  EXPECT_EQ(e.size_bytes, std::nullopt);
  EXPECT_EQ(e.size_source, SizeSource::Unknown);
  EXPECT_EQ(role_entry(ShadowRole::Fim, "x", std::nullopt, SizeSource::Catalog).size_source, SizeSource::Unknown);
  EXPECT_EQ(role_entry(ShadowRole::Fim, "x", 3, SizeSource::Catalog).size_source, SizeSource::Catalog);
}

// Worked example: chat and agent share qwen2.5-coder:7b (4500 MB). The role sum is 274 + 1000 +
// 4500 + 4500 = 10274 MB, while the deduplicated raw total is 274 + 1000 + 4500 = 5774 MB. The
// utilization is 5774 / 8192 = 0.7048. The third selection field appears in no role, so there are
// four roles.
TEST(Footprint, TheRegistryWorkedExample) {
  registry::RoleModelSelection selection{"nomic-embed-text", "qwen2.5-coder:1.5b", "ghost-takes-no-part",
                                         "qwen2.5-coder:7b", "qwen2.5-coder:7b", "why"};
  // The VRAM figure 8192 is given in MB.
  const ResidencyFootprint f = compute_footprint(footprint_input_from_registry("recommend_from_registry", 8192, selection));
  EXPECT_EQ(f.role_count, 4u);
  EXPECT_EQ(f.unique_count, 3u);
  ASSERT_EQ(f.models.size(), 3u);
  // The shared model lists its roles in entry order, chat before agent.
  EXPECT_EQ(f.models[2].roles, (std::vector<ShadowRole>{ShadowRole::Chat, ShadowRole::Agent}));
  EXPECT_EQ(f.fit, ModelFit::RawFits);
  EXPECT_EQ(footprint_summary(f),
            "pipeline=recommend_from_registry vram_mb=8192 roles=[embed=nomic-embed-text, fim=qwen2.5-coder:1.5b, "
            "chat=qwen2.5-coder:7b, agent=qwen2.5-coder:7b] unique=3 role_sum_mb=10274 raw_known_mb=5774 unknown=0 "
            "fit=RawFits util=0.7048");

  // No VRAM figure; a name left empty is left out.
  selection.fim_model.clear();
  // The FIM name is now empty and the VRAM figure is absent. The VRAM prints as 0 MB, the fit is
  // Unknown, and the utilization prints as NaN. The role sum drops to 274 + 4500 + 4500 = 9274 MB,
  // and the raw total to 4774 MB.
  const ResidencyFootprint none = compute_footprint(footprint_input_from_registry("p", std::nullopt, selection));
  EXPECT_EQ(footprint_summary(none),
            "pipeline=p vram_mb=0 roles=[embed=nomic-embed-text, chat=qwen2.5-coder:7b, agent=qwen2.5-coder:7b] "
            "unique=2 role_sum_mb=9274 raw_known_mb=4774 unknown=0 fit=Unknown util=NaN");
  // A footprint without VRAM has no utilization value, and the summary renders that as NaN.
  EXPECT_EQ(none.utilization, std::nullopt);
  // A huge VRAM figure saturates.
  EXPECT_EQ(footprint_input_from_registry("p", kMaxU64, selection).vram_bytes, kMaxU64);
}

// Each case feeds compute_footprint and compares the whole summary line. Case 3 shows that a
// group's installed size wins over a catalog size that comes before it: the raw total is 6000 MB
// while the role sum is 4500 + 6000 + 1 = 10501 MB. A total equal to the VRAM counts as RawFits at
// 1.0000. In case 4, 3 MB against 2 MB gives RawExceedsVram at 1.5000. In the last case, kMaxU64
// >> 20 = 17592186044415 MB is where every figure stops.
TEST(Footprint, GroupingFitAndUtilization) {
  // Only the first case reads these installed sizes, and none of its names is this model.
  const std::vector<InstalledModel> models = {installed("qwen2.5-coder:7b", 6000 * kMb)};
  struct Case {
    const char* what;
    FootprintInput input;
    const char* summary;
  } cases[] = {
      {"a model unknown to the catalog and not installed",
       footprint_input_from_installed("p", 100000, "nomic-embed-text:latest", "mystery:1b", "", "", models),
       "pipeline=p vram_mb=100000 roles=[embed=nomic-embed-text:latest, fim=mystery:1b] unique=2 role_sum_mb=274 "
       "raw_known_mb=274 unknown=1 fit=Unknown util=NaN"},
      {"two spellings of one model: one group, counted twice in the role sum",
       footprint_input_from_installed("p", 4000, "", "", "Qwen2.5-Coder:1.5B", "qwen2.5_coder:1.5b", {}),
       "pipeline=p vram_mb=4000 roles=[chat=Qwen2.5-Coder:1.5B, agent=qwen2.5_coder:1.5b] unique=1 role_sum_mb=2000 "
       "raw_known_mb=1000 unknown=0 fit=RawFits util=0.2500"},
      {"the installed size of a group wins over the catalog size whichever comes first",
       FootprintInput{"p",
                      {role_entry(ShadowRole::Chat, "qwen2.5-coder:7b", 4500 * kMb, SizeSource::Catalog),
                       role_entry(ShadowRole::Agent, "qwen2.5-coder:7b", 6000 * kMb, SizeSource::Installed),
                       role_entry(ShadowRole::Fim, "QWEN2.5-CODER:7B", 1 * kMb, SizeSource::Catalog)},
                      6000 * kMb},
       "pipeline=p vram_mb=6000 roles=[chat=qwen2.5-coder:7b, agent=qwen2.5-coder:7b, fim=QWEN2.5-CODER:7B] unique=1 "
       "role_sum_mb=10501 raw_known_mb=6000 unknown=0 fit=RawFits util=1.0000"},
      {"a group without a size takes the first size that comes",
       FootprintInput{"p",
                      {role_entry(ShadowRole::Chat, "m", std::nullopt, SizeSource::Unknown),
                       role_entry(ShadowRole::Agent, "M", 3 * kMb, SizeSource::Catalog)},
                      2 * kMb},
       "pipeline=p vram_mb=2 roles=[chat=m, agent=M] unique=1 role_sum_mb=3 raw_known_mb=3 unknown=0 "
       "fit=RawExceedsVram util=1.5000"},
      {"no entries with a VRAM figure", FootprintInput{"p", {}, kMb},
       "pipeline=p vram_mb=1 roles=[] unique=0 role_sum_mb=0 raw_known_mb=0 unknown=0 fit=RawFits util=0.0000"},
      {"sizes that saturate",
       FootprintInput{"p",
                      {role_entry(ShadowRole::Chat, "a", kMaxU64, SizeSource::Installed),
                       role_entry(ShadowRole::Agent, "b", kMaxU64, SizeSource::Installed)},
                      kMaxU64},
       "pipeline=p vram_mb=17592186044415 roles=[chat=a, agent=b] unique=2 role_sum_mb=17592186044415 "
       "raw_known_mb=17592186044415 unknown=0 fit=RawFits util=1.0000"},
  };
  // The loop variable is non-const so that each case's input can be moved into compute_footprint.
  for (auto& c : cases) EXPECT_EQ(footprint_summary(compute_footprint(std::move(c.input))), c.summary) << c.what;
}

TEST(Footprint, InstalledRoadUsesInstalledSizesFirst) {
  // The embed entry has an installed size that is not a whole number of MB. The FIM entry is
  // installed with size 0, so it must fall back to the catalog.
  const std::vector<InstalledModel> models = {installed("nomic-embed-text:latest", 287'000'000),
                                              installed("qwen2.5-coder:1.5b", 0)};
  const FootprintInput in =
      footprint_input_from_installed("recommend-models", 8192, "nomic-embed-text:latest", "qwen2.5-coder:1.5b", "", "", models);
  // Chat and agent are empty, so only the embed and FIM entries are built.
  ASSERT_EQ(in.entries.size(), 2u);
  // The installed road also takes the VRAM figure in MB and stores it in bytes.
  EXPECT_EQ(in.vram_bytes, 8192 * kMb);
  EXPECT_EQ(in.entries[0].size_bytes, 287'000'000u);
  EXPECT_EQ(in.entries[0].size_source, SizeSource::Installed);
  // The installed size of 0 is passed over, and the catalog's 1000 MB is used instead.
  EXPECT_EQ(in.entries[1].size_bytes, 1000 * kMb);
  EXPECT_EQ(in.entries[1].size_source, SizeSource::Catalog);
}

}  // namespace
