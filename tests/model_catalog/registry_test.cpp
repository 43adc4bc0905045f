// The role registry: footprints with saturating arithmetic, the budget band choice and its ties, the
// choice beside another model with its headroom, and the JSON form of the role selection.

#include "model_catalog/registry.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace registry;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::vector<RoleCandidate> sized(std::initializer_list<std::uint64_t> sizes) {
  std::vector<RoleCandidate> out;
  for (auto s : sizes) out.push_back({"m" + std::to_string(out.size()), s});
  return out;
}

TEST(Footprint, Formula) {
  struct Case {
    std::uint64_t size;
    std::uint32_t ctx;
    std::uint64_t footprint;
  } cases[] = {
      {274, 4096, 362},    {500, 4096, 612},   {986, 4096, 1146},  {1000, 4096, 1164}, {1900, 4096, 2152},
      {4400, 4096, 4904},  {4500, 4096, 5012}, {4683, 4096, 5215}, {0, 4096, 0},       {0, 0, 0},
      {1000, 0, 1000},     {39, 1024, 55},     {40, 1023, 56},     {1, 1, 1},
      // Saturation: the product, then the sum.
      {kMax, 4096, kMax},  {kMax - 10, 1, kMax}, {kMax / 2, std::numeric_limits<std::uint32_t>::max(), kMax / 2 + kMax / 1024},
  };
  for (const auto& c : cases) EXPECT_EQ(footprint_mb(c.size, c.ctx), c.footprint) << c.size << " at " << c.ctx;
}

TEST(PickForBudget, BandSmallAndAboveCap) {
  struct Case {
    std::vector<RoleCandidate> candidates;
    std::uint64_t budget, cap;
    std::uint32_t ctx;
    std::optional<std::size_t> chosen;  // index into candidates
  } cases[] = {
      {sized({500, 1000, 1900, 4400}), 3000, 1500, 4096, 1},  // band
      {sized({500, 1000, 1900, 4400}), 700, 1500, 4096, 0},   // small
      {sized({1900, 2000}), 2200, 1500, 4096, 0},             // only 1900 fits, above the cap
      {sized({1900, 2000}), 2151, 1500, 4096, std::nullopt},  // 2152 > 2151
      {sized({1900, 2000}), 2152, 1500, 4096, 0},             // the footprint may equal the budget
      {sized({0, 1, 0}), 0, 1500, 4096, 2},                   // budget 0: only size 0 fits; the later of equals
      {sized({}), 100000, 1500, 4096, std::nullopt},
      // Ties: the later of equals in the band and among the small; the earlier above the cap.
      {sized({1000, 1200, 1200, 800}), 100000, 1500, 4096, 2},
      {sized({800, 600, 800, 2000}), 100000, 700, 4096, 2},
      {sized({3000, 2000, 2000, 5000}), 100000, 1500, 4096, 1},
      // The band edges: 900 and the cap belong to it, 899 is small.
      {sized({899, 900}), 100000, 1500, 4096, 1},
      {sized({899, 1600, 1500}), 100000, 1500, 4096, 2},
      {sized({899, 1600}), 100000, 1500, 4096, 0},
      // A cap below the floor: nothing is in the band; small sizes above the cap still count as small.
      {sized({950, 600, 300}), 100000, 500, 4096, 1},
      // Context 0: the footprint is the size.
      {sized({1000, 1200}), 1200, 1500, 0, 1},
      {sized({kMax, kMax - 1}), kMax, kMax, 4096, 0},  // saturated footprints fit the largest budget
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto chosen = pick_for_budget(c.candidates, c.budget, c.cap, c.ctx);
    if (!c.chosen) {
      EXPECT_EQ(chosen, std::nullopt) << "case " << i;
    } else {
      EXPECT_EQ(chosen, c.candidates[*c.chosen]) << "case " << i;
    }
  }
}

TEST(PickWithHeadroom, FreeMemoryAndTiers) {
  EXPECT_EQ(headroom_mb(0), 256u);
  EXPECT_EQ(headroom_mb(3000), 256u);
  EXPECT_EQ(headroom_mb(4111), 256u);
  EXPECT_EQ(headroom_mb(4112), 257u);
  EXPECT_EQ(headroom_mb(8192), 512u);

  HeadroomPick pick{{}, 274, 8192};
  EXPECT_EQ(pick.free_mb(1000), 5842u);  // 8192 - (274 + 1164) - 400 - 512
  EXPECT_EQ(pick.free_mb(0), 8192u - 274 - 400 - 512);
  EXPECT_EQ((HeadroomPick{{}, 274, 1000}).free_mb(1000), 0u) << "subtractions stop at 0";
  EXPECT_EQ((HeadroomPick{{}, kMax, kMax}).free_mb(kMax), 0u) << "the sum saturates";
  EXPECT_EQ((HeadroomPick{{}, 0, kMax}).free_mb(0), kMax - 400 - kMax / 16);

  // footprint(5254) = 5842, footprint(5255) = 5843.
  const std::vector<RoleCandidate> too_big = sized({5255});
  const std::vector<RoleCandidate> fits = sized({5254, 5255});
  const std::vector<RoleCandidate> small = sized({100});
  EXPECT_EQ(pick_with_headroom(HeadroomPick{{too_big, fits, small}, 274, 8192}, 1000), fits[0]);
  EXPECT_EQ(pick_with_headroom(HeadroomPick{{too_big, too_big, small}, 274, 8192}, 1000), small[0]);
  EXPECT_EQ(pick_with_headroom(HeadroomPick{{too_big, too_big, too_big}, 274, 8192}, 1000), std::nullopt);
  EXPECT_EQ(pick_with_headroom(HeadroomPick{{}, 274, 8192}, 1000), std::nullopt);
  // The cap beside another model is 9000: 9001 is above it, so 9000 (in the band) wins.
  const std::vector<RoleCandidate> large = sized({9001, 9000});
  EXPECT_EQ(pick_with_headroom(HeadroomPick{{large, {}, {}}, 0, 65536}, 0), large[1]);
  const std::vector<RoleCandidate> above = sized({9002, 9001});
  EXPECT_EQ(pick_with_headroom(HeadroomPick{{above, {}, {}}, 0, 65536}, 0), above[1]);
}

TEST(RoleModelSelection, JsonKeysInOrder) {
  RoleModelSelection s{"nomic-embed-text:latest", "qwen2.5-coder:1.5b", "qwen2.5-coder:1.5b", "qwen2.5:7b", "qwen2.5:7b",
                       "why \"not\""};
  EXPECT_EQ(wire_types::to_compact(s).value(),
            R"({"embed_model":"nomic-embed-text:latest","fim_model":"qwen2.5-coder:1.5b","ghost_model":"qwen2.5-coder:1.5b",)"
            R"("chat_model":"qwen2.5:7b","agent_model":"qwen2.5:7b","reason":"why \"not\""})");
}

}  // namespace
