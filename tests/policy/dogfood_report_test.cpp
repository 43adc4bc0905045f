// The dogfood reports: the Markdown page of a recorded tally (a golden file) and its value forms, the
// JSON report, and the export's four files, its failures and its use of the recorder.

#include "policy/dogfood_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "policy/policy_4gb.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "wire_types/json/record.hpp"

namespace {

using namespace policy_dogfood;
namespace fs = std::filesystem;
using policy_test::read_file;
using policy_test::write_file;
using std::chrono::system_clock;

const fs::path kGoldenReport = fs::path(CORVANTI_SOURCE_DIR) / "tests" / "policy" / "golden" / "dogfood-report.md";

// 2024-05-01T09:30:05Z plus `seconds`.
system_clock::time_point at(int seconds) {
  return system_clock::time_point(std::chrono::seconds(1714555805 + seconds));
}

// A clock that answers `first`, then one second later on every further reading.
Now ticking(system_clock::time_point first) {
  auto next = std::make_shared<system_clock::time_point>(first);
  return [next] {
    const auto t = *next;
    *next += std::chrono::seconds(1);
    return t;
  };
}

LatencyAggregate report_histogram(std::uint64_t count, double sum, double min, double max, std::array<std::uint64_t, 7> buckets) {
  return LatencyAggregate{count, sum, min, max, buckets};
}

// A tally with every volume met, clean restores and latencies inside their gates.
DogfoodSnapshot recorded() {
  DogfoodSnapshot s;
  s.started_at = "2024-05-01T09:30:00+00:00";
  s.updated_at = "2024-05-02T10:00:00.250+00:00";
  s.policy_version = "2e.1";
  s.runtime_summary = "ollama 0.5.7 local";
  s.artifact_digest_abbrev = {"qwen2.5-coder:1.5b:a1b2c3d4e5f6", "odd \"name\" \\ x"};
  s.startups = 7;
  s.ru_count = 60;
  s.fim_count = 520;
  s.chat_count = 30;
  s.agent_sessions = 12;
  s.restores_ok = 3;
  s.fim_unavailable = 2;
  s.timeouts_ru = 1;
  s.timeouts_fim = 2;
  s.timeouts_chat = 3;
  s.timeouts_agent = 4;
  s.degraded_transitions = 1;
  // An average of 250.25 is written 250.2 (the exact half goes to the even neighbour).
  s.fim_latency = report_histogram(4, 1001.0, 100.4, 400.6, {0, 2, 2, 0, 0, 0, 0});
  s.post_agent_fim_latency = report_histogram(2, 1300.0, 600.0, 700.0, {0, 0, 0, 2, 0, 0, 0});
  s.restore_latency = report_histogram(3, 4000.0, 1200.0, 1500.0, {0, 0, 0, 0, 0, 3, 0});
  s.inactive_reason = "policy_not_applied:mode_off";
  return s;
}

// The line of the Markdown report that begins with `prefix`.
std::string md_line(const std::string& md, const std::string& prefix) {
  const std::size_t at = md.find("\n" + prefix);
  if (at == std::string::npos) return "(missing)";
  return md.substr(at + 1, md.find('\n', at + 1) - at - 1);
}

TEST(DogfoodMarkdown, RecordedTallyMatchesTheGoldenPage) {
  const auto s = recorded();
  const auto assessment = assess_readiness(s);
  ASSERT_EQ(assessment.verdict, DogfoodReadiness::Ready);
  const std::string md = write_markdown_report(s, assessment.verdict, assessment.notes);
  EXPECT_EQ(md, read_file(kGoldenReport));
  EXPECT_EQ(std::count(md.begin(), md.end(), '\n'), 80);
  EXPECT_EQ(md.find('\r'), std::string::npos);
}

TEST(DogfoodMarkdown, ValueForms) {
  auto s = recorded();
  s.fim_latency = LatencyAggregate{};
  s.restore_latency = report_histogram(1, 3500.4, 3500.4, 3500.4, {0, 0, 0, 0, 0, 0, 1});
  s.post_agent_fim_latency = report_histogram(10, 0, 0, 2172.5, {1, 0, 0, 0, 0, 0, 0});  // short: p95 is max_ms
  s.artifact_digest_abbrev.clear();
  s.inactive_reason.reset();
  const std::string md = write_markdown_report(s, DogfoodReadiness::NotReady, {"restore_failures", "near_gate"});
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"- readiness: ", "- readiness: **not_ready**"},
      {"- notes: ", "- notes: restore_failures, near_gate"},
      {"- avg_ms: ", "- avg_ms: 0.0"},
      {"- p95_approx_ms: ", "- p95_approx_ms: None"},
      {"- min/max: ", "- min/max: 0/0"},
      {"- restore_p95_approx_ms: ", "- restore_p95_approx_ms: Some(2750.0)"},
      {"- post_agent_fim_p95_approx_ms: ", "- post_agent_fim_p95_approx_ms: Some(2172.5)"},
      {"- digests_abbrev: ", "- digests_abbrev: []"},
      {"- inactive_reason: ", "- inactive_reason: None"},
      {"**", "**not_ready**"},
  };
  for (const auto& [prefix, expected] : lines) EXPECT_EQ(md_line(md, prefix), expected);
  // Halves of the minimum and maximum go to the even neighbour too.
  s.fim_latency = report_histogram(2, 502.0, 100.5, 401.5, {0, 1, 1, 0, 0, 0, 0});
  EXPECT_EQ(md_line(write_markdown_report(s, DogfoodReadiness::Ready, {}), "- min/max: "), "- min/max: 100/402");
}

