// The process-wide catalog: its first use from many threads at once runs the load exactly once and
// every caller sees the same published catalog. (A file of its own, so that nothing has loaded the
// catalog before.)

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "model_catalog/model_catalog.hpp"

namespace {

TEST(CatalogOnce, ConcurrentFirstUseLoadsOnce) {
  logging::Capture capture;
  constexpr int kThreads = 8;
  std::vector<const model_catalog::ModelCatalog*> seen(kThreads);
  std::vector<const model_catalog::ManualModel*> found(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Half of them come in through a lookup, the others through the catalog itself.
        if (i % 2) found[i] = model_catalog::lookup("qwen2.5-coder:7b");
        seen[i] = &model_catalog::catalog();
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    if (i % 2) {
      EXPECT_EQ(found[i], &seen[0]->models()[1]);
    }
  }
  EXPECT_EQ(seen[0]->source(), model_catalog::CatalogSource::Embedded);
  EXPECT_EQ(&model_catalog::models(), &seen[0]->models());
  EXPECT_EQ(capture.count("[model_catalog] Loaded catalog from embedded JSON"), 1u);
  EXPECT_EQ(capture.events().size(), 1u);
}

}  // namespace
