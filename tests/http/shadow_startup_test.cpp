// Start-up reports the shadow budget mode after the model catalog and before hardware detection; an
// invalid value is warned about first, and the start-up line then shows off.

#include <gtest/gtest.h>

#include "support/engine_standin.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace {

TEST(ShadowStartup, TheModeLineFollowsTheCatalogLine) {
  // Each case gives the environment value (nullopt leaves the variable unset), the mode the
  // start-up line must show, and whether the invalid-value warning is expected; " Compare " must
  // appear as "compare".
  const struct {
    std::optional<std::string> value;
    const char* shown;
    bool warned;
  } cases[] = {{std::nullopt, "off", false}, {" Compare ", "compare", false}, {"analyse", "off", true}};
  for (const auto& c : cases) {
    test_support::TempDir home;
    test_support::Subprocess::Options o;
    // Port 0 lets the system choose, and SPDLOG_LEVEL is removed so the INFO lines are written.
    o.env = {{"CORVANTI_BACKEND_TOKEN", "start-token"},
             {"corvanti_port", "0"},
             {"HOME", home.path().string()},
             {"NO_COLOR", "1"},
             {"SPDLOG_LEVEL", std::nullopt},
             {"OLLAMA_URL", "http://127.0.0.1:" + std::to_string(test_support::closed_port())},
             {"CORVANTI_BUDGET_SHADOW_MODE", c.value}};
    test_support::Subprocess p(std::move(o));
    // The listening line follows the mode line, so the start-up lines checked below are captured
    // before the kill.
    ASSERT_TRUE(p.wait_for_stdout("listening on"));
    p.kill();
    p.wait_exit();
    const std::string out = p.stdout_text();
    const std::string line = std::string("  INFO shadow_budget: [startup] CORVANTI_BUDGET_SHADOW_MODE=") + c.shown +
                             " mode=\"" + c.shown + "\"\n";
    // A missing catalog line gives npos, the largest size_t, so the catalog comparisons below
    // fail.
    const auto catalog = out.find("[startup] Model catalog");
    const auto mode = out.find(line);
    const auto hardware = out.find("[startup] Running hardware detection...");
    const auto warning = out.find(
        "  WARN shadow_budget: [shadow_budget] invalid CORVANTI_BUDGET_SHADOW_MODE; assuming off value=\"analyse\"\n");
    ASSERT_NE(mode, std::string::npos) << out;
    EXPECT_LT(catalog, mode);
    EXPECT_LT(mode, hardware);
    // Searching again past the first match checks that the mode line is written once.
    EXPECT_EQ(out.find(line, mode + 1), std::string::npos) << "one start-up line";
    if (c.warned) {
      ASSERT_NE(warning, std::string::npos) << out;
      EXPECT_LT(catalog, warning);
      EXPECT_LT(warning, mode);
    } else {
      // For unset or valid values, no invalid-value warning of any wording may appear.
      EXPECT_EQ(out.find("invalid CORVANTI_BUDGET_SHADOW_MODE"), std::string::npos) << out;
    }
  }
}

}  // namespace
