// GET /recommend-model, /recommend-defaults, /disk-space and /concurrency-status end to end: the
// per-role defaults of 4, 8 and 16 GB GPUs, a machine without GPU and a remote engine (GPU figures
// recorded through the process runner); the recommendation of a local and of a remote engine; the disk
// of the models folder with each model's size truncated to MiB before the sum; and the limiter's permits.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/logging.hpp"
#include "http/ollama_fixture.hpp"
#include "routes/ollama.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace ollama_e2e;
namespace tools = test_support::tools;

std::string selection(std::string_view ghost, std::string_view chat, std::string_view reason) {
  const std::string g = test_support::json_quote(ghost);
  const std::string c = test_support::json_quote(chat);
  return R"({"embed_model":"nomic-embed-text","fim_model":)" + g + ",\"ghost_model\":" + g + ",\"chat_model\":" + c +
         ",\"agent_model\":" + c + ",\"reason\":" + test_support::json_quote(reason) + "}";
}

const std::string kSplit16 =
    "VRAM 16384MB \u2192 embed nomic-embed-text (274MB) + chat qwen2.5-coder:14b (9000MB) + ghost qwen2.5-coder:3b "
    "(2000MB); resident ~12502MB at 4096 ctx, 400MB OS, 1024MB kept free; chat ceiling 9000MB; split roles (Ghost held "
    "small for latency)";

class ModelStatusRoutes : public OllamaRoutesTest {
 protected:
  // A GPU of this much memory, seen by the next hardware detection.
  void gpu(std::uint64_t vram_mb) {
    tools.output(tools::kNvidiaGpu, "NVIDIA GeForce RTX Test, " + std::to_string(vram_mb) + "\n");
    forget_hardware();
  }
};

TEST_F(ModelStatusRoutes, DefaultsForEachMachine) {
  struct Case {
    const char* machine;
    std::optional<std::uint64_t> vram;
    std::string reply;
  } cases[] = {
      {"4 GB GPU", 4096,
       selection("qwen2.5-coder:1.5b", "qwen2.5-coder:1.5b",
                 "VRAM 4096MB \u2192 embed nomic-embed-text (274MB) + main qwen2.5-coder:1.5b (1000MB); resident ~1438MB "
                 "at 4096 ctx, 400MB OS, 256MB kept free; ceiling 1500MB; shared role, tight 4GB \u22481.5b band; "
                 "chat=plan=agent=ghost")},
      {"8 GB GPU", 8192,
       selection("qwen2.5-coder:1.5b", "qwen2.5-coder:7b",
                 "VRAM 8192MB \u2192 embed nomic-embed-text (274MB) + chat qwen2.5-coder:7b (4500MB) + ghost "
                 "qwen2.5-coder:1.5b (1000MB); resident ~6450MB at 4096 ctx, 400MB OS, 512MB kept free; chat ceiling "
                 "9000MB; split roles (Ghost held small for latency)")},
      {"16 GB GPU", 16384, selection("qwen2.5-coder:3b", "qwen2.5-coder:14b", kSplit16)},
      // No GPU tool answers: half of the 16384 MB of RAM.
      {"no GPU", std::nullopt,
       selection("qwen2.5-coder:3b", "qwen2.5-coder:3b",
                 "VRAM 8192MB \u2192 embed nomic-embed-text (274MB) + main qwen2.5-coder:3b (2000MB); resident ~2538MB "
                 "at 4096 ctx, 400MB OS, 512MB kept free; ceiling 2200MB; shared role, interactive \u22483b band; "
                 "chat=plan=agent=ghost")},
  };
  for (const auto& c : cases) {
    if (c.vram) {
      gpu(*c.vram);
    } else {
      tools.reply(tools::kNvidiaGpu, test_support::exited(1, ""));
      forget_hardware();
    }
    logging::Capture capture;
    const HttpResponse r = get("/recommend-defaults");
    EXPECT_EQ(r.status, 200) << c.machine;
    EXPECT_EQ(r.body, c.reply) << c.machine;
    EXPECT_EQ(capture.count("[recommend-defaults] remote=false VRAM ", logging::Level::Info), 1u) << c.machine;
  }

  // A remote engine counts as 16384 MB of VRAM whatever it reports, and the local tools are not asked.
  const std::size_t local_calls = tools.calls("nvidia-smi");
  use_endpoint(remote_url(engine));
  engine.on("/api/ps", Reply::json(200, R"({"models":[{"size_vram":1073741824}]})"));
  logging::Capture capture;
  const HttpResponse r = get("/recommend-defaults");
  EXPECT_EQ(r.body, selection("qwen2.5-coder:3b", "qwen2.5-coder:14b", kSplit16));
  EXPECT_EQ(capture.count("[recommend-defaults] remote=true " + kSplit16, logging::Level::Info), 1u);
  EXPECT_EQ(tools.calls("nvidia-smi"), local_calls);
}

