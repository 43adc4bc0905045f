// Round trips: generated JSON values and records written and read back unchanged.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "support/wire_cases.hpp"
#include "support/wire_test_records.hpp"
#include "wire_types/graph.hpp"

namespace {

using namespace wire_test;
using wire_types::JsonArray;
using wire_types::JsonObject;
using wire_types::JsonValue;

// ---- round trips ---------------------------------------------------------------------------------

class Gen {
 public:
  // The fixed seed makes every run draw the same sequence, so a failing case can be reproduced by
  // running the test again.
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Builds a string of 0 to 8 pieces from a fixed set that mixes quote, backslash, slash, control
  // bytes including NUL and DEL, and multi-byte sequences, so both escaping and pass-through are
  // exercised.
  std::string text() {
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\r", std::string(1, '\0'), "\x01", "\x1f", "\x7f",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "key", "_", "0"};
    std::string s;
    std::size_t n = pick(0, 8);
    // Pieces are appended whole and may repeat, so a multi-byte sequence is never split.
    for (std::size_t i = 0; i < n; ++i) s += pieces[pick(0, pieces.size() - 1)];
    return s;
  }
  // Eight equally likely branches, where cases 6 and 7 both fall to the default: signed zeros,
  // subnormals, the largest value, the negated smallest normal, exact eighths, and random bit
  // patterns.
  double finite_double() {
    switch (pick(0, 7)) {
      case 0: return 0.0;
      case 1: return -0.0;
      case 2: return std::numeric_limits<double>::denorm_min() * static_cast<double>(pick(1, 1000));
      case 3: return std::numeric_limits<double>::max();
      case 4: return -std::numeric_limits<double>::min();
      // Dividing by a power of two keeps the value exact, for example 13 / 8 = 1.625.
      case 5: return static_cast<double>(pick(0, 1000000)) / 8.0;
      default: {
        std::uint64_t bits = rng_();
        double d = std::bit_cast<double>(bits);
        // A NaN or infinite pattern is replaced by 1.25, because the writer writes non-finite
        // values as null and they would not read back equal.
        return std::isfinite(d) ? d : 1.25;
      }
    }
  }
  float finite_float() {
    switch (pick(0, 4)) {
      case 0: return -0.0f;
      case 1: return std::numeric_limits<float>::denorm_min();
      case 2: return std::numeric_limits<float>::max();
      default: {
        // Only the low 32 bits of the 64-bit draw are used, and the default covers cases 3 and 4.
        float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng_()));
        return std::isfinite(f) ? f : 0.5f;
      }
    }
  }
  std::uint64_t u64() {
    switch (pick(0, 3)) {
      case 0: return 0;
      case 1: return std::numeric_limits<std::uint64_t>::max();
      default: return rng_();
    }
  }
  std::int64_t i64() {
    switch (pick(0, 3)) {
      case 0: return std::numeric_limits<std::int64_t>::min();
      case 1: return -1;
      // The random bits are reinterpreted as signed, so the result can be positive.
      default: return static_cast<std::int64_t>(rng_());
    }
  }
  JsonValue value(int depth) {
    // Past depth 4 the range stops at 5, which leaves out array (6) and object (7). Containers are
    // therefore only made at depths 0 to 4, and that bounds the recursion.
    switch (pick(0, depth > 4 ? 5 : 7)) {
      case 0: return JsonValue();
      case 1: return JsonValue(pick(0, 1) == 1);
      case 2: return JsonValue(u64());
      case 3: {
        std::int64_t i = i64();
        // Non-negative draws become -1, so this case only builds negative signed values;
        // non-negative integers come from the unsigned case 2.
        return JsonValue(i < 0 ? i : -1);
      }
      case 4: return JsonValue(finite_double());
      case 5: return JsonValue(text());
      case 6: {
        JsonArray a;
        for (std::size_t i = pick(0, 4); i > 0; --i) a.push_back(value(depth + 1));
        return JsonValue(std::move(a));
      }
      default: {
        JsonObject o;
        // Duplicate keys from text() overwrite the earlier entry, so an object can end up smaller
        // than the count picked.
        for (std::size_t i = pick(0, 4); i > 0; --i) o.insert_or_assign(text(), value(depth + 1));
        return JsonValue(std::move(o));
      }
    }
  }
  // Both bounds are inclusive. Every call draws from the shared rng_, so the order of calls fixes
  // every later value.
  std::size_t pick(std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_); }

 private:
  std::mt19937_64 rng_;
};

