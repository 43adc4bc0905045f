// Engine scheduling belongs to the process context: start-up sizes the context's own limiter, and two
// backends in one process schedule on their own (the routes of each reach their context's engine
// permit).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "ollama/client.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"

namespace {

constexpr std::string_view kSchedulerBusy =
    R"({"code":"EMBED_OLLAMA_URL_BUSY","error":"cannot change embed Ollama URL while generative work is in flight; retry when idle or pass ?force=true"})";

class EngineSchedulingPerContext : public ::testing::Test {
 protected:
  // The backends of the tests start on the stand-in.
  EngineSchedulingPerContext() { env_.set("OLLAMA_URL", engine_.base_url()); }

  // POST /embed-ollama-url (confirmed) through `backend`, then the embed endpoint set back to follow the engine.
  static std::optional<test_support::HttpResponse> change_embed_endpoint(test_support::TestBackend& backend) {
    test_support::Http1Connection c(backend.port());
    const test_support::HeaderList headers{
        backend.token_header(), {"content-type", "application/json"}, {"x-corvanti-confirm", "1"}};
    auto r = c.request("POST", "/embed-ollama-url", headers, R"({"url":"http://127.0.0.1:1"})");
    backend.endpoints().set_embed_ollama_url("", ollama::client::EndpointSource::configured());
    return r;
  }

  test_support::ScopedEnv env_;
  test_support::EngineStandin engine_;
};

TEST_F(EngineSchedulingPerContext, StartUpSizesTheContextsOwnLimiter) {
  test_support::TestBackend backend;
  const auto limiter = backend.scheduling().limiter().snapshot();
  ASSERT_TRUE(limiter.has_value());
  EXPECT_EQ(limiter->max_concurrent, backend.services().settings.max_concurrent);
  EXPECT_EQ(&backend.services().engine.limiter, &backend.scheduling().limiter());
  EXPECT_EQ(backend.services().engine.engine_semaphore(), backend.scheduling().engine_semaphore());
  EXPECT_EQ(backend.scheduling().engine_semaphore()->available_permits(), 1u);
  EXPECT_EQ(backend.scheduling().active_generations(), 0u);
}

TEST_F(EngineSchedulingPerContext, TwoBackendsScheduleOnTheirOwn) {
  auto first = std::make_unique<test_support::TestBackend>();
  test_support::TestBackend second;
  EXPECT_NE(&first->scheduling(), &second.scheduling());
  EXPECT_NE(first->scheduling().engine_semaphore(), second.scheduling().engine_semaphore());

  // An embedding of the first context holds its engine permit: only the first one's routes see work in
  // flight.
  {
    auto permit = first->scheduling().engine_semaphore()->try_acquire();
    ASSERT_TRUE(permit);
    EXPECT_TRUE(first->scheduling().generation_in_flight());
    EXPECT_FALSE(second.scheduling().generation_in_flight());
    auto refused = change_embed_endpoint(*first);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body, kSchedulerBusy);
    auto accepted = change_embed_endpoint(second);
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200) << accepted->body;
  }

  // The first context gone, the second still schedules on its own: its engine permit held, its routes
  // see work in flight.
  first.reset();
  {
    auto permit = second.scheduling().engine_semaphore()->try_acquire();
    ASSERT_TRUE(permit);
    auto refused = change_embed_endpoint(second);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body, kSchedulerBusy);
  }
  EXPECT_FALSE(second.scheduling().generation_in_flight());
}

}  // namespace