TEST_F(ModelStatusRoutes, RecommendedModelOfALocalAndARemoteEngine) {
  // Local: the profile's own pick, without the installed models.
  const hardware::HardwareInfo profile =
      test_support::run_async(hardware::detect_local_hardware(*backend.services().engine.hardware_cache, backend.endpoints()));
  ASSERT_FALSE(profile.recommended_model.empty());
  HttpResponse r = get("/recommend-model");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"recommended_model\":" + test_support::json_quote(profile.recommended_model) +
                        ",\"reason\":" + test_support::json_quote(profile.recommended_model_reason) +
                        ",\"is_remote\":false,\"models\":[]}");

  // Remote: the best of its chat models, listed with it.
  engine.set_models({standin_model("llama3.2:3b", 2019393189), standin_model("nomic-embed-text:latest", 274'000'000, {"embedding"})});
  use_endpoint(remote_url(engine));
  r = get("/recommend-model");
  EXPECT_EQ(r.status, 200);
  const std::string listed = wire_types::to_compact(
      test_support::run_async(ollama::capabilities::list_installed_models(backend.endpoints())).value()).value();
  EXPECT_EQ(r.body, R"({"recommended_model":"llama3.2:3b","reason":"Selected llama3.2:3b from 1 available model(s) on )"
                    R"(remote Ollama. 1.2B | Size: 1.9 GB","is_remote":true,"models":)" + listed + "}");

  // A remote engine that cannot be listed.
  use_endpoint("http://[::ffff:127.0.0.1]:" + std::to_string(test_support::closed_port()));
  r = get("/recommend-model");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with(R"({"code":"recommend_model_failed","error":"Failed to list models: )")) << r.body;
}

TEST_F(ModelStatusRoutes, DiskSpaceSumsEachModelTruncatedToMiB) {
  test_support::TempDir models_home;
  env.set("OLLAMA_MODELS", models_home.path().string());
  forget_hardware();
  engine.set_models({standin_model("tiny:1", 1'048'575), standin_model("half:a", 1'572'864),
                     standin_model("half:b", 1'572'864), standin_model("coder:7b", 986'061'892),
                     standin_model("nomic-embed-text:latest", 274'000'000, {"embedding"})});
  const auto space = std::filesystem::space(models_home.path());
  HttpResponse r = get("/disk-space");
  ASSERT_EQ(r.status, 200);
  const auto reply = wire_types::decode_document<routes::ollama::DiskSpaceResponse>(r.body);
  ASSERT_TRUE(reply) << r.body;
  EXPECT_EQ(reply->disk_total_mb, space.capacity >> 20);
  // Free space moves with whatever else the machine writes; it is the caller's share, never above the total.
  EXPECT_NEAR(static_cast<double>(reply->disk_free_mb), static_cast<double>(space.available >> 20), 1024.0);
  const std::string tail =
      R"(,"inference_remote":false,"model_count":4,"model_storage_mb":942,"models":[{"name":"tiny:1","size_mb":0},)"
      R"({"name":"half:a","size_mb":1},{"name":"half:b","size_mb":1},{"name":"coder:7b","size_mb":940}]})";
  EXPECT_TRUE(r.body.starts_with("{\"disk_free_mb\":" + std::to_string(reply->disk_free_mb) +
                                 ",\"disk_total_mb\":" + std::to_string(reply->disk_total_mb) + tail))
      << r.body;

  // A folder that does not exist cannot be measured: both figures 0.
  env.set("OLLAMA_MODELS", (models_home.path() / "missing").string());
  forget_hardware();
  engine.set_models({});
  EXPECT_EQ(get("/disk-space").body,
            R"({"disk_free_mb":0,"disk_total_mb":0,"inference_remote":false,"model_count":0,"model_storage_mb":0,"models":[]})");

  // A remote engine: no disk figures, its chat models.
  engine.set_models({standin_model("half:a", 1'572'864)});
  use_endpoint(remote_url(engine));
  EXPECT_EQ(get("/disk-space").body,
            R"({"disk_free_mb":0,"disk_total_mb":0,"inference_remote":true,"model_count":1,"model_storage_mb":1,)"
            R"("models":[{"name":"half:a","size_mb":1}]})");

  // An engine that does not answer: 502 although the disk is known.
  use_endpoint("http://127.0.0.1:" + std::to_string(test_support::closed_port()));
  env.set("OLLAMA_MODELS", models_home.path().string());
  r = get("/disk-space");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(r.body.starts_with(R"({"code":"disk_space_failed","error":"Failed to list models: )")) << r.body;
}

TEST_F(ModelStatusRoutes, ConcurrencyStatusCountsTheLimitersPermits) {
  EXPECT_EQ(get("/concurrency-status").body, R"({"available":2,"in_use":0,"max_concurrent":2})");
  {
    auto slot = hold_generation();
    EXPECT_EQ(get("/concurrency-status").body, R"({"available":1,"in_use":1,"max_concurrent":2})");
  }
  EXPECT_TRUE(test_support::eventually(
      [&] { return get("/concurrency-status").body == R"({"available":2,"in_use":0,"max_concurrent":2})"; }));
}

TEST(ConcurrencyStatusOf, WithoutALimiter) {
  EXPECT_EQ(wire_types::to_compact(routes::ollama::concurrency_status_of(std::nullopt)).value(),
            R"({"available":0,"error":"concurrency limiter not initialized","in_use":0,"max_concurrent":0})");
}

}  // namespace
