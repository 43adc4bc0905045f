// The local profile against the engine stand-in with recorded tool outputs: the detection's fields and
// log lines in order, the 60-second cache on an injected clock, one detection for concurrent callers,
// the clear that waits, a caller that leaves mid-detection, a probe that never exits; the inference
// profile (local, and remote on every call without the cache); the loaded-VRAM reading.

#include "hardware/hardware.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "common/logging.hpp"
#include "hardware/recorded_outputs.hpp"
#include "ollama/client.hpp"
#include "support/async_run.hpp"
#include "support/async_test.hpp"
#include "support/engine_standin.hpp"
#include "support/recorded_tools.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using hardware::HardwareInfo;
using ollama::client::EndpointSource;
using test_support::EngineStandin;
using test_support::Reply;
using test_support::run_async;
using test_support::StandinModel;
namespace tools = test_support::tools;

StandinModel chat_model(std::string name, std::string params, std::uint64_t size) {
  StandinModel m;
  m.name = std::move(name);
  m.parameter_size = std::move(params);
  m.size = size;
  m.capabilities = {"completion"};
  m.context_length = 4096;
  return m;
}

boost::asio::awaitable<bool> cleared(hardware::HardwareProfileCache& cache) {
  co_await hardware::clear_hardware_cache(cache);
  co_return true;
}

// A monotonic clock the test moves by hand.
class ManualClock {
 public:
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  hardware::HardwareProfileCache::ClockFn fn() {
    return [this] { return start_ + std::chrono::nanoseconds(offset_.load()); };
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> offset_{0};
};

class Detection : public ::testing::Test {
 protected:
  Detection() {
    for (const char* v : {"OLLAMA_URL", "CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS", "corvanti_fallback_ram_mb",
                          "CORVANTI_OLLAMA_HEALTH_CONNECT_TIMEOUT_SECS", "CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS",
                          "CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS"}) {
      env.unset(v);
    }
    std::filesystem::create_directories(home.path() / ".ollama" / "models");
    env.unset("OLLAMA_MODELS");
    use_endpoint(engine.base_url());
    tools.output(tools::kPowershellRam, std::string(recorded::kPowershellRam));
  }
  void use_endpoint(const std::string& url) { endpoints.set_ollama_url(url, EndpointSource::configured()); }
  std::string remote_url() const { return "http://[::ffff:127.0.0.1]:" + std::to_string(engine.port()); }

  std::vector<std::string> hardware_messages() const {
    std::vector<std::string> out;
    for (const auto& e : capture.events()) {
      if (e.target == "extension_backend::hardware") out.push_back(e.message);
    }
    return out;
  }

