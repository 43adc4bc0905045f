// The dogfood recorder: its mode, the start-up load (counted, never written; unreadable files left
// alone), the no-op hooks, the policy state, the dirty flag across exports and failed writes, reset,
// and writers racing each other.

#include "policy/policy_dogfood.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "policy/policy_4gb.hpp"
#include "files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace policy_dogfood;
namespace fs = std::filesystem;

using policy_test::read_file;
using policy_test::write_file;

TEST(DogfoodMode, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    DogfoodMode mode;
    std::optional<std::string> warned;
  } cases[] = {
      {std::nullopt, DogfoodMode::Off, std::nullopt},
      {"", DogfoodMode::Off, std::nullopt},
      {" \xe3\x80\x80\t", DogfoodMode::Off, std::nullopt},
      {" RECORD ", DogfoodMode::Record, std::nullopt},
      {"\xc2\xa0record\xe2\x80\x83", DogfoodMode::Record, std::nullopt},
      {"Off", DogfoodMode::Off, std::nullopt},
      {"on", DogfoodMode::Off, "on"},
      {"TRUE", DogfoodMode::Off, "true"},
      {"record\xff", DogfoodMode::Off, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    test_support::ScopedEnv env;
    if (c.value) {
      env.set(std::string(policy_dogfood::kModeVariable), *c.value);
    } else {
      env.unset(std::string(policy_dogfood::kModeVariable));
    }
    logging::Capture capture;
    EXPECT_EQ(dogfood_mode_from_env(), c.mode);
    const auto events = capture.events();
    if (!c.warned) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, logging::Level::Warn);
    EXPECT_EQ(events[0].target, "policy_dogfood");
    EXPECT_EQ(events[0].message, "[policy_dogfood] invalid CORVANTI_4GB_DOGFOOD; assuming off value=\"" + *c.warned + "\"");
  }
}

class Recorder : public ::testing::Test {
 protected:
  Recorder() { env.set(std::string(kDirVariable), dir().string()); }
  fs::path dir() const { return root.path() / "dogfood"; }
  fs::path file() const { return dir() / "4gb-policy-current.json"; }
  void store(const DogfoodSnapshot& s) {
    fs::create_directories(dir());
    write_file(file(), *snapshot_text(s));
  }
  DogfoodSnapshot stored() const { return *parse_snapshot(read_file(file())); }

  test_support::TempDir root;
  test_support::ScopedEnv env;
  policy_4gb::PolicyState policy{policy_4gb::PolicyMode::Shadow};
  logging::Capture capture;
};

TEST_F(Recorder, OffModeLoadsNothing) {
  DogfoodSnapshot s = DogfoodSnapshot::fresh();
  s.startups = 41;
  store(s);
  DogfoodRecorder recorder(DogfoodMode::Off, policy);
  EXPECT_EQ(recorder.init_from_env(), DogfoodMode::Off);
  EXPECT_EQ(capture.count("[startup] CORVANTI_4GB_DOGFOOD=off mode=\"off\"", logging::Level::Info), 1u);
  EXPECT_EQ(recorder.snapshot().startups, 0u);
  EXPECT_FALSE(recorder.snapshot().inactive_reason);
  EXPECT_FALSE(recorder.dirty());
  EXPECT_TRUE(recorder.persist_if_dirty().ok());
  EXPECT_EQ(stored().startups, 41u);
  recorder.record_policy_state();
  EXPECT_FALSE(recorder.snapshot().inactive_reason);
}

