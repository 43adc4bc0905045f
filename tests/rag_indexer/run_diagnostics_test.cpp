// The diagnostics switch and the runtime configuration event of index runs: the switch's values,
// nothing read or written while it is off, the event's message and target, the endpoint's kind, and
// the mode a run reports.

#include "rag_indexer/run_diagnostics.hpp"
#include "hardware/hardware_profiler.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "index_run_fixture.hpp"
#include "ollama/client.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace rag_indexer;
using namespace rag_indexer_test;

// The fixed start of the event's message; log_once keeps a captured event when this text appears
// anywhere in its message, so any other logging during a run is left out.
constexpr std::string_view kEvent = "RAG index runtime configuration";

// Each test starts with the diagnostics variable set to "1", so the event is written unless a test
// switches it off.
class RuntimeEvent : public IndexRunTest {
 protected:
  RuntimeEvent() { switch_to("1"); }
  // An empty optional removes the variable rather than setting it to an empty string.
  // ValuesThatTurnItOn shows that both leave the switch off.
  void switch_to(std::optional<std::string> value) {
    const std::string name(index_signals::kDiagnosticsVariable);
    if (value) {
      env.set(name, *value);
    } else {
      env.unset(name);
    }
  }
  // The events of the target rag_diagnostics written by one call.
  std::vector<logging::Capture::Event> log_once(const IndexRunServices& s, std::string mode = "full") {
    // The capture is made before the run, so everything logged while log_runtime_configuration
    // runs is recorded.
    logging::Capture capture;
    // The coroutine lambda takes s and mode as parameters instead of capturing them. Parameters
    // live in the coroutine frame, while a capture would belong to the lambda temporary, which
    // ends before the awaitable finishes.
    run([](const IndexRunServices& s, std::string mode) -> asio::awaitable<bool> {
      // This fixed workspace, model and default limits are exactly what
      // TheEventWithItsFieldsInOrder expects in the message.
      co_await log_runtime_configuration(s, "ws", "nomic-embed-text", std::move(mode), IndexPolicyLimits{});
      co_return true;
    }(s, std::move(mode)));
    std::vector<logging::Capture::Event> out;
    for (auto& e : capture.events()) {
      // The event is selected by its text only; the target and level are checked by the tests
      // themselves.
      if (e.message.find(kEvent) != std::string::npos) out.push_back(e);
    }
    return out;
  }

  test_support::ScopedEnv env;
};

TEST(RagDiagnosticsSwitch, ValuesThatTurnItOn) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Values are trimmed (" 1 ", "\tOn  ") and compared without case ("TRUE"). Only whole words from
  // the accepted set count: "y", "2", "enabled", empty, unset and a lone 0xff byte all leave it
  // off.
  const Case cases[] = {
      {"TRUE", true},   {" 1 ", true},     {"\tOn  ", true}, {"yes", true},     {"y", false},
      {"2", false},     {"enabled", false}, {"", false},      {std::nullopt, false}, {"\xff", false},
  };
  for (const auto& c : cases) {
    // A fresh environment for each case, so each value is read on its own.
    test_support::ScopedEnv env;
    const std::string name(index_signals::kDiagnosticsVariable);
    if (c.value) {
      env.set(name, *c.value);
    } else {
      env.unset(name);
    }
    EXPECT_EQ(rag_diagnostics_enabled(), c.on) << c.value.value_or("<unset>");
  }
}

TEST_F(RuntimeEvent, TheEventWithItsFieldsInOrder) {
  IndexRunServices s = services();
  const auto events = log_once(s);
  // ASSERT rather than EXPECT, so that a missing event stops the test before events[0] is read.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "rag_diagnostics");
  EXPECT_EQ(events[0].level, logging::Level::Info);
  // With default limits the fields come in a fixed key=value order separated by single spaces. The
  // endpoint of the default services counts as local.
  EXPECT_EQ(events[0].message,
            "RAG index runtime configuration workspace_id=ws model=nomic-embed-text mode=full endpoint_kind=local "
            "max_concurrency=1 max_file_size=2097152 max_chunk_bytes=16384 max_chunk_chars=8192 max_chunk_lines=160 "
            "overlap_chars=400 overlap_lines=8 max_chunks_per_file=2048");
  IndexPolicyLimits limits;
  limits.chunk_lines = 7;
  limits.chunk_overlap = 3;
  // The newline in the workspace id is written as a backslash and n, so a value cannot split the
  // log line. Only the two changed limits differ from the defaults: chunk_lines 7 gives
  // max_chunk_lines=7 and chunk_overlap 3 gives overlap_lines=3.
  EXPECT_EQ(runtime_configuration_message("w\ns", "m", "incremental", "remote", limits),
            "RAG index runtime configuration workspace_id=w\\ns model=m mode=incremental endpoint_kind=remote "
            "max_concurrency=1 max_file_size=2097152 max_chunk_bytes=16384 max_chunk_chars=8192 max_chunk_lines=7 "
            "overlap_chars=400 overlap_lines=3 max_chunks_per_file=2048");
}

