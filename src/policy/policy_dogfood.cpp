#include "policy/policy_dogfood.hpp"

namespace policy_dogfood {

// The policy is never applied in this system, so neither hook counts anything.
void record_latency(DogfoodActivity, double) noexcept {}

void record_timeout(DogfoodActivity) noexcept {}

}  // namespace policy_dogfood
