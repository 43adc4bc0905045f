// The policy mode (retired and unknown names, the start-up line), the records this system publishes,
// the current record under concurrent publication, and the poisoning rule of the guarded values.

#include "policy/policy_4gb.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace policy_4gb;
using Code = NonApplicationReason::Code;

TEST(PolicyMode, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    PolicyMode mode;
    std::optional<logging::Level> level;  // the one line besides the start-up line
    std::string line;
  } cases[] = {
      {std::nullopt, PolicyMode::Off, std::nullopt, ""},
      {"", PolicyMode::Off, std::nullopt, ""},
      {" \t\xe3\x80\x80\xc2\xa0 ", PolicyMode::Off, std::nullopt, ""},  // Unicode blanks only
      {"OFF", PolicyMode::Off, std::nullopt, ""},
      {" off\t", PolicyMode::Off, std::nullopt, ""},
      {"SHADOW", PolicyMode::Shadow, std::nullopt, ""},
      {"\xe2\x80\x83Shadow\xe3\x80\x80", PolicyMode::Shadow, std::nullopt, ""},  // em space, ideographic space
      {"experimental", PolicyMode::Off, logging::Level::Error,
       "[policy_4gb] CORVANTI_4GB_POLICY_MODE=experimental ignored; AgentLifecycle retired (admission owns "
       "residency) requested=\"experimental\""},
      {" Qualified ", PolicyMode::Off, logging::Level::Error,
       "[policy_4gb] CORVANTI_4GB_POLICY_MODE=qualified ignored; AgentLifecycle retired (admission owns "
       "residency) requested=\"qualified\""},
      {"shadow-mode", PolicyMode::Off, logging::Level::Warn,
       "[policy_4gb] invalid CORVANTI_4GB_POLICY_MODE; assuming off value=\"shadow-mode\""},
      {"1", PolicyMode::Off, logging::Level::Warn,
       "[policy_4gb] invalid CORVANTI_4GB_POLICY_MODE; assuming off value=\"1\""},
      {"TRUE", PolicyMode::Off, logging::Level::Warn,
       "[policy_4gb] invalid CORVANTI_4GB_POLICY_MODE; assuming off value=\"true\""},
      // Only ASCII letters are lower-cased; a zero-width space is not white space.
      {"\xc3\x89TEINT", PolicyMode::Off, logging::Level::Warn,
       "[policy_4gb] invalid CORVANTI_4GB_POLICY_MODE; assuming off value=\"\xc3\x89teint\""},
      {"\xe2\x80\x8bshadow", PolicyMode::Off, logging::Level::Warn,
       "[policy_4gb] invalid CORVANTI_4GB_POLICY_MODE; assuming off value=\"\\u{200b}shadow\""},
      {"shadow\xff", PolicyMode::Off, std::nullopt, ""},  // not UTF-8: off without a word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    test_support::ScopedEnv env;
    if (c.value) {
      env.set(std::string(policy_4gb::kModeVariable), *c.value);
    } else {
      env.unset(std::string(policy_4gb::kModeVariable));
    }
    logging::Capture capture;
    EXPECT_EQ(log_mode(), c.mode);
    const auto events = capture.events();
    ASSERT_EQ(events.size(), c.level ? 2u : 1u);
    if (c.level) {
      EXPECT_EQ(events[0].level, *c.level);
      EXPECT_EQ(events[0].target, "policy_4gb");
      EXPECT_EQ(events[0].message, c.line);
    }
    const auto& startup = events.back();
    EXPECT_EQ(startup.level, logging::Level::Info);
    EXPECT_EQ(startup.target, "policy_4gb");
    const std::string name(mode_name(c.mode));
    EXPECT_EQ(startup.message, "[startup] CORVANTI_4GB_POLICY_MODE=" + name + " mode=\"" + name + "\"");
  }
}

TEST(PolicyRecords, ThePublishedRecords) {
  const PolicyRecord d = default_record();
  EXPECT_EQ(d.status, "not_initialized");
  EXPECT_EQ(d.policy_version, "2e.1");
  EXPECT_EQ(d.reason, NonApplicationReason(Code::ModeOff));
  EXPECT_FALSE(d.applied);
  EXPECT_FALSE(d.owns_core_warmup);
  EXPECT_EQ(d.mode, PolicyMode::Off);
  EXPECT_EQ(d.selection_source, SelectionSource::LegacyFallback);
  EXPECT_EQ(d.qualification_state, QualificationState::Missing);

  PolicyRecord off = d;
  off.status = "mode_off";
  EXPECT_EQ(mode_off_record(), off);

  const PolicyRecord shadow = shadow_record("blocked:ollama_unhealthy");
  EXPECT_EQ(shadow.status, "blocked:ollama_unhealthy");
  EXPECT_EQ(shadow.policy_version, "2e.1");
  EXPECT_EQ(shadow.reason->text(), "mode_shadow");
  EXPECT_FALSE(shadow.applied);
  EXPECT_FALSE(shadow.owns_core_warmup);
  EXPECT_EQ(shadow.mode, PolicyMode::Shadow);
  EXPECT_EQ(shadow.selection_source, SelectionSource::AutomaticRecommendation);
  EXPECT_EQ(shadow.qualification_state, QualificationState::Missing);

  // Invalidating keeps the version and the mode of the record it replaces, and nothing else.
  PolicyRecord odd = shadow;
  odd.policy_version = "older";
  odd.applied = true;
  odd.owns_core_warmup = true;
  odd.qualification_state = QualificationState::Qualified;
  odd.selection_source = SelectionSource::QualifiedPolicy;
  const PolicyRecord inv = invalidated_record(odd);
  EXPECT_EQ(inv.status, "invalidated");
  EXPECT_EQ(inv.policy_version, "older");
  EXPECT_EQ(inv.reason->text(), "qualification_missing");
  EXPECT_FALSE(inv.applied);
  EXPECT_FALSE(inv.owns_core_warmup);
  EXPECT_EQ(inv.mode, PolicyMode::Shadow);
  EXPECT_EQ(inv.selection_source, SelectionSource::LegacyFallback);
  EXPECT_EQ(inv.qualification_state, QualificationState::Missing);
}