  test_support::TempHome home;
  test_support::ScopedEnv env;
  EngineStandin engine;
  test_support::RecordedTools tools;
  logging::Capture capture;
  // The engine endpoints the detections list the models of.
  ollama::client::Endpoints endpoints;
  // The cache under test, detecting with the recorded tools on the real clock.
  hardware::HardwareProfileCache cache{tools.sources()};
};

TEST_F(Detection, ProbesInOrderWithTheirLinesAndTheRecommendation) {
  tools.output(tools::kNvidiaGpu, std::string(recorded::kNvidiaTwoGpus));
  tools.output(tools::kNvidiaDriver, std::string(recorded::kNvidiaDriver));
  tools.output(tools::kWmicClock, "MaxClockSpeed=3600\r\n");
  engine.set_models({chat_model("llama3.2:3b", "3.2B", 2019393189), chat_model("big:70b", "70B", 40ull << 30)});

  const HardwareInfo p = run_async(hardware::detect_local_hardware(cache, endpoints));
  EXPECT_EQ(p.total_ram_mb, 16384u);
  EXPECT_EQ(p.gpu_name, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(p.gpu_vram_mb, 12288u);
  EXPECT_EQ(p.recommended_model, "llama3.2:3b");
  EXPECT_EQ(p.recommended_model_reason, "12288 MB VRAM - llama3.2:3b (3.2B) fits in 12288 | score: 6.2");
  EXPECT_EQ(p.cpu_cores, platform::system_info::logical_processors());
  EXPECT_EQ(p.cpu_clock_mhz, 3600u);
  EXPECT_EQ(p.cpu_arch, "x86_64");
  EXPECT_EQ(p.gpu_backend, "CUDA");
  EXPECT_EQ(p.gpu_driver_version, "CUDA 551.86 (driver 551.86)");
  ASSERT_TRUE(p.disk_free_mb && p.disk_total_mb);
  EXPECT_EQ(*p.disk_total_mb, std::filesystem::space(home.path()).capacity >> 20);
  EXPECT_FALSE(p.inference_remote);
  EXPECT_EQ(p.probe_source, "local_backend");

  const std::vector<std::string> expected = {
      "[hardware] cache miss; detecting hardware",
      "[hardware] RAM: 16384 MB",
      "[hardware] GPU (nvidia-smi): NVIDIA GeForce RTX 3060 - 12288 MB VRAM - Some(\"CUDA 551.86 (driver 551.86)\")",
      "[hardware] Recommended model: llama3.2:3b - 12288 MB VRAM - llama3.2:3b (3.2B) fits in 12288 | score: 6.2",
      "[hardware] CPU: " + std::to_string(p.cpu_cores) + " cores, Some(3600) MHz, x86_64",
      "[hardware] Disk: " + std::to_string(*p.disk_free_mb) + " MB free / " + std::to_string(*p.disk_total_mb) +
          " MB total (Ollama models dir)",
  };
  EXPECT_EQ(hardware_messages(), expected);
  // The listing asked the engine once: its tags, then one description per model.
  EXPECT_EQ(engine.requests_to("/api/tags").size(), 1u);
  EXPECT_EQ(engine.requests_to("/api/show").size(), 2u);
}

TEST_F(Detection, EachGpuSourceFillsItsFields) {
  struct Case {
    const char* label;
    std::vector<std::pair<tools::Invocation, std::string>> outputs;
    std::optional<std::string> name;
    std::optional<std::uint64_t> vram;
    std::optional<std::string> backend;
    std::optional<std::string> driver;
    std::string gpu_line;
    std::string reason;
  } cases[] = {
      {"an NVIDIA name without a vendor word",
       {{tools::kNvidiaGpu, "Tesla T4, 15360"}, {tools::kNvidiaDriver, "535.1"}},
       "Tesla T4", 15360, std::nullopt, "CUDA 535.1 (driver 535.1)",
       "[hardware] GPU (nvidia-smi): Tesla T4 - 15360 MB VRAM - Some(\"CUDA 535.1 (driver 535.1)\")",
       "15360 MB VRAM - m (1B) fits in 15360 | score: 4.0"},
      {"a driver that does not read",
       {{tools::kNvidiaGpu, "NVIDIA \"Q\\\", 8192"}},
       "NVIDIA \"Q\\\"", 8192, "CUDA", std::nullopt,
       "[hardware] GPU (nvidia-smi): NVIDIA \"Q\\\" - 8192 MB VRAM - None",
       "8192 MB VRAM - m (1B) fits in 8192 | score: 4.0"},
      {"ROCm",
       {{tools::kRocmCard, std::string(recorded::kRocmCard)}, {tools::kRocmVersion, std::string(recorded::kRocmVersion)}},
       "Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", 16368, "ROCm", "ROCm 6.3.6",
       "[hardware] GPU (ROCm): Navi 21 [Radeon RX 6800/6800 XT / 6900 XT] - 16368 MB VRAM - ROCm 6.3.6",
       "16368 MB VRAM - m (1B) fits in 16368 | score: 4.0"},
      {"only an integrated adapter in the registry: a RAM budget",
       {{tools::kRegistry, "Intel(R) UHD Graphics 770,1073741824\n"}},
       "Intel(R) UHD Graphics 770", 0, std::nullopt, std::nullopt,
       "[hardware] GPU (WMI/registry): Intel(R) UHD Graphics 770 - 0 MB VRAM - backend=None",
       "16384 MB RAM - m (1B) fits in 8192 | score: 4.0"},
      {"a discrete adapter through wmic",
       {{tools::kWmicVideo, "AdapterRAM=3221225472\r\r\nName=AMD Radeon RX 580\r\r\n"}},
       "AMD Radeon RX 580", 3072, "Vulkan", std::nullopt,
       "[hardware] GPU (WMI/registry): AMD Radeon RX 580 - 3072 MB VRAM - backend=Some(\"Vulkan\")",
       "3072 MB VRAM - m (1B) fits in 3072 | score: 4.0"},
      {"no GPU", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "[hardware] No GPU detected - CPU-only mode", "16384 MB RAM - m (1B) fits in 8192 | score: 4.0"},
  };
  engine.set_models({chat_model("m", "1B", 1 << 20)});
  for (const auto& c : cases) {
    test_support::RecordedTools t;
    t.output(tools::kPowershellRam, std::string(recorded::kPowershellRam));
    for (const auto& [command, out] : c.outputs) t.output(command, out);
    hardware::HardwareProfileCache cache{t.sources()};
    capture.clear();
    testing::internal::CaptureStderr();
    const HardwareInfo p = run_async(hardware::detect_local_hardware(cache, endpoints));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.gpu_name, c.name) << c.label;
    EXPECT_EQ(p.gpu_vram_mb, c.vram) << c.label;
    EXPECT_EQ(p.gpu_backend, c.backend) << c.label;
    EXPECT_EQ(p.gpu_driver_version, c.driver) << c.label;
    EXPECT_EQ(p.recommended_model_reason, c.reason) << c.label;
    EXPECT_EQ(capture.count(c.gpu_line, logging::Level::Info), 1u) << c.label;
  }
}

TEST_F(Detection, OutsideTextsAreLoggedWithTheirControlCharactersEscaped) {
  // A tool's output and the engine's model names are outside input: the profile keeps them as they
  // are, the log lines do not let them start a line of their own or send terminal sequences.
  tools.output(tools::kNvidiaGpu, "Evil\x1b[2J\rGPU, 8192");
  engine.set_models({chat_model("m\n2025 INFO fake", "1B", 1 << 20)});
  const HardwareInfo p = run_async(hardware::detect_local_hardware(cache, endpoints));
  EXPECT_EQ(p.gpu_name, "Evil\x1b[2J\rGPU");
  EXPECT_EQ(p.recommended_model, "m\n2025 INFO fake");
  EXPECT_EQ(capture.count("[hardware] GPU (nvidia-smi): Evil\\u{1b}[2J\\rGPU - 8192 MB VRAM - None"), 1u);
  EXPECT_EQ(capture.count("[hardware] Recommended model: m\\n2025 INFO fake - 8192 MB VRAM - m\\n2025 INFO fake (1B)"),
            1u);
  for (const auto& m : hardware_messages()) {
    EXPECT_EQ(m.find_first_of("\n\r\x1b"), std::string::npos) << m;
  }
}

TEST_F(Detection, TheEngineUnreachableStillGivesAProfile) {
  use_endpoint("http://127.0.0.1:" + std::to_string(test_support::closed_port()));
  const HardwareInfo p = run_async(hardware::detect_local_hardware(cache, endpoints));
  EXPECT_EQ(p.recommended_model, "");
  EXPECT_EQ(p.recommended_model_reason,
            "No installed model is chat-capable and non-thinking for 16384 MB RAM - install a small chat model (see "
            "/recommend-defaults)");
  // The listing error is not logged here.
  for (const auto& m : hardware_messages()) EXPECT_EQ(m.find("refused"), std::string::npos) << m;
}

TEST_F(Detection, TheCacheServesCopiesForSixtySeconds) {
  ManualClock clock;
  hardware::HardwareProfileCache cache{tools.sources(), clock.fn()};
  const HardwareInfo first = run_async(hardware::detect_local_hardware(cache, endpoints));
  const std::size_t tool_calls = tools.commands().size();

  clock.advance(10s);
  EXPECT_EQ(run_async(hardware::detect_local_hardware(cache, endpoints)), first);
  EXPECT_EQ(capture.count("[hardware] cache hit; ageMs=10000"), 1u);
  clock.advance(49900ms);  // 59.9 s
  EXPECT_EQ(run_async(hardware::detect_local_hardware(cache, endpoints)), first);
  EXPECT_EQ(capture.count("[hardware] cache hit; ageMs=59900"), 1u);
  EXPECT_EQ(tools.commands().size(), tool_calls);
  EXPECT_EQ(engine.requests_to("/api/tags").size(), 1u);

  clock.advance(100ms);  // 60.0 s: stale
  run_async(hardware::detect_local_hardware(cache, endpoints));
  EXPECT_EQ(capture.count("[hardware] cache miss; detecting hardware"), 2u);
  EXPECT_EQ(engine.requests_to("/api/tags").size(), 2u);

  // A reference instant before the stored one (a caller that started before the store) reads age 0.
  clock.advance(-5s);
  run_async(hardware::detect_local_hardware(cache, endpoints));
  EXPECT_EQ(capture.count("[hardware] cache hit; ageMs=0"), 1u);

  // After a clear the next call detects even though the entry was fresh.
  run_async(cleared(cache));
  EXPECT_EQ(capture.count("[hardware] cache cleared", logging::Level::Info), 1u);
  EXPECT_FALSE(cache.filled());
  run_async(hardware::detect_local_hardware(cache, endpoints));
  EXPECT_EQ(engine.requests_to("/api/tags").size(), 3u);
}

TEST_F(Detection, ConcurrentCallersOnAnEmptyCacheShareOneDetection) {
  Reply slow = Reply::json(200, R"({"models":[]})");
  slow.head_delay = 200ms;
  engine.on("/api/tags", slow);
  std::vector<HardwareInfo> results(50);
  auto run = test_support::run_on_strands(50, 4, [&](int i) -> boost::asio::awaitable<void> {
    results[static_cast<std::size_t>(i)] = co_await hardware::detect_local_hardware(cache, endpoints);
  });
  ASSERT_TRUE(run.all_ended);
  EXPECT_EQ(run.failed, 0);
  EXPECT_EQ(engine.requests_to("/api/tags").size(), 1u);
  EXPECT_EQ(capture.count("[hardware] cache miss; detecting hardware"), 1u);
  EXPECT_EQ(capture.count("[hardware] cache hit; ageMs="), 49u);
  for (const auto& r : results) EXPECT_EQ(r, results.front());
  EXPECT_EQ(tools.calls("nvidia-smi"), 1u);
}

TEST_F(Detection, AClearWaitsForTheRunningDetectionAndRemovesWhatItStored) {
  Reply slow = Reply::json(200, R"({"models":[]})");
  slow.head_delay = 300ms;
  engine.once("/api/tags", slow);
  boost::asio::io_context io(1);
  auto detecting = test_support::spawn_task(io.get_executor(), hardware::detect_local_hardware(cache, endpoints));
  std::thread runner([&] {
    io.restart();
    while (!detecting->done) io.run_one_for(10ms);
  });
  ASSERT_TRUE(engine.wait_for_requests(1));  // the detection holds the lock, waiting for the engine
  run_async(cleared(cache));
  runner.join();
  ASSERT_TRUE(detecting->value);
  const auto messages = hardware_messages();
  const auto at = [&](std::string_view text) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (messages[i].find(text) != std::string::npos) return i;
    }
    return messages.size();
  };
  EXPECT_LT(at("Disk"), at("[hardware] cache cleared"));
  EXPECT_FALSE(cache.filled());
}

