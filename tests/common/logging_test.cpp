/*
 * Exercises the logging setup: Filter::parse turns comma-separated directives into per-target
 * thresholds, chosen by the longest matching target prefix. config_from builds the filter, the
 * colour flag and an optional warning from the level variable and NO_COLOR. apply installs a
 * filter that loggers from logging::get follow whether they were made before or after it, and
 * Capture collects the events that pass.
 */
#include "common/logging.hpp"

#include <gtest/gtest.h>

using logging::Filter;
using logging::Level;
using env::Value;

namespace {

// Both child targets start with the root name, so a directive for the root covers them too.
const std::string kRoot = "extension_backend";
const std::string kRate = "extension_backend::rate_limit";
const std::string kChat = "extension_backend::routes::chat";

}  // namespace

TEST(LoggingFilter, DirectivesSelectThresholdsByLongestTargetPrefix) {
  struct Case {
    const char* directives;
    std::string target;
    Level expected;
  } cases[] = {
      {"info", kRoot, Level::Info},
      {"DEBUG", kRate, Level::Debug},
      {"warn", kChat, Level::Warn},
      {"3", kRoot, Level::Info},
      {"off", kRoot, Level::Off},
      // A bare target enables every level for it and what lies below it; others get nothing.
      {"extension_backend::rate_limit", kRate, Level::Trace},
      {"extension_backend::rate_limit", kRoot, Level::Off},
      {"extension_backend::rate_limit", kChat, Level::Off},
      {"extension_backend=debug", kChat, Level::Debug},
      {"extension_backend=debug,extension_backend::routes=error", kChat, Level::Error},
      {"extension_backend=debug,extension_backend::routes=error", kRate, Level::Debug},
      {"warn,extension_backend::rate_limit=trace", kRate, Level::Trace},
      {"warn,extension_backend::rate_limit=trace", kRoot, Level::Warn},
      {"extension_backend::rate_limit=", kRate, Level::Trace},
      // Targets match as text prefixes.
      {"extension_backend::rate=info", kRate, Level::Info},
      // A later directive for the same target wins.
      {"extension_backend=info,extension_backend=error", kRoot, Level::Error},
      {"info , extension_backend=warn", kRoot, Level::Warn},
      {"", kRoot, Level::Info},
      {",,", kRoot, Level::Info},
  };
  // Worked case: for kChat under "extension_backend=debug,extension_backend::routes=error" both
  // targets are prefixes. The longer routes one wins and gives Error, while kRate matches only the
  // root and gets Debug.
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    ASSERT_TRUE(f.ok()) << c.directives;
    EXPECT_EQ(f->threshold(c.target), c.expected) << "'" << c.directives << "' for " << c.target;
  }
}

TEST(LoggingFilter, RejectsMalformedDirectives) {
  // Each string breaks the grammar in one way: a doubled or extra '=', an unknown level, an empty
  // target, a space or brackets in a target.
  for (const char* directives : {"x==", "x=loud", "=info", "info,a b", "ext[span]=debug", "a=b=c", "warning"}) {
    auto f = Filter::parse(directives);
    if (std::string_view(directives) == "warning") {
      // Not a level name, so a target named "warning".
      ASSERT_TRUE(f.ok());
      EXPECT_EQ(f->threshold("warning"), Level::Trace);
      EXPECT_EQ(f->threshold(kRoot), Level::Off);
      continue;
    }
    ASSERT_FALSE(f.ok()) << directives;
    EXPECT_EQ(f.error(), "invalid filter directive");
  }
}

TEST(LoggingFilter, EnabledComparesLevels) {
  // With a Warn threshold a level is enabled when it is at least as severe, so Error and Warn pass
  // and Info does not.
  auto f = Filter::parse("warn").value();
  EXPECT_TRUE(f.enabled(kRoot, Level::Error));
  EXPECT_TRUE(f.enabled(kRoot, Level::Warn));
  EXPECT_FALSE(f.enabled(kRoot, Level::Info));
  EXPECT_FALSE(Filter::nothing().enabled(kRoot, Level::Error));
  EXPECT_TRUE(Filter::info_default().enabled(kChat, Level::Info));
  EXPECT_FALSE(Filter::info_default().enabled(kChat, Level::Debug));
}

TEST(LoggingConfig, EnvironmentCases) {
  // Unset: INFO everywhere, colours on, nothing on standard error.
  auto c = logging::config_from(Value::unset(), Value::unset());
  EXPECT_TRUE(c.color);
  EXPECT_FALSE(c.warning.has_value());
  EXPECT_EQ(c.filter.threshold(kRate), Level::Info);

  // NO_COLOR: only a non-empty value turns colours off.
  EXPECT_TRUE(logging::config_from(Value::unset(), Value::of("")).color);
  EXPECT_FALSE(logging::config_from(Value::unset(), Value::of("1")).color);

  // Unparsable: the warning line, then nothing is written at all.
  c = logging::config_from(Value::of("x=="), Value::unset());
  // The warning quotes the raw value and the parse error, and the filter becomes Off rather than
  // the default.
  EXPECT_EQ(c.warning, std::optional<std::string>("Ignoring `SPDLOG_LEVEL=\"x==\"`: invalid filter directive"));
  EXPECT_EQ(c.filter.threshold(kRoot), Level::Off);

  // Not valid UTF-8: the other warning line, then the INFO default.
  c = logging::config_from(Value::of("de\xffug"), Value::unset());
  // The invalid byte is shown escaped as \xFF, and unlike the parse failure the INFO default stays
  // in force.
  EXPECT_EQ(c.warning,
            std::optional<std::string>("Ignoring `SPDLOG_LEVEL`: environment variable was not valid unicode: \"de\\xFFug\""));
  EXPECT_EQ(c.filter.threshold(kRoot), Level::Info);
}

TEST(Logging, LoggersObeyTheFilterWhenCreatedBeforeAndAfterApply) {
  logging::Capture capture;
  auto before = logging::get("logging_test_before");
  // Trace goes to the after target and Error to everything else, so before's info is dropped while
  // its error and after's trace pass.
  logging::apply(Filter::parse("extension_backend::logging_test_after=trace,error").value(), false);
  auto after = logging::get("logging_test_after");
  before->info("before info");
  before->error("before error");
  after->trace("after trace");
  // Puts back the INFO default with colours on, since apply changes what loggers already made let
  // through as well.
  logging::apply(Filter::info_default(), true);

  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "extension_backend::logging_test_before");
  EXPECT_EQ(events[0].level, Level::Error);
  EXPECT_EQ(events[0].message, "before error");
  EXPECT_EQ(events[1].target, "extension_backend::logging_test_after");
  EXPECT_EQ(events[1].level, Level::Trace);
  // The name main maps to the root target rather than to a child of it.
  EXPECT_EQ(logging::get("main")->name(), "extension_backend");
}

TEST(Logging, LevelNamesAreUpperCase) {
  EXPECT_EQ(logging::level_name(Level::Trace), "TRACE");
  EXPECT_EQ(logging::level_name(Level::Warn), "WARN");
  EXPECT_EQ(logging::level_name(Level::Error), "ERROR");
}