TEST(PolicyRecords, TextsOfTheVocabulary) {
  const char* codes[] = {"mode_off",          "mode_shadow",          "qualification_missing",
                         "qualification_stale", "qualification_rejected", "qualification_invalid",
                         "hardware_mismatch", "model_missing",        "digest_mismatch",
                         "quantization_mismatch", "provider_mismatch", "manual_override",
                         "runtime_incompatible", "lifecycle_unavailable", "unsupported"};
  for (std::uint8_t i = 0; i < 15; ++i) {
    const NonApplicationReason r(static_cast<Code>(i));
    EXPECT_EQ(r.text(), codes[i]);
    EXPECT_EQ(r.code(), static_cast<Code>(i));
  }
  const auto free = NonApplicationReason::other("mode_off");
  EXPECT_EQ(free.text(), "mode_off");
  EXPECT_FALSE(free.code());
  EXPECT_NE(free, NonApplicationReason(Code::ModeOff));

  EXPECT_EQ(selection_source_text(SelectionSource::Manual), "manual");
  EXPECT_EQ(selection_source_text(SelectionSource::QualifiedPolicy), "qualified_policy");
  EXPECT_EQ(selection_source_text(SelectionSource::AutomaticRecommendation), "automatic_recommendation");
  EXPECT_EQ(selection_source_text(SelectionSource::LegacyFallback), "legacy_fallback");
  const char* states[] = {"missing", "qualified", "stale", "rejected", "invalid", "unsupported"};
  for (std::uint8_t i = 0; i < 6; ++i) EXPECT_EQ(qualification_state_text(static_cast<QualificationState>(i)), states[i]);
  const char* modes[] = {"off", "shadow", "experimental", "qualified"};
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(mode_name(static_cast<PolicyMode>(i)), modes[i]);
}

TEST(PolicyState, ReadersSeeTheDefaultThenWholeRecords) {
  PolicyState state(PolicyMode::Shadow);
  EXPECT_EQ(state.mode(), PolicyMode::Shadow);
  EXPECT_EQ(state.current_policy(), default_record());

  // Two records that differ in every text and flag: a reader must see one or the other whole.
  PolicyRecord a = shadow_record(std::string(300, 'a'));
  PolicyRecord b = invalidated_record(a);
  b.status = std::string(500, 'b');
  b.policy_version = "other";
  std::atomic<bool> stop{false};
  std::atomic<int> mixtures{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const PolicyRecord r = state.current_policy();
        if (!(r == a || r == b || r == default_record())) ++mixtures;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) state.set_current_policy(i % 2 ? b : a);
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(mixtures.load(), 0);
  EXPECT_EQ(state.current_policy(), b);
}

TEST(Guarded, AFailedUpdatePoisonsTheLockForGood) {
  policy_guarded::Guarded<std::vector<int>> value(3, 7);
  EXPECT_TRUE(value.update([](std::vector<int>& v) { v.push_back(8); }));
  EXPECT_EQ(value.copy(), (std::vector<int>{7, 7, 7, 8}));
  // A reader that fails changes nothing and leaves the lock usable.
  EXPECT_THROW(value.read([](const std::vector<int>&) -> int { throw std::runtime_error("reader"); }),
               std::runtime_error);
  EXPECT_FALSE(value.poisoned());

  EXPECT_THROW(value.update([](std::vector<int>& v) {
    v.clear();
    throw std::runtime_error("half done");
  }),
               std::runtime_error);
  EXPECT_TRUE(value.poisoned());
  EXPECT_FALSE(value.copy());
  bool ran = false;
  EXPECT_FALSE(value.update([&](std::vector<int>&) { ran = true; }));
  EXPECT_FALSE(ran);

  policy_guarded::Guarded<int, std::shared_mutex> shared(5);
  EXPECT_EQ(shared.read([](int v) { return v * 2; }), 10);
  EXPECT_THROW(shared.update([](int&) { throw 1; }), int);
  EXPECT_FALSE(shared.read([](int v) { return v; }));
}

}  // namespace