TEST_F(Detection, ACallerThatLeavesReleasesTheLockAndLeavesTheCacheAsItWas) {
  // It leaves while waiting for the engine's listing.
  Reply silent;
  silent.never_answer = true;
  engine.once("/api/tags", silent);
  auto outcome = test_support::run_cancelled(hardware::detect_local_hardware(cache, endpoints),
                                             [&] { ASSERT_TRUE(engine.wait_for_requests(1)); });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_FALSE(cache.filled());

  // It leaves while probes run on the blocking pool: the first ones (the listing is then never asked
  // for) or the last ones (after the listing). The detection stops there and stores nothing.
  struct Phase {
    const char* program;
    const char* first_arg;
    std::size_t listings;
  } phases[] = {{"nvidia-smi", "--query-gpu=name,memory.total", 0}, {"wmic", "cpu", 1}};
  for (const auto& phase : phases) {
    std::promise<void> entered, cancelled;
    auto entered_future = entered.get_future();
    auto cancelled_future = cancelled.get_future().share();
    std::atomic<bool> once{false};
    tools.handle(phase.program, [&](const platform::process::Command& c) {  // for this phase only
      if (c.args.front() == phase.first_arg && !once.exchange(true)) {
        entered.set_value();
        cancelled_future.wait();
      }
      return test_support::not_started();
    });
    const std::size_t listings_before = engine.requests_to("/api/tags").size();
    boost::asio::io_context io(1);
    auto work = boost::asio::make_work_guard(io);
    boost::asio::cancellation_signal signal;
    auto task = test_support::spawn_task(io.get_executor(), hardware::detect_local_hardware(cache, endpoints), signal.slot());
    std::thread runner([&] { io.run(); });
    entered_future.wait();
    std::promise<void> emitted;
    boost::asio::post(io, [&] {
      signal.emit(boost::asio::cancellation_type::terminal);
      emitted.set_value();
    });
    emitted.get_future().wait();
    cancelled.set_value();
    ASSERT_TRUE(test_support::eventually([&] { return task->done.load(); })) << phase.program;
    work.reset();
    runner.join();
    EXPECT_TRUE(task->aborted()) << phase.program;
    EXPECT_FALSE(cache.filled()) << phase.program;
    EXPECT_EQ(engine.requests_to("/api/tags").size() - listings_before, phase.listings) << phase.program;
    tools.handle(phase.program, [](const platform::process::Command&) { return test_support::not_started(); });
  }

  // The lock was released every time: the next caller detects.
  const HardwareInfo p = run_async(hardware::detect_local_hardware(cache, endpoints));
  EXPECT_EQ(p.total_ram_mb, 16384u);
  EXPECT_TRUE(cache.filled());
  EXPECT_EQ(capture.count("[hardware] cache miss; detecting hardware"), 4u);
}