TEST_F(Recorder, RecordModeWithoutAStoredTallyStartsAtOne) {
  DogfoodRecorder recorder(DogfoodMode::Record, policy);
  EXPECT_EQ(recorder.init_from_env(), DogfoodMode::Record);
  EXPECT_EQ(capture.count("[startup] CORVANTI_4GB_DOGFOOD=record mode=\"record\"", logging::Level::Info), 1u);
  const DogfoodSnapshot s = recorder.snapshot();
  EXPECT_EQ(s.startups, 1u);
  EXPECT_EQ(s.inactive_reason, "policy_not_applied");
  EXPECT_EQ(s.started_at.substr(0, 16), s.updated_at.substr(0, 16));
  EXPECT_TRUE(recorder.dirty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(capture.count("store unreadable"), 0u);
}

TEST_F(Recorder, AStoredTallyIsLoadedAndCountedButNotWritten) {
  DogfoodSnapshot s = DogfoodSnapshot::fresh();
  s.started_at = "2024-01-01T00:00:00+00:00";
  s.updated_at = "2024-01-02T00:00:00+00:00";
  s.startups = 41;
  s.fim_count = 900;
  s.fim_latency = {3, 900.0, 100.0, 500.0, {1, 1, 1, 0, 0, 0, 0}};
  s.hardware_summary = "gpu";
  s.inactive_reason = "policy_not_applied:blocked:ollama_unhealthy";
  store(s);
  const std::string bytes = read_file(file());
  struct stat before {};
  ::stat(file().c_str(), &before);

  DogfoodRecorder recorder(DogfoodMode::Record, policy);
  recorder.init_from_env();
  DogfoodSnapshot now = recorder.snapshot();
  EXPECT_EQ(now.startups, 42u);
  EXPECT_NE(now.updated_at, s.updated_at);
  // Everything else stays as loaded, the existing reason included.
  now.startups = s.startups;
  now.updated_at = s.updated_at;
  EXPECT_EQ(now, s);
  EXPECT_EQ(read_file(file()), bytes);

  // 1000 calls of each hook change nothing, in either mode.
  const DogfoodSnapshot counted = recorder.snapshot();
  for (int i = 0; i < 1000; ++i) {
    record_latency(DogfoodActivity::Fim, 12.5 * i);
    record_latency(DogfoodActivity::Chat, 1e9);
    record_timeout(DogfoodActivity::Ru);
    record_timeout(DogfoodActivity::Fim);
  }
  EXPECT_EQ(recorder.snapshot(), counted);

  // The first export writes the tally; a later one does not.
  ASSERT_TRUE(recorder.persist_if_dirty().ok());
  EXPECT_EQ(stored(), counted);
  fs::remove(file());
  ASSERT_TRUE(recorder.persist_if_dirty().ok());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Recorder, UnreadableStoresAreLeftAloneAndAFreshTallyStarts) {
  std::string oversize = *snapshot_text(DogfoodSnapshot::fresh());
  oversize.resize(kSnapshotFileLimit + 1, ' ');
  std::string schema2 = *snapshot_text(DogfoodSnapshot::fresh());
  schema2.replace(schema2.find("\"schema_version\": 1"), 19, "\"schema_version\": 2");
  const struct {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"oversize", oversize, "file_too_large"},
      {"schema 2", schema2, "unsupported_schema:2"},
      {"not JSON", "{not json", "parse:key must be a string at line 1 column 2"},
      {"truncated", schema2.substr(0, 100), "parse:EOF while parsing a string at line 4 column 20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir());
    write_file(file(), c.text);
    capture.clear();
    DogfoodRecorder recorder(DogfoodMode::Record, policy);
    recorder.init_from_env();
    EXPECT_EQ(capture.count("[policy_dogfood] store unreadable; starting fresh aggregate error=\"" + c.error + "\"",
                            logging::Level::Warn),
              1u)
        << (capture.events().empty() ? "" : capture.events().back().message);
    EXPECT_EQ(recorder.snapshot().startups, 1u);
    EXPECT_EQ(recorder.snapshot().inactive_reason, "policy_not_applied");
    EXPECT_EQ(read_file(file()), c.text);
  }
}

TEST_F(Recorder, ThePolicyStateIsRecordedWithoutMarkingTheTallyDirty) {
  DogfoodRecorder recorder(DogfoodMode::Record, policy);
  policy_4gb::PolicyRecord record = policy_4gb::shadow_record("all_criteria_met");
  record.policy_version = "2e.9";
  policy.set_current_policy(record);
  recorder.record_policy_state();
  EXPECT_EQ(recorder.snapshot().inactive_reason, "policy_not_applied:all_criteria_met");
  EXPECT_EQ(recorder.snapshot().policy_version, "2e.9");
  EXPECT_FALSE(recorder.dirty());
  // An existing reason survives a refresh, and the full status brings the state in too.
  recorder.refresh_policy_state();
  EXPECT_EQ(recorder.snapshot().inactive_reason, "policy_not_applied:all_criteria_met");
  EXPECT_EQ(recorder.current_status().find("inactive_reason")->as_string(), "policy_not_applied:all_criteria_met");
}

TEST_F(Recorder, ResetKeepsFourFieldsAndAlwaysWrites) {
  DogfoodSnapshot s = DogfoodSnapshot::fresh();
  s.startups = 9;
  s.restores_ok = 4;
  s.hardware_summary = "hw";
  s.runtime_summary = "rt";
  s.artifact_digest_abbrev = {"a:0123"};
  s.policy_version = "2e.0";
  s.chat_latency = {1, 5.0, 5.0, 5.0, {1, 0, 0, 0, 0, 0, 0}};
  store(s);
  for (DogfoodMode mode : {DogfoodMode::Record, DogfoodMode::Off}) {
    SCOPED_TRACE(mode_name(mode));
    DogfoodRecorder recorder(mode, policy);
    recorder.init_from_env();
    ASSERT_TRUE(recorder.reset().ok());
    const DogfoodSnapshot written = stored();
    EXPECT_EQ(written.startups, 0u);
    EXPECT_EQ(written.restores_ok, 0u);
    EXPECT_EQ(written.chat_latency, LatencyAggregate{});
    EXPECT_FALSE(written.inactive_reason);
    EXPECT_FALSE(recorder.dirty());
    const DogfoodSnapshot memory = recorder.snapshot();
    if (mode == DogfoodMode::Record) {
      EXPECT_EQ(written.hardware_summary, "hw");
      EXPECT_EQ(written.runtime_summary, "rt");
      EXPECT_EQ(written.artifact_digest_abbrev, std::vector<std::string>{"a:0123"});
      EXPECT_EQ(written.policy_version, "2e.0");
      EXPECT_EQ(memory.inactive_reason, "policy_not_applied");
    } else {
      // Off mode never loaded the stored tally: its kept fields are those of the fresh one.
      EXPECT_EQ(written.hardware_summary, "");
      EXPECT_EQ(written.policy_version, "2e.1");
      EXPECT_FALSE(memory.inactive_reason);
    }
    store(s);
  }
}

TEST_F(Recorder, AFailedWriteLeavesTheTallyDirty) {
  DogfoodRecorder recorder(DogfoodMode::Record, policy);
  recorder.init_from_env();
  // The dogfood folder's place is taken by a file.
  write_file(dir(), "x");
  auto failed = recorder.persist_if_dirty();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("mkdir:", 0), 0u) << failed.error();
  EXPECT_TRUE(recorder.dirty());
  auto reset = recorder.reset();
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().rfind("mkdir:", 0), 0u);
  EXPECT_TRUE(recorder.dirty());
  EXPECT_EQ(recorder.snapshot().startups, 0u);  // the reset tally stays in memory
  fs::remove(dir());
  ASSERT_TRUE(recorder.persist_if_dirty().ok());
  EXPECT_EQ(stored().startups, 0u);
  EXPECT_FALSE(recorder.dirty());
}

TEST_F(Recorder, RacingResetsAndExportsAlwaysLeaveAReadableFile) {
  DogfoodRecorder recorder(DogfoodMode::Record, policy);
  recorder.init_from_env();
  ASSERT_TRUE(recorder.reset().ok());
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (!parse_snapshot(read_file(file())).ok()) ++unreadable;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if ((i + t) % 2) {
          EXPECT_TRUE(recorder.reset().ok());
        } else {
          recorder.refresh_policy_state();
          EXPECT_TRUE(recorder.persist_if_dirty().ok());
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_TRUE(parse_snapshot(read_file(file())).ok());
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir())) entries += e.exists();
  EXPECT_EQ(entries, 1u);
}

}  // namespace
