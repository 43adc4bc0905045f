#include "routes/policy_admin.hpp"

#include <string>
#include <utility>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "http/json_body.hpp"
#include "policy/dogfood_report.hpp"
#include "server_core/api_error.hpp"
#include "server_core/mutate_guard.hpp"

namespace routes::model_selection {

namespace asio = boost::asio;
using wire_types::JsonArray;
using wire_types::JsonObject;
using wire_types::JsonValue;

namespace {

// The policy's fixed facts.
constexpr std::string_view kCoreModel = "qwen2.5-coder:1.5b";
constexpr std::string_view kAgentModel = "qwen2.5-coder:1.5b";
constexpr std::uint64_t kCoreNumCtx = 4096;
constexpr std::size_t kMaxArtifacts = 8;

asio::awaitable<http::Response> ready(http::Response response) { co_return response; }

http::Response reply(JsonObject body, unsigned status = 200) { return http::json_reply(JsonValue(std::move(body)), status); }

// What the qualify route tells about the harness that qualifies the policy.
JsonValue qualification_design(policy_4gb::PolicyMode mode) {
  JsonArray steps;
  for (std::string_view step : {"verify models", "warm core @4096", "synthetic probes", "residency check", "measure FIM",
                                "restore", "emit stable_qualified|rejected", "persist summary (optional)"}) {
    steps.emplace_back(step);
  }
  JsonObject design;
  design.emplace("automatic_execution", false);
  design.emplace("explicit_harness", "corvanti-model-eval --policy-qualify --persist-qualification");
  design.emplace("flag_default", "off");
  design.emplace("lifecycle_retired", true);
  design.emplace("mode_unchanged_by_qualify", true);
  design.emplace("policy_mode", policy_4gb::mode_name(mode));
  design.emplace("steps", std::move(steps));
  return JsonValue(std::move(design));
}

http::Response refused(std::string_view error) {
  JsonObject body;
  body.emplace("error", error);
  body.emplace("ok", false);
  return reply(std::move(body), 400);
}

// The reply file name of an export path, or the fallback when it has none (or none in UTF-8).
std::string basename_or(const std::filesystem::path& path, std::string_view fallback) {
  std::string name = path.filename().string();
  if (name.empty() || !text::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

}  // namespace

http::Response policy_status(const policy_4gb::PolicyState& policy, const policy_dogfood::DogfoodRecorder& dogfood) {
  const policy_4gb::PolicyMode mode = policy.mode();
  const policy_4gb::PolicyRecord record = policy.current_policy();
  // The record's lock is released before the dogfood summary takes the tally's.
  JsonValue summary = dogfood.status_summary();
  JsonObject body;
  body.emplace("agent_model", kAgentModel);
  body.emplace("core_model", kCoreModel);
  body.emplace("core_num_ctx", kCoreNumCtx);
  body.emplace("dogfood", std::move(summary));
  body.emplace("fim_blocked", false);
  body.emplace("last_error", nullptr);
  body.emplace("lifecycle_retired", true);
  body.emplace("mode", policy_4gb::mode_name(mode));
  body.emplace("non_application_reason", record.reason ? JsonValue(record.reason->text()) : JsonValue());
  body.emplace("owns_core_warmup", record.owns_core_warmup);
  body.emplace("plan_applicable", false);
  body.emplace("policy_applied", record.applied);
  body.emplace("policy_version", record.policy_version);
  body.emplace("qualification_state", policy_4gb::qualification_state_text(record.qualification_state));
  body.emplace("selection_source", policy_4gb::selection_source_text(record.selection_source));
  body.emplace("session_id", nullptr);
  body.emplace("state", "disabled");
  body.emplace("store_path_kind", "app_data_policy_qualifications");
  return reply(std::move(body));
}

asio::awaitable<http::Response> qualify(const policy_4gb::PolicyState& policy, policy_4gb::QualificationStore& store,
                                        wire_types::QualifyBody body) {
  const policy_4gb::PolicyMode mode = policy.mode();
  JsonValue design = qualification_design(mode);

  if (!body.persist) {
    JsonObject out;
    out.emplace("design", std::move(design));
    if (body.run.value_or(false)) {
      out.emplace("detail", "Run the explicit harness; this route never activates the policy or pulls models.");
      out.emplace("error", api_error::code::server_side_auto_qualify_disabled.text);
      out.emplace("ok", false);
      out.emplace("qualified", nullptr);
    } else {
      out.emplace("ok", true);
    }
    co_return reply(std::move(out));
  }

  // A posted summary is stored whatever `run` says, once it passes these checks in this order.
  const wire_types::StoredPolicyQualification& summary = *body.persist;
  if (summary.schema_version != 1) co_return refused(api_error::code::unsupported_schema);
  if (summary.policy_id != policy_4gb::POLICY_ID) co_return refused(api_error::code::policy_id_mismatch);
  const std::string gate = text::ascii_lower(summary.result.gate);
  if (gate != "rejected" && gate != "stable_qualified") {
    JsonObject out;
    out.emplace("error", api_error::code::inconclusive_not_persisted.text);
    out.emplace("gate", summary.result.gate);
    out.emplace("ok", false);
    co_return reply(std::move(out), 400);
  }
  if (summary.artifacts.size() > kMaxArtifacts) co_return refused(api_error::code::artifacts_too_many);

  // Stored as posted: the gate keeps its letter case, the store computes the checksum.
  std::string posted_gate = summary.result.gate;
  auto task = [&store, record = std::move(*body.persist)] { return store.save_qualification(record); };
  auto saved = co_await runtime::run_blocking(std::move(task));
  if (!saved) {
    JsonObject out;
    out.emplace("detail", std::move(saved).error());
    out.emplace("error", api_error::code::persist_failed.text);
    out.emplace("ok", false);
    co_return reply(std::move(out), 500);
  }
  JsonObject out;
  out.emplace("design", std::move(design));
  out.emplace("gate", std::move(posted_gate));
  out.emplace("mode_unchanged", true);
  out.emplace("ok", true);
  out.emplace("persisted", true);
  out.emplace("policy_mode", policy_4gb::mode_name(mode));
  co_return reply(std::move(out));
}

asio::awaitable<http::Response> invalidate(policy_4gb::PolicyState& policy, policy_4gb::QualificationStore& store,
                                           const http::Request& req) {
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  auto task = [&store] { return store.remove_qualification(); };
  auto removed = co_await runtime::run_blocking(std::move(task));
  if (!removed) {
    JsonObject out;
    out.emplace("error", std::move(removed).error());
    out.emplace("ok", false);
    co_return reply(std::move(out));
  }
  policy.set_current_policy(policy_4gb::invalidated_record(policy.current_policy()));
  JsonObject out;
  out.emplace("invalidated", true);
  out.emplace("manual_config_unchanged", true);
  out.emplace("mode_unchanged", true);
  out.emplace("ok", true);
  co_return reply(std::move(out));
}

http::Response dogfood_status(policy_dogfood::DogfoodRecorder& dogfood) {
  return http::json_reply(dogfood.current_status());
}

asio::awaitable<http::Response> dogfood_export(policy_dogfood::DogfoodRecorder& dogfood,
                                               policy_dogfood::DogfoodReports& reports) {
  auto task = [&dogfood, &reports] { return reports.export_report(dogfood); };
  auto exported = co_await runtime::run_blocking(std::move(task));
  JsonObject out;
  if (!exported) {
    out.emplace("error", std::move(exported).error());
    out.emplace("ok", false);
    co_return reply(std::move(out), 500);
  }
  // Only the file names: the reply never shows where the reports are.
  out.emplace("export_dir_kind", "app_data_dogfood_exports");
  out.emplace("json_basename", basename_or(exported->json_path, policy_dogfood::kReportJsonName));
  out.emplace("md_basename", basename_or(exported->md_path, policy_dogfood::kReportMdName));
  out.emplace("ok", true);
  out.emplace("readiness", policy_dogfood::readiness_text(exported->readiness));
  co_return reply(std::move(out));
}

asio::awaitable<http::Response> dogfood_reset(policy_dogfood::DogfoodRecorder& dogfood, const http::Request& req) {
  if (auto confirmed = traffic_controller::require_mutation_confirmation(req.headers); !confirmed) {
    co_return confirmed.error().into_response();
  }
  auto task = [&dogfood] { return dogfood.reset(); };
  auto done = co_await runtime::run_blocking(std::move(task));
  JsonObject out;
  if (!done) {
    out.emplace("error", std::move(done).error());
    out.emplace("ok", false);
    co_return reply(std::move(out));
  }
  out.emplace("mode_unchanged", true);
  out.emplace("ok", true);
  out.emplace("qualification_unchanged", true);
  out.emplace("reset", true);
  co_return reply(std::move(out));
}

http::Router admin_router(policy_4gb::PolicyServices& services) {
  policy_4gb::PolicyState& policy = services.state;
  policy_dogfood::DogfoodRecorder& dogfood = services.dogfood;
  policy_4gb::QualificationStore& store = services.qualification;
  policy_dogfood::DogfoodReports& reports = services.reports;
  http::Router routes;
  routes.get("/policy-4gb/status", [&policy, &dogfood](http::Request&) { return ready(policy_status(policy, dogfood)); });
  routes.post("/policy-4gb/qualify", http::with_json_body<wire_types::QualifyBody>(
                                         [&policy, &store](wire_types::QualifyBody body) {
                                           return qualify(policy, store, std::move(body));
                                         }));
  routes.post("/policy-4gb/invalidate",
              [&policy, &store](http::Request& req) { return invalidate(policy, store, req); });
  routes.get("/policy-4gb/dogfood/status", [&dogfood](http::Request&) { return ready(dogfood_status(dogfood)); });
  routes.post("/policy-4gb/dogfood/export",
              [&dogfood, &reports](http::Request&) { return dogfood_export(dogfood, reports); });
  routes.post("/policy-4gb/dogfood/reset", [&dogfood](http::Request& req) { return dogfood_reset(dogfood, req); });
  return routes;
}

}  // namespace routes::model_selection