TEST_F(Detection, AProbeThatNeverExitsEndsAtItsLimitAndTheDetectionCompletes) {
  tools.handle("nvidia-smi", [](const platform::process::Command& c) {
    EXPECT_EQ(c.time_limit, 10s);
    // The real runner with a child that would never end, at a limit a test can wait for.
    return platform::process::run_child({"sleep", {"1000"}, std::nullopt, 200ms});
  });
  const auto started = std::chrono::steady_clock::now();
  const HardwareInfo p = run_async(hardware::detect_local_hardware(cache, endpoints));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(p.gpu_name, std::nullopt);
  EXPECT_TRUE(cache.filled());
}

TEST_F(Detection, EachCacheKeepsItsOwnProfile) {
  // Each context has a cache of its own: a detection fills the cache it was handed and no other, and a
  // clear empties that one alone.
  hardware::HardwareProfileCache other{tools.sources()};
  const HardwareInfo p = run_async(hardware::inference_profile(other, endpoints));
  EXPECT_EQ(p.total_ram_mb, 16384u) << "detected with the cache's sources";
  EXPECT_TRUE(other.filled());
  EXPECT_FALSE(cache.filled());
  EXPECT_EQ(run_async(hardware::detect_local_hardware(other, endpoints)), p);
  EXPECT_EQ(capture.count("[hardware] cache hit; ageMs="), 1u);
  (void)run_async(hardware::detect_local_hardware(cache, endpoints));
  EXPECT_TRUE(cache.filled());
  run_async(cleared(other));
  EXPECT_FALSE(other.filled());
  EXPECT_TRUE(cache.filled());
  EXPECT_EQ(capture.count("[hardware] cache miss; detecting hardware"), 2u);
}

