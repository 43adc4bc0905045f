#pragma once
// The policy dogfood recorder: the local tally of how the four-gigabyte policy behaves in daily use.
//
// Only the two generation hooks exist so far. The chat and completion routes report every finished
// and every failed generation to them. The tally counts generations only while the current policy
// record says the policy is applied, and no policy record of this system says so: the hooks return
// at once and change nothing, in either recorder mode. They never block, never fail and never write.

#include <cstdint>

namespace policy_dogfood {

// The kind of generation a caller reports.
enum class DogfoodActivity : std::uint8_t {
  Ru = 0,    // request understanding: a chat request whose format is exactly "json"
  Fim = 1,   // inline completion
  Chat = 2,  // every other chat request
};

// A finished generation and its duration in milliseconds (monotonic clock).
void record_latency(DogfoodActivity activity, double ms) noexcept;

// A failed generation (every failure of the engine call, not only time-outs).
void record_timeout(DogfoodActivity activity) noexcept;

}  // namespace policy_dogfood