TEST(DogfoodReportJson, KeysInByteOrderAtEveryLevel) {
  const auto s = recorded();
  const auto text = wire_types::to_pretty(report_object(s, DogfoodMode::Record, assess_readiness(s), "T")).value();
  EXPECT_EQ(text.rfind("{\n  \"dogfood_mode\": \"record\",\n  \"exported_at\": \"T\",\n  \"readiness\": \"ready\",\n"
                       "  \"readiness_notes\": [],\n  \"recording\": false,\n  \"snapshot\": {\n    \"agent_sessions\": 12,\n"
                       "    \"artifact_digest_abbrev\": [\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("    \"fim_latency\": {\n      \"buckets\": [\n        0,\n        2,"), std::string::npos);
  EXPECT_NE(text.find("      \"sum_ms\": 1001.0\n    },"), std::string::npos);
  EXPECT_TRUE(text.ends_with("    \"updated_at\": \"2024-05-02T10:00:00.250+00:00\"\n  }\n}")) << text;
  auto back = wire_types::decode_document<wire_types::JsonValue>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(wire_types::decode_document<DogfoodSnapshot>(wire_types::to_compact(*back->find("snapshot")).value()).value(), s);
  // An absent inactive reason is there as null.
  auto fresh = DogfoodSnapshot::fresh();
  auto fresh_report = report_object(fresh, DogfoodMode::Off, assess_readiness(fresh), "T");
  ASSERT_NE(fresh_report.find("snapshot")->find("inactive_reason"), nullptr);
  EXPECT_TRUE(fresh_report.find("snapshot")->find("inactive_reason")->is_null());
}

class DogfoodExportTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set(std::string(kDirVariable), (home_.path() / "dogfood").string()); }
  fs::path exports() const { return home_.path() / "dogfood" / "exports"; }
  policy_files::StateDir dir() const { return {home_.path() / "dogfood", false}; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    if (!fs::exists(exports())) return out;
    for (const auto& e : fs::directory_iterator(exports())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test_support::TempHome home_;
  test_support::ScopedEnv env_;
};

TEST_F(DogfoodExportTest, WritesFourFilesAndTheFixedNamesHoldTheLatest) {
  const auto first = write_reports(recorded(), DogfoodMode::Record, dir(), ticking(at(0)));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->json_path, exports() / "dogfood-report.json");
  EXPECT_EQ(first->md_path, exports() / "dogfood-report.md");
  EXPECT_EQ(first->readiness, DogfoodReadiness::Ready);
  EXPECT_EQ(names(), (std::vector<std::string>{"dogfood-report-20240501T093005Z.json", "dogfood-report-20240501T093005Z.md",
                                               "dogfood-report.json", "dogfood-report.md"}));
  const std::string json = read_file(exports() / "dogfood-report.json");
  EXPECT_EQ(read_file(exports() / "dogfood-report-20240501T093005Z.json"), json);
  EXPECT_EQ(read_file(exports() / "dogfood-report.md"), read_file(kGoldenReport));
  EXPECT_EQ(read_file(exports() / "dogfood-report-20240501T093005Z.md"), read_file(kGoldenReport));
  // "exported_at" is a second reading of the clock, after the stamp's.
  auto parsed = wire_types::decode_document<wire_types::JsonValue>(json);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->find("exported_at")->as_string(), "2024-05-01T09:30:06+00:00");

  auto second = recorded();
  second.reloads = 1;
  ASSERT_TRUE(write_reports(second, DogfoodMode::Record, dir(), ticking(at(60))));
  EXPECT_EQ(names().size(), 6u);
  EXPECT_EQ(read_file(exports() / "dogfood-report-20240501T093005Z.md"), read_file(kGoldenReport));
  EXPECT_NE(read_file(exports() / "dogfood-report.md").find("**not_ready**"), std::string::npos);
  EXPECT_EQ(read_file(exports() / "dogfood-report.json"), read_file(exports() / "dogfood-report-20240501T093105Z.json"));
}