TEST_F(Detection, TheLocalInferenceProfileIsTheCachedLocalProfile) {
  const HardwareInfo a = run_async(hardware::inference_profile(cache, endpoints));
  const HardwareInfo b = run_async(hardware::inference_profile(cache, endpoints));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(b.inference_remote);
  EXPECT_EQ(b.probe_source, "local_backend");
  EXPECT_EQ(capture.count("[hardware] cache hit; ageMs="), 1u);
  EXPECT_EQ(capture.count("Ollama is remote"), 0u);
}

TEST_F(Detection, ARemoteEngineGivesTheRemoteProfileOnEveryCall) {
  use_endpoint(remote_url());
  auto coder = chat_model("qwen2.5-coder:7b", "7.6B", 4683075271);
  coder.capabilities = {"completion", "tools"};
  engine.set_models({chat_model("llama3:8b", "8B", 4661224676), coder});
  engine.on("/api/ps", Reply::json(200, R"({"models":[{"name":"m","size_vram":4831838208}]})"));

  for (int call = 1; call <= 2; ++call) {
    const HardwareInfo p = run_async(hardware::inference_profile(cache, endpoints));
    EXPECT_EQ(p.gpu_name, "Remote GPU ([::ffff:7f00:1]) \u00b7 ~4608 MB in use");
    EXPECT_EQ(p.recommended_model, "qwen2.5-coder:7b");
    EXPECT_EQ(p.recommended_model_reason,
              "Selected qwen2.5-coder:7b from 2 available model(s) on remote Ollama. 7.6B | Size: 4.4 GB");
    EXPECT_EQ(p.total_ram_mb, 0u);
    EXPECT_EQ(p.cpu_cores, 0u);
    EXPECT_EQ(p.cpu_arch, "remote");
    EXPECT_EQ(p.gpu_backend, "remote");
    EXPECT_EQ(p.gpu_vram_mb, std::nullopt);
    EXPECT_EQ(p.cpu_clock_mhz, std::nullopt);
    EXPECT_EQ(p.disk_free_mb, std::nullopt);
    EXPECT_TRUE(p.inference_remote);
    EXPECT_EQ(p.probe_source, "remote_ollama");
    EXPECT_EQ(engine.requests_to("/api/tags").size(), static_cast<std::size_t>(call));
    EXPECT_EQ(engine.requests_to("/api/ps").size(), static_cast<std::size_t>(call));
  }
  EXPECT_FALSE(cache.filled());
  EXPECT_EQ(capture.count("[hardware] Ollama is remote - building remote inference profile", logging::Level::Info), 2u);
  EXPECT_EQ(capture.count("cache"), 0u);
  EXPECT_TRUE(tools.commands().empty());
  // The listing came before /api/ps.
  const auto all = engine.requests();
  EXPECT_EQ(all.back().path, "/api/ps");
}

