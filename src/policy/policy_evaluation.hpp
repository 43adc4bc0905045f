#pragma once
// The policy evaluation and the start-up policy task.
//
// The evaluation gathers, when it runs and one step after the other, the live facts the policy's
// applicability depends on: this machine's GPU memory (the local hardware profile, from its cache when
// fresh, even when the engine runs elsewhere), where the engine runs, whether it answers its
// reachability probe (which replaces the shared connection status and writes its own log lines) and,
// only when it does, every installed model (embedding models included). It loads no model and changes
// no setting; a failing source only degrades its input:
//   engine down, refusing, timing out or not 2xx: not healthy, no listing, no names, digests unresolvable;
//   listing failed: the DEBUG line "[policy_4gb] list models failed" (field `error`), no names;
//   no GPU memory found: VRAM absent and the hardware incompatible (0 MB counts as present).
//
// The start-up task (shadow mode only) evaluates once with the empty configuration, publishes the
// shadow record, brings the record into the dogfood tally and logs "[startup] 4GB policy
// authoritative snapshot ready". With the mode off no task runs: the mode-off record is published at
// once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

#include "policy/policy_applicability.hpp"
#include "policy/policy_services.hpp"

namespace ollama::client {
class Endpoints;  // ollama/client.hpp
}
namespace hardware {
class HardwareProfileCache;  // hardware/hardware.hpp
}

namespace policy_4gb {

// What an evaluation reads: the engine endpoints (whose connection status its probe replaces) and the
// cache of the local hardware profile.
struct EvaluationSources {
  ollama::client::Endpoints& endpoints;
  hardware::HardwareProfileCache& hardware;
};

// The inputs of the applicability check for `config`, gathered as above from `sources`.
boost::asio::awaitable<ApplicabilityInputs> evaluation_inputs(EvaluationSources sources, ModelSelectionConfig config);

// The evaluation: the inputs, then the shadow diagnosis in `mode`. Never fails.
boost::asio::awaitable<ApplicabilityResult> evaluate(EvaluationSources sources, ModelSelectionConfig config,
                                                     PolicyMode mode);

// The start-up policy task: evaluate (empty configuration), publish shadow_record(reason), read the
// current record back (an invalidation in between wins), record_policy_state, then the INFO line with
// the fields `mode`, `applied`, `qualification_state`, `selection_source` and `reason` (the record's
// status, unquoted) of the record read back.
boost::asio::awaitable<void> policy_startup_task(PolicyServices& policy, EvaluationSources sources);

// The start-up step after hardware detection and the sizing of the concurrency limiter: with the mode
// off, publishes the mode-off record at once; otherwise spawns policy_startup_task detached on `ex`
// (nothing waits for it; a failure of the task is logged). The task evaluates with `endpoints` and
// `hardware` and keeps them and `policy` alive.
void start_policy(const boost::asio::any_io_executor& ex, std::shared_ptr<PolicyServices> policy,
                  std::shared_ptr<ollama::client::Endpoints> endpoints,
                  std::shared_ptr<hardware::HardwareProfileCache> hardware);

}  // namespace policy_4gb
