// Start-up reports the model catalog: the catalog's own line, then the start-up line with its source
// and size, before the other start-up steps.

#include <gtest/gtest.h>

#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace {

TEST(CatalogStartup, TheCatalogIsLoadedAndReportedFirst) {
  test_support::TempDir home;
  test_support::Subprocess::Options o;
  // HOME points at a fresh temporary directory, so nothing under the real home directory is read.
  // NO_COLOR keeps colour codes out of the output, which the exact suffix checks below depend on.
  o.env = {{"CORVANTI_BACKEND_TOKEN", "start-token"},
           {"corvanti_port", "0"},
           {"HOME", home.path().string()},
           {"NO_COLOR", "1"},
           {"SPDLOG_LEVEL", std::nullopt}};
  test_support::Subprocess p(std::move(o));
  auto line = p.wait_for_stdout("[startup] Model catalog");
  ASSERT_TRUE(line);
  // Only the end of the line is compared, so whatever the logger writes before the level is not
  // checked.
  EXPECT_TRUE(line->ends_with("  INFO extension_backend: [startup] Model catalog: source=embedded, models=22")) << *line;
  // Waiting for the listening line makes sure every start-up step has been written before the
  // process is killed. The order checks below can then find all three lines.
  ASSERT_TRUE(p.wait_for_stdout("listening on"));
  p.kill();
  p.wait_exit();
  const std::string out = p.stdout_text();
  const auto loaded = out.find(
      "  INFO model_catalog: [model_catalog] Loaded catalog from embedded JSON source=\"embedded\" model_count=22\n");
  const auto reported = out.find("[startup] Model catalog");
  const auto limiter = out.find("[startup] Concurrency limiter initialized");
  ASSERT_NE(loaded, std::string::npos) << out;
  EXPECT_LT(loaded, reported);
  EXPECT_LT(reported, limiter);
  // Neither a validation warning nor the fallback text may appear, so the embedded catalog has to
  // load as it is.
  EXPECT_EQ(out.find("Catalog validation warning"), std::string::npos);
  EXPECT_EQ(out.find("Emergency fallback"), std::string::npos);
}

}  // namespace
