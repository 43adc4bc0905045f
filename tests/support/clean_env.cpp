#include "support/clean_env.hpp"

#include <stdlib.h>

#include <array>
#include <string>
#include <vector>

extern char** environ;

namespace test_support {

namespace {

// Whole families: the backend's own settings (names are case-sensitive, both spellings are in use),
// the engine's (OLLAMA_URL, OLLAMA_MODELS), and git's.
constexpr std::array<std::string_view, 4> kPrefixes = {"CORVANTI_", "corvanti_", "OLLAMA_", "GIT_"};

constexpr std::array<std::string_view, 19> kNames = {
    "EMBED_OLLAMA_URL",
    // Logging.
    "SPDLOG_LEVEL", "NO_COLOR",
    // The home and application data folders besides HOME.
    "USERPROFILE", "LOCALAPPDATA", "XDG_DATA_HOME",
    // The proxies libcurl takes from the environment, in both cases.
    "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",
    // The language of git's messages, which replies carry.
    "LANGUAGE", "LANG", "LC_ALL", "LC_MESSAGES",
    // git's user configuration besides HOME's.
    "XDG_CONFIG_HOME"};

}  // namespace

bool is_cleared_variable(std::string_view name) {
  for (std::string_view prefix : kPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  for (std::string_view exact : kNames) {
    if (name == exact) return true;
  }
  return false;
}

void clear_backend_environment() {
  // The names first: unsetenv changes the array being walked.
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (is_cleared_variable(name)) names.emplace_back(name);
  }
  for (const std::string& name : names) unsetenv(name.c_str());
}

}  // namespace test_support
