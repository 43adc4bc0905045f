// The index job registry: jobs by trimmed workspace id, and their cancel flags; the diagnostics switch
// of indexing.

#include "rag/index_jobs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "common/index_signals.hpp"
#include "support/scoped_env.hpp"

namespace {

using index_jobs::IndexJobHandle;
using index_jobs::IndexJobRegistry;

TEST(IndexJobRegistry, JobsByTrimmedIdAndTheirCancelFlags) {
  IndexJobRegistry registry;
  EXPECT_FALSE(registry.cancel("ws"));  // an unknown id does nothing

  auto first = std::make_shared<IndexJobHandle>();
  registry.insert(" ws\t", first);
  EXPECT_EQ(registry.find("ws"), first);
  EXPECT_EQ(registry.find("\u3000ws "), first);
  EXPECT_EQ(registry.find("w"), nullptr);

  // A later job of the workspace replaces the earlier one; cancelling raises only the current flag.
  auto second = std::make_shared<IndexJobHandle>();
  registry.insert("ws", second);
  EXPECT_TRUE(registry.cancel("  ws  "));
  EXPECT_TRUE(second->cancel->load());
  EXPECT_FALSE(first->cancel->load());

  // The flag is shared on its own: a task holding it sees the cancel without the handle.
  auto flag = first->cancel;
  registry.insert("ws", first);
  first.reset();
  EXPECT_TRUE(registry.cancel("ws"));
  EXPECT_TRUE(flag->load());
}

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
