// Every test program starts without the settings of the machine it runs on (support/clean_env.hpp).
// The ctest entry clean_env_guard runs this program with them set to values that would change
// results (tests/CMakeLists.txt), so that the clearing is exercised in every run.

#include "support/clean_env.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

TEST(CleanEnvironment, NoClearedVariableIsSetAtStart) {
  std::vector<std::string> set;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (test_support::is_cleared_variable(name)) set.emplace_back(text);
  }
  EXPECT_TRUE(set.empty()) << ::testing::PrintToString(set);
  for (const char* name : {"EMBED_OLLAMA_URL", "OLLAMA_URL", "CORVANTI_BACKEND_TOKEN", "corvanti_port"}) {
    EXPECT_EQ(getenv(name), nullptr) << name;
  }
}

TEST(CleanEnvironment, WhichVariablesAreCleared) {
  struct Case {
    std::string_view name;
    bool cleared;
  };
  const Case cases[] = {
      {"EMBED_OLLAMA_URL", true},  {"OLLAMA_URL", true},         {"OLLAMA_MODELS", true},
      {"CORVANTI_OLLAMA_TIMEOUT_SECS", true},                    {"corvanti_embed_model", true},
      {"SPDLOG_LEVEL", true},      {"NO_COLOR", true},           {"USERPROFILE", true},
      {"LOCALAPPDATA", true},      {"XDG_DATA_HOME", true},      {"XDG_CONFIG_HOME", true},
      {"http_proxy", true},        {"HTTPS_PROXY", true},        {"ALL_PROXY", true},
      {"no_proxy", true},          {"GIT_DIR", true},            {"GIT_CONFIG_GLOBAL", true},
      {"LANGUAGE", true},          {"LC_ALL", true},
      // Kept: tests handle HOME themselves, their folders live under TMPDIR, git is found on PATH.
      {"HOME", false},             {"TMPDIR", false},            {"PATH", false},
      {"ASAN_OPTIONS", false},     {"EMBED_OLLAMA", false},      {"CORVANTI", false},
      {"XCORVANTI_PORT", false},   {"Corvanti_port", false},
  };
  for (const Case& c : cases) EXPECT_EQ(test_support::is_cleared_variable(c.name), c.cleared) << c.name;
}

}  // namespace
