#include "app/app.hpp"

#include <gtest/gtest.h>

#include "app/services.hpp"
#include "ollama/capabilities.hpp"

using ollama::capabilities::InstalledTag;
using platform::env::Value;

namespace {

// A tag listing entry with only the fields that default_model_digests reads.
InstalledTag tag(std::string name, std::optional<std::string> digest) {
  InstalledTag t;
  t.name = std::move(name);
  t.digest = std::move(digest);
  return t;
}

}  // namespace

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
  const std::vector<std::string> expected = {
      "Qwen2.5-Coder:1.5B:sha256:01234",
      "nomic-embed-text:latest:abc",
      // Twelve characters, not bytes.
      "my-qwen2.5-coder:3b:\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
  };
  EXPECT_EQ(app::default_model_digests(models), expected);
  EXPECT_TRUE(app::default_model_digests({}).empty());
  EXPECT_TRUE(app::default_model_digests({tag("llama3:8b", "sha256:1")}).empty());
}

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
    EXPECT_EQ(app::limiter_size(c.remote, c.vram), c.size) << c.remote << " " << c.vram.value_or(0);
  }
}

TEST(AppEmbedOptions, TheProductsLimitsAndLoadReading) {
  using namespace std::chrono_literals;
  const embed_service::EmbedServiceOptions options = app::product_embed_options();
  EXPECT_EQ(options.call_time_limit, 45s);
  EXPECT_EQ(options.batch_time_limit, 90s);
  ASSERT_TRUE(options.system_busy);
  options.system_busy();  // reads the machine's load without waiting
}
