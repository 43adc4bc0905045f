#include "policy/policy_dogfood.hpp"

#include "common/logging.hpp"
#include "common/saturating.hpp"
#include "common/text.hpp"
#include "policy/dogfood_readiness.hpp"
#include "policy/policy_4gb.hpp"

namespace policy_dogfood {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get_target("policy_dogfood");
  return logger;
}

std::string lock_failure() { return std::string("lock:") + policy_guarded::kPoisonedText; }

}  // namespace

std::string_view mode_name(DogfoodMode mode) { return mode == DogfoodMode::Record ? "record" : "off"; }

DogfoodMode parse_mode(const env::Value& value) {
  if (!value.is_text()) return DogfoodMode::Off;
  const std::string_view trimmed = text::trim(value.bytes);
  if (trimmed.empty()) return DogfoodMode::Off;
  const std::string lower = text::ascii_lower(trimmed);
  if (lower == "off") return DogfoodMode::Off;
  if (lower == "record") return DogfoodMode::Record;
  log()->warn("[policy_dogfood] invalid CORVANTI_4GB_DOGFOOD; assuming off value={}", text::debug_quoted(lower));
  return DogfoodMode::Off;
}

DogfoodMode dogfood_mode_from_env() { return parse_mode(env::get_utf8(kModeVariable)); }

// The policy is never applied in this system, so neither hook counts anything.
void record_latency(DogfoodActivity, double) noexcept {}

void record_timeout(DogfoodActivity) noexcept {}

DogfoodRecorder::DogfoodRecorder(DogfoodMode mode, const policy_4gb::PolicyState& policy)
    : mode_(mode), policy_(policy), tally_(DogfoodSnapshot::fresh()) {}

DogfoodMode DogfoodRecorder::init_from_env() {
  log()->info("[startup] CORVANTI_4GB_DOGFOOD={} mode={}", mode_name(mode_), text::debug_quoted(mode_name(mode_)));
  if (mode_ != DogfoodMode::Record) return mode_;

  auto loaded = load_snapshot(dogfood_dir());
  if (loaded) {
    if (*loaded) {
      tally_.update([&](DogfoodSnapshot& s) noexcept { s = std::move(**loaded); });
    }
  } else {
    log()->warn("[policy_dogfood] store unreadable; starting fresh aggregate error={}",
                text::debug_quoted(loaded.error()));
    DogfoodSnapshot fresh = DogfoodSnapshot::fresh();
    tally_.update([&](DogfoodSnapshot& s) noexcept { s = std::move(fresh); });
  }
  refresh_policy_state();
  std::string now = now_timestamp();
  tally_.update([&](DogfoodSnapshot& s) noexcept {
    s.startups = saturating::add(s.startups, 1);
    s.updated_at = std::move(now);
  });
  dirty_.store(true);
  return mode_;
}

void DogfoodRecorder::refresh_policy_state() {
  if (mode_ != DogfoodMode::Record) return;
  tally_.update([](DogfoodSnapshot& s) {
    if (!s.inactive_reason) s.inactive_reason = "policy_not_applied";
  });
}

void DogfoodRecorder::record_policy_state() {
  if (mode_ != DogfoodMode::Record) return;
  refresh_policy_state();
  // The record is copied before the tally's lock is taken: the two locks are never held together.
  policy_4gb::PolicyRecord record = policy_.current_policy();
  std::string reason = "policy_not_applied:" + record.status;
  tally_.update([&](DogfoodSnapshot& s) noexcept {
    s.policy_version = std::move(record.policy_version);
    s.inactive_reason = std::move(reason);
  });
}

corvanti::Status<std::string> DogfoodRecorder::persist_if_dirty() {
  if (mode_ != DogfoodMode::Record) return corvanti::ok_unit;
  std::lock_guard file(file_mutex_);
  if (!dirty_.exchange(false)) return corvanti::ok_unit;
  auto copy = tally_.copy();
  if (!copy) return corvanti::err(lock_failure());
  auto written = persist_snapshot(*copy);
  if (!written) dirty_.store(true);
  return written;
}

corvanti::Status<std::string> DogfoodRecorder::reset() {
  std::lock_guard file(file_mutex_);
  auto copy = tally_.copy();
  if (!copy) return corvanti::err(lock_failure());
  DogfoodSnapshot fresh = DogfoodSnapshot::fresh();
  fresh.hardware_summary = std::move(copy->hardware_summary);
  fresh.runtime_summary = std::move(copy->runtime_summary);
  fresh.artifact_digest_abbrev = std::move(copy->artifact_digest_abbrev);
  fresh.policy_version = std::move(copy->policy_version);
  DogfoodSnapshot in_memory = fresh;
  tally_.update([&](DogfoodSnapshot& s) noexcept { s = std::move(in_memory); });
  dirty_.store(false);
  auto written = persist_snapshot(fresh);
  if (!written) {
    dirty_.store(true);
    return written;
  }
  refresh_policy_state();
  return corvanti::ok_unit;
}

DogfoodSnapshot DogfoodRecorder::snapshot() const {
  if (auto copy = tally_.copy()) return std::move(*copy);
  return DogfoodSnapshot::fresh();
}

corvanti::Result<DogfoodSnapshot, std::string> DogfoodRecorder::copy_snapshot() const {
  if (auto copy = tally_.copy()) return std::move(*copy);
  return corvanti::err(lock_failure());
}

wire_types::JsonValue DogfoodRecorder::status_summary() const { return summary_of(snapshot(), mode_); }

wire_types::JsonValue DogfoodRecorder::current_status() {
  refresh_policy_state();
  return full_status_of(snapshot(), mode_);
}

}  // namespace policy_dogfood