TEST_F(RuntimeEvent, OffItReadsNoEndpointAndWritesNothing) {
  switch_to(std::nullopt);
  int reads = 0;
  IndexRunServices s = services();
  // This endpoint counts its reads, which proves that with the switch off the endpoint is never
  // awaited.
  s.embed_endpoint = [&reads]() -> asio::awaitable<std::string> {
    ++reads;
    co_return "http://127.0.0.1:1";
  };
  EXPECT_TRUE(log_once(s).empty());
  EXPECT_EQ(reads, 0);
  // Turning the switch on writes one event and costs exactly one endpoint read.
  switch_to("on");
  EXPECT_EQ(log_once(s).size(), 1u);
  EXPECT_EQ(reads, 1);
}

TEST_F(RuntimeEvent, TheKindOfTheEndpoint) {
  struct Case {
    std::string endpoint;
    const char* kind;
  };
  // Any 127.x address, [::1], localhost in any case and names under .localhost are local. A
  // private 10.x address, a public host and text that does not parse are all remote.
  const Case cases[] = {
      {"http://127.0.0.1:11434", "local"},  {"http://127.9.9.9", "local"},   {"http://[::1]:11434", "local"},
      {"http://LOCALHOST:1", "local"},      {"http://a.b.localhost", "local"}, {"http://10.0.0.5:11434", "remote"},
      {"https://example.com", "remote"},    {"not a url", "remote"},
  };
  for (const auto& c : cases) {
    // Each case sets the endpoint and then builds fresh services, so earlier cases do not carry
    // over.
    endpoint = c.endpoint;
    const auto events = log_once(services());
    ASSERT_EQ(events.size(), 1u) << c.endpoint;
    // The trailing space makes the search match the whole kind and not just a prefix of a longer
    // word.
    EXPECT_NE(events[0].message.find(std::string("endpoint_kind=") + c.kind + " "), std::string::npos) << c.endpoint;
  }
}

TEST_F(RuntimeEvent, TheProcessReadsTheEmbeddingEndpointFirst) {
  endpoints.set_ollama_url("http://127.0.0.1:11434", ollama::client::EndpointSource::configured());
  // With the embedding URL empty, the kind comes from the general URL (local). Setting the
  // embedding URL later switches the kind to remote.
  endpoints.set_embed_ollama_url("", ollama::client::EndpointSource::configured());
  const IndexRunServices product =
      process_run_services(db(), registry, embed_batches, std::make_shared<hardware_profiler::BusyReadings>());
  // The same product services give different kinds before and after the change, so the endpoint is
  // read on each log and not when the services are built.
  auto events = log_once(product);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].message.find("endpoint_kind=local"), std::string::npos);
  endpoints.set_embed_ollama_url("http://192.0.2.7:11434", ollama::client::EndpointSource::configured());
  events = log_once(product);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].message.find("endpoint_kind=remote"), std::string::npos);
}

TEST(RuntimeMode, TheRequestsModeElseTheRuns) {
  EXPECT_EQ(runtime_mode(std::nullopt, "full"), "full");
  EXPECT_EQ(runtime_mode(std::nullopt, "incremental"), "incremental");
  EXPECT_EQ(runtime_mode(std::string("incremental"), "full"), "incremental");
  // A mode present in the request wins even when it is empty; there is no fallback to the run's
  // mode.
  EXPECT_EQ(runtime_mode(std::string(""), "full"), "");
}

}  // namespace
