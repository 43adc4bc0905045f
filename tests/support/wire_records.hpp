#pragma once
// Helpers of the record catalogue tests (tests/wire_types/records_*_test.cpp): the integer range
// edges, the record a body decodes to, the outcome of a stored text and one case checked against
// several record types. Positions are left out: the position rules are tested with the JSON engine.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "support/wire_cases.hpp"
#include "wire_types/json/record.hpp"

namespace wire_test {

inline constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// The record a body decodes to (the test fails when it does not decode).
template <class T>
T decoded(std::string_view body) {
  auto r = wire_types::decode_json<T>(body);
  EXPECT_TRUE(r) << body << " -> " << r.error().to_string();
  return r ? std::move(r).value() : T{};
}

// "ok", or the error's whole text (a stored text's error has no path).
template <class T>
std::string document_outcome(const corvanti::Result<T, wire_types::DecodeError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

// The same case for several record types.
template <class... T>
void check_each(const Case& c) {
  (check_table<T>({c}, false), ...);
}

}  // namespace wire_test
