// The diagnostics switch of indexing.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/index_signals.hpp"
#include "support/scoped_env.hpp"

namespace {

TEST(RagDiagnostics, SwitchReadAtEveryCall) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {
      {std::nullopt, false}, {"", false},     {"1", true},    {" ON ", true}, {"Yes", true},
      {"TRUE\t", true},      {"0", false},    {"off", false}, {"y", false},   {"true1", false},
      {std::string("\xff") + "1", false},
  };
  for (const auto& c : cases) {
    test_support::ScopedEnv env;
    if (c.value) {
      env.set(std::string(index_signals::kDiagnosticsVariable), *c.value);
    } else {
      env.unset(std::string(index_signals::kDiagnosticsVariable));
    }
    EXPECT_EQ(index_signals::rag_diagnostics_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

}  // namespace