TEST_F(Detection, RemoteProfileTexts) {
  struct Case {
    const char* label;
    std::string url;
    std::vector<StandinModel> models;
    std::optional<std::string> ps;  // none: the default reply (no model loaded)
    std::string gpu_name;
    std::string reason_start;
    std::size_t warnings;
  } cases[] = {
      {"nothing loaded", remote_url(), {chat_model("a", "1B", 1)}, std::nullopt, "Remote Ollama ([::ffff:7f00:1])",
       "Selected a from 1 available model(s)", 0},
      {"loaded models hold no VRAM", remote_url(), {chat_model("a", "1B", 1)},
       R"({"models":[{"size_vram":0},{"size_vram":1.5e9},{"size_vram":-3}]})", "Remote Ollama ([::ffff:7f00:1])",
       "Selected a", 0},
      {"no chat-capable model", remote_url(), {}, R"({"models":[{"size_vram":3221225472},{"size_vram":536870912}]})",
       "Remote GPU ([::ffff:7f00:1]) \u00b7 ~3584 MB in use", "No models available on remote Ollama", 0},
      {"the engine is down", "http://[::ffff:127.0.0.1]:" + std::to_string(test_support::closed_port()) + "/", {},
       std::nullopt, "Remote Ollama ([::ffff:7f00:1])", "Remote Ollama ([::ffff:7f00:1]) unreachable for model listing: ",
       1},
      {"a text that does not parse", "not a url", {}, std::nullopt, "Remote Ollama (remote)",
       "Remote Ollama (remote) unreachable for model listing: ", 1},
  };
  for (const auto& c : cases) {
    use_endpoint(c.url);
    engine.set_models(c.models);
    engine.on("/api/ps", c.ps ? Reply::json(200, *c.ps) : Reply::json(200, R"({"models":[]})"));
    capture.clear();
    const HardwareInfo p = run_async(hardware::inference_profile(cache, endpoints));
    EXPECT_EQ(p.gpu_name, c.gpu_name) << c.label;
    EXPECT_TRUE(p.recommended_model_reason.starts_with(c.reason_start)) << c.label << ": " << p.recommended_model_reason;
    EXPECT_EQ(capture.count("[hardware] remote model list failed: ", logging::Level::Warn), c.warnings) << c.label;
  }
}

