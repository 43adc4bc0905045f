#include "app/app.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "app/services.hpp"
#include "embeddings/embed_service.hpp"
#include "hardware/hardware.hpp"
#include "ollama/capabilities.hpp"
#include "ollama/client.hpp"
#include "resource_planning/resource_plan_builder.hpp"
#include "support/async_run.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/scoped_env.hpp"

using ollama::capabilities::InstalledTag;
using env::Value;

namespace {

// A tag listing entry with only the fields that default_model_digests reads.
InstalledTag tag(std::string name, std::optional<std::string> digest) {
  InstalledTag t;
  t.name = std::move(name);
  t.digest = std::move(digest);
  return t;
}

}  // namespace

// A value is taken only when it is all decimal digits, with at most one leading plus, and lies in
// 0..65535; anything else gives 8787. So ' 8080' and '8080 ' fail on the space, '-0' on the minus,
// '0x10' on the letter, and '65536' and the long run of nines on range. '+8080' and a long run of
// leading zeros still give 8080, and '0' is kept as a port of its own.
TEST(AppPort, ParsingTable) {
  struct Case {
    Value value;
    std::uint16_t port;
  } cases[] = {
      {Value::unset(), 8787},       {Value::of(""), 8787},      {Value::of("abc"), 8787},
      {Value::of("-1"), 8787},      {Value::of("-0"), 8787},    {Value::of(" 8080"), 8787},
      {Value::of("8080 "), 8787},   {Value::of("65536"), 8787}, {Value::of("99999"), 8787},
      {Value::of("+"), 8787},       {Value::of("0x10"), 8787},  {Value::of("80\xff"), 8787},
      {Value::of("+8080"), 8080},   {Value::of("08080"), 8080}, {Value::of("65535"), 65535},
      {Value::of("0"), 0},          {Value::of("0000000000000000000000008080"), 8080},
      {Value::of("99999999999999999999999"), 8787},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parse_port(c.value), c.port) << "'" << c.value.bytes << "'";
}

TEST(AppDefaultModelDigests, KeepsDefaultModelsWithDigests) {
  std::vector<InstalledTag> models = {
      tag("Qwen2.5-Coder:1.5B", "sha256:0123456789abcdef"),
      tag("qwen2.5-coder:7b", "sha256:ffffffffffffffff"),
      tag("nomic-embed-text:latest", "abc"),
      tag("qwen2.5-coder:3b-instruct", std::nullopt),
      tag("my-qwen2.5-coder:3b", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"),
  };
  // Each kept entry is the tag name, a colon and the first twelve characters of the digest, so
  // 'sha256:0123456789abcdef' becomes 'sha256:01234'. A shorter digest such as 'abc' stays whole,
  // and a tag with no digest is dropped. The 7b tag and 'llama3:8b' also give no entry, although
  // both have digests.
  const std::vector<std::string> expected = {
      "Qwen2.5-Coder:1.5B:sha256:01234",
      "nomic-embed-text:latest:abc",
      // Twelve characters, not bytes.
      "my-qwen2.5-coder:3b:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
  };
  EXPECT_EQ(app::default_model_digests(models), expected);
  // An empty listing gives an empty result rather than an error.
  EXPECT_TRUE(app::default_model_digests({}).empty());
  EXPECT_TRUE(app::default_model_digests({tag("llama3:8b", "sha256:1")}).empty());
}

// Remote inference gets one slot whatever the VRAM. Locally, unknown or zero VRAM gives two, 1 to
// 4096 MB gives one, 4097 to 8192 MB gives two and anything above gives three; the cases sit on
// each boundary.
TEST(AppLimiterSize, FromTheHardware) {
  struct Case {
    bool remote;
    std::optional<std::uint64_t> vram;
    std::size_t size;
  } cases[] = {
      {true, 24576, 1}, {true, std::nullopt, 1}, {false, std::nullopt, 2}, {false, 0, 2},  {false, 1, 1},
      {false, 4096, 1}, {false, 4097, 2},         {false, 8192, 2},       {false, 8193, 3}, {false, 81920, 3},
  };
  for (const auto& c : cases) {
    hardware::HardwareInfo hw;
    hw.inference_remote = c.remote;
    hw.gpu_vram_mb = c.vram;
    EXPECT_EQ(resource_plan::engine_slots_for_hardware(hw), c.size) << c.remote << " " << c.vram.value_or(0);
  }
}

TEST(AppEmbedOptions, TheProductsLimitsAndLoadReading) {
  using namespace std::chrono_literals;
  const embed_service::EmbedServiceOptions options = app::product_embed_options();
  EXPECT_EQ(options.call_time_limit, 45s);
  EXPECT_EQ(options.batch_time_limit, 90s);
  EXPECT_FALSE(options.system_busy);  // the context's own readings fill it in

  // Filled in from the readings given, which the monitor writes; a reading of the options' own stays.
  const auto readings = std::make_shared<hardware_profiler::BusyReadings>();
  // with_load_reading fills the empty busy function with one that reads the shared readings, so a
  // later store_busy(true) changes its answer. Options that already carry their own function keep
  // it, as the last check shows.
  const embed_service::EmbedServiceOptions filled = app::with_load_reading(options, readings);
  ASSERT_TRUE(filled.system_busy);
  EXPECT_FALSE(filled.system_busy());
  readings->store_busy(true);
  EXPECT_TRUE(filled.system_busy());
  embed_service::EmbedServiceOptions own = options;
  own.system_busy = [] { return false; };
  EXPECT_FALSE(app::with_load_reading(own, readings).system_busy());
}

TEST(AppEmbedOptions, TheContextsBatchServiceReadsTheContextsLoad) {
  // The context's batch embedding service refuses a sub-batch while the context's readings say the
  // machine is busy, and calls the engine once they no longer do.
  test_support::ScopedEnv env;
  test_support::EngineStandin engine;
  env.set("OLLAMA_URL", engine.base_url());
  env.unset("EMBED_OLLAMA_URL");
  test_support::TestBackend::Options options;
  options.cpu_monitor = false;  // the test writes the readings
  test_support::TestBackend backend(std::move(options));
  app::EngineServices& context = backend.services().engine;
  const embed_service::EmbedBatchService& service = context.embed_batches;
  const std::vector<std::string> texts{"alpha"};
  const auto flag = std::make_shared<std::atomic<bool>>(false);

  context.cpu_load->store_busy(true);
  auto busy = test_support::run_async(service.embed_batch(texts, "nomic-embed-text", flag));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), embed_service::EmbedServiceError::transient("system_busy"));
  EXPECT_TRUE(engine.requests_to("/api/embed").empty());

  // Once the reading is cleared, the same service sends exactly one /api/embed request and returns
  // one embedding for the one text.
  context.cpu_load->store_busy(false);
  auto calm = test_support::run_async(service.embed_batch(texts, "nomic-embed-text", flag));
  ASSERT_TRUE(calm.ok()) << calm.error().code;
  EXPECT_EQ(calm->size(), 1u);
  EXPECT_EQ(engine.requests_to("/api/embed").size(), 1u);
}
