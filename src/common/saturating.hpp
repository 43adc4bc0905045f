#pragma once
// Unsigned 64-bit arithmetic that stops at the ends instead of wrapping: sums and products saturate at
// the largest value, differences stop at 0. Memory budgets are figured this way.

#include <cstdint>
#include <limits>

namespace saturating {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) { return b > kMax - a ? kMax : a + b; }
constexpr std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return b > a ? 0 : a - b; }
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return a != 0 && b > kMax / a ? kMax : a * b; }

}  // namespace saturating