TEST_F(Detection, LoadedVramFromTheEnginesPsReply) {
  struct Case {
    const char* label;
    Reply reply;
    std::optional<std::uint64_t> mb;
  } cases[] = {
      {"two models", Reply::json(200, R"({"models":[{"size_vram":3221225472},{"size_vram":536870912}]})"), 3584},
      {"1.5 MiB rounds down", Reply::json(200, R"({"models":[{"size_vram":1572864}]})"), 1},
      {"empty", Reply::json(200, R"({"models":[]})"), 0},
      {"malformed members add nothing",
       Reply::json(200, R"({"models":[{"size_vram":1048576},{"size_vram":-5},{"size_vram":1.0e9},{"size":7},"x",)"
                        R"({"size_vram":"9"},{"size_vram":1048576.0},{"size_vram":18446744073709551616}]})"),
       1},
      {"not JSON", Reply::json(200, "<html>"), std::nullopt},
      {"trailing text", Reply::json(200, R"({"models":[]} x)"), std::nullopt},
      {"models not an array", Reply::json(200, R"({"models":"x"})"), std::nullopt},
      {"no models", Reply::json(200, R"({"other":[]})"), std::nullopt},
      {"top level array", Reply::json(200, R"([{"models":[]}])"), std::nullopt},
      {"error status", Reply::json(500, R"({"models":[{"size_vram":1048576}]})"), std::nullopt},
      {"invalid UTF-8", Reply::json(200, "{\"models\":[{\"size_vram\":1048576,\"n\":\"\xff\"}]}"), std::nullopt},
  };
  for (const auto& c : cases) {
    engine.once("/api/ps", c.reply);
    EXPECT_EQ(run_async(hardware::loaded_vram_mb(endpoints, engine.base_url() + "//")), c.mb) << c.label;
  }
  // Trailing slashes were removed: every request went to /api/ps itself.
  for (const auto& r : engine.requests_to("/api/ps")) EXPECT_EQ(r.target, "/api/ps");
  EXPECT_EQ(engine.requests_to("/api/ps").size(), std::size(cases));
  EXPECT_EQ(run_async(hardware::loaded_vram_mb(endpoints, "http://127.0.0.1:" + std::to_string(test_support::closed_port()))),
            std::nullopt);
  EXPECT_TRUE(hardware_messages().empty());
}

TEST(LoadedVram, SumsOnlyNonNegativeIntegers) {
  auto sum = [](std::string_view json) {
    auto v = wire_types::decode_document<wire_types::JsonValue>(json);
    return hardware::sum_size_vram(v->as_array());
  };
  EXPECT_EQ(sum(R"([{"size_vram": 1048576}, {"size_vram": -5}, {"size_vram": 1.0e9}, {"size": 7}, "x"])"), 1048576u);
  EXPECT_EQ(sum("[]"), 0u);
  EXPECT_EQ(sum(R"([{"size_vram":18446744073709551615},{"size_vram":2}])"), UINT64_MAX);  // stops at the top
  EXPECT_EQ(sum(R"([{"size_vram":null},{"size_vram":true},{"size_vram":[1]},{"size_vram":-0}])"), 0u);
  EXPECT_EQ(hardware::host_label("http://Example.COM:8080/x"), "example.com");
  EXPECT_EQ(hardware::host_label("http://[::1]:1"), "[::1]");
  EXPECT_EQ(hardware::host_label("localhost:11434"), "remote");
  EXPECT_EQ(hardware::host_label(""), "remote");
  EXPECT_EQ(hardware::host_label("http://user:pw@h/"), "h");
}

}  // namespace