TEST_F(DogfoodExportTest, FailuresStopAtTheirStep) {
  // Over the size limit: nothing is written at all.
  auto big = recorded();
  big.hardware_summary.assign(kReportJsonLimit, 'h');
  auto too_large = write_reports(big, DogfoodMode::Record, dir(), ticking(at(0)));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "export_too_large");
  EXPECT_TRUE(names().empty());

  // Each file's name taken by a folder: the export stops there, keeping what it wrote before.
  struct Case {
    std::string blocked;
    std::string error;
    std::size_t files_written;
  };
  const std::vector<Case> cases = {
      {"dogfood-report-20240501T093005Z.json", "write_json:Is a directory", 0},
      {"dogfood-report.json", "write_json_stable:Is a directory", 1},
      {"dogfood-report-20240501T093005Z.md", "write_md:Is a directory", 2},
      {"dogfood-report.md", "write_md_stable:Is a directory", 3},
  };
  for (const Case& c : cases) {
    fs::remove_all(exports());
    fs::create_directories(exports() / c.blocked / "inside");
    auto r = write_reports(recorded(), DogfoodMode::Record, dir(), ticking(at(0)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(names().size(), c.files_written + 1) << c.blocked;
  }
  // The exports folder cannot be made.
  fs::remove_all(exports());
  write_file(exports(), "x");
  auto no_dir = write_reports(recorded(), DogfoodMode::Record, dir(), ticking(at(0)));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "mkdir:Not a directory");
}

TEST_F(DogfoodExportTest, ExportsTheRecorderTallyWrittenFirst) {
  // Off mode: the tally made at first use, never written to the snapshot file.
  policy_4gb::PolicyState policy(policy_4gb::PolicyMode::Off);
  DogfoodRecorder off(DogfoodMode::Off, policy);
  DogfoodReports reports;
  auto r = reports.export_report(off);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->readiness, DogfoodReadiness::InsufficientData);
  EXPECT_EQ(names().size(), 4u);
  EXPECT_FALSE(fs::exists(home_.path() / "dogfood" / std::string(kSnapshotFileName)));
  const std::string md = read_file(exports() / "dogfood-report.md");
  EXPECT_EQ(md_line(md, "- notes: "), "- notes: insufficient_volume");
  const auto json = wire_types::decode_document<wire_types::JsonValue>(read_file(exports() / "dogfood-report.json"));
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("dogfood_mode")->as_string(), "off");
  EXPECT_FALSE(json->find("recording")->as_bool());

  // Record mode: the start-up's count reaches the snapshot file with the first export.
  DogfoodRecorder recording(DogfoodMode::Record, policy);
  recording.init_from_env();
  ASSERT_TRUE(reports.export_report(recording));
  const std::string stored = read_file(home_.path() / "dogfood" / std::string(kSnapshotFileName));
  EXPECT_EQ(parse_snapshot(stored).value().startups, 1u);
  EXPECT_FALSE(recording.dirty());
}

TEST_F(DogfoodExportTest, ExportsAtTheSameTimeLeaveWholeFiles) {
  // Two recorders whose reports differ in length, exporting at the same moment, round after round: the
  // files written in place hold one report or the other, never the bytes of both.
  policy_4gb::PolicyState policy(policy_4gb::PolicyMode::Off);
  DogfoodRecorder short_tally(DogfoodMode::Off, policy);
  auto long_snapshot = recorded();
  long_snapshot.hardware_summary.assign(20000, 'h');
  ASSERT_TRUE(persist_snapshot(long_snapshot));
  DogfoodRecorder long_tally(DogfoodMode::Record, policy);
  long_tally.init_from_env();
  DogfoodReports reports;
  int torn = 0;
  for (int round = 0; round < 200 && torn == 0; ++round) {
    std::barrier start(2);
    auto run = [&](DogfoodRecorder& recorder) {
      start.arrive_and_wait();
      EXPECT_TRUE(reports.export_report(recorder));
    };
    std::thread a(run, std::ref(short_tally));
    std::thread b(run, std::ref(long_tally));
    a.join();
    b.join();
    const std::string md = read_file(exports() / "dogfood-report.md");
    torn += wire_types::decode_document<wire_types::JsonValue>(read_file(exports() / "dogfood-report.json")) ? 0 : 1;
    torn += std::count(md.begin(), md.end(), '\n') == 80 ? 0 : 1;
  }
  EXPECT_EQ(torn, 0);
}

TEST(DogfoodExportStamp, UtcCompactForm) {
  EXPECT_EQ(export_stamp(at(0)), "20240501T093005Z");
  EXPECT_EQ(export_stamp(at(0) + std::chrono::milliseconds(999)), "20240501T093005Z");
  EXPECT_EQ(export_stamp(system_clock::time_point{}), "19700101T000000Z");
}

}  // namespace