// Compares bit patterns, so -0.0f and 0.0f count as different even though == treats them as equal.
bool same_float(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

TEST(WireRoundTrip, JsonValues) {
  Gen g(20240601);
  for (int i = 0; i < 3000; ++i) {
    JsonValue v = g.value(0);
    // Each value must survive both the compact and the pretty form.
    for (auto text : {wire_types::to_compact(v).value(), wire_types::to_pretty(v).value()}) {
      auto back = wire_types::decode_document<JsonValue>(text);
      ASSERT_TRUE(back) << text << " -> " << back.error().to_string();
      ASSERT_EQ(*back, v) << text;
    }
  }
}

TEST(WireRoundTrip, Records) {
  Gen g(7);
  for (int i = 0; i < 2000; ++i) {
    Kinds k;
    // Each optional field is set half the time, so both present and absent fields are covered; u32
    // keeps only the low 32 bits of the draw.
    if (g.pick(0, 1)) k.u32 = static_cast<std::uint32_t>(g.u64());
    if (g.pick(0, 1)) k.i64 = g.i64();
    if (g.pick(0, 1)) k.u64 = g.u64();
    if (g.pick(0, 1)) k.usz = g.u64();
    if (g.pick(0, 1)) k.f64 = g.finite_double();
    if (g.pick(0, 1)) k.f32 = g.finite_float();
    if (g.pick(0, 1)) k.b = g.pick(0, 1) == 1;
    if (g.pick(0, 1)) k.s = g.text();
    k.flag = g.pick(0, 1) == 1;
    for (std::size_t n = g.pick(0, 3); n > 0; --n) k.list.push_back(g.text());
    if (g.pick(0, 1)) {
      JsonValue v = g.value(0);
      if (!v.is_null()) k.any = v;
    }
    // raw is always assigned, and it may be null.
    k.raw = g.value(0);
    for (auto text : {wire_types::to_compact(k).value(), wire_types::to_pretty(k).value()}) {
      auto back = wire_types::decode_document<Kinds>(text);
      ASSERT_TRUE(back) << text << " -> " << back.error().to_string();
      const Kinds& b = *back;
      EXPECT_EQ(b.u32, k.u32);
      EXPECT_EQ(b.i64, k.i64);
      EXPECT_EQ(b.u64, k.u64);
      EXPECT_EQ(b.usz, k.usz);
      // Presence is asserted first, so the dereference below only happens when both sides hold a
      // value.
      ASSERT_EQ(b.f64.has_value(), k.f64.has_value());
      if (k.f64) {
        // Bits are compared so that a negative zero must come back negative.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*b.f64), std::bit_cast<std::uint64_t>(*k.f64)) << text;
      }
      ASSERT_EQ(b.f32.has_value(), k.f32.has_value());
      if (k.f32) {
        EXPECT_TRUE(same_float(*b.f32, *k.f32)) << text;
      }
      EXPECT_EQ(b.b, k.b);
      EXPECT_EQ(b.s, k.s);
      EXPECT_EQ(b.flag, k.flag);
      EXPECT_EQ(b.list, k.list);
      EXPECT_EQ(b.any, k.any);
      EXPECT_EQ(b.raw, k.raw);
    }
  }
  // Nested records, both forms.
  wire_types::PersistBody p{"w", {{{"n1", "fn", "f", "/a.rs", -1, 9, std::nullopt}, {"n2", "t", "\xC3\xA9", "", 0, 0, "rust"}},
                                  {{"n1", "n2", "calls"}}, "/p", 1700000000000, 2, 3}};
  auto text = wire_types::to_compact(p).value();
  EXPECT_EQ(wire_types::decode_document<wire_types::PersistBody>(text).value(), p);
  // In the positional form, the first node gives 6 elements where the second gives 7, so a
  // trailing absent optional can be left out of the array.
  EXPECT_EQ(wire_types::decode_json<wire_types::PersistBody>(
                R"(["w",[[["n1","fn","f","/a.rs",-1,9],["n2","t","é","",0,0,"rust"]],[["n1","n2","calls"]],"/p",1700000000000,2,3]])")
                .value(),
            p);
}

}  // namespace
