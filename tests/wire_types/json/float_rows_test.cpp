// The fast reader of rows of numbers (the engine's embedding answer): which documents it takes and
// which it leaves to the record reader, and that what it gives is exactly what the record reader gives.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "wire_types/engine_replies.hpp"
#include "wire_types/json/float_rows.hpp"
#include "wire_types/json/record.hpp"

namespace {

using wire_types::FloatRows;

// The bits of every float, so that -0.0, infinities and NaN payloads compare exactly.
std::vector<std::vector<std::uint32_t>> bits(const FloatRows& rows) {
  std::vector<std::vector<std::uint32_t>> out;
  for (const auto& row : rows) {
    auto& b = out.emplace_back();
    for (float f : row) b.push_back(std::bit_cast<std::uint32_t>(f));
  }
  return out;
}

// What the record reader gives for the document.
std::optional<FloatRows> general(std::string_view doc) {
  auto decoded = wire_types::decode_document<wire_types::OllamaEmbedResponse>(doc);
  if (!decoded) return std::nullopt;
  return decoded.value().embeddings;
}

TEST(FloatRows, TakesThePlainFormAndGivesTheRecordReadersRows) {
  struct Case {
    std::string doc;
    bool taken;  // read by the fast reader (else left to the record reader)
  };
  const std::vector<Case> cases = {
      {R"({"embeddings":[[0.1,-0.2,3]]})", true},
      {R"({"model":"nomic-embed-text","embeddings":[[0.010735,-0.000001],[1e-3,2E+2]],"total_duration":14143917,"load_duration":1019500,"prompt_eval_count":8})", true},
      {" \t\r\n{ \"embeddings\" : [ [ 1 , 2 ] , [ ] , [3] ] } \n", true},
      {R"({"embeddings":[]})", true},
      {R"({"embeddings":[[]]})", true},
      {R"({"embeddings":[[-0,-0.0,0e5,-0E-5]]})", true},
      {R"({"embeddings":[[1e39,-1e39,3.4028235e38,3.4028236e38,1e-46,1.4e-45]]})", true},
      {R"({"embeddings":[[9007199254740992,9007199254740993.0,0.30000000000000004,123456789012345678901234.5]]})", true},
      {R"({"embeddings":[[1e-30,1e300,2.2250738585072014e-308,4.9e-324]]})", true},
      {R"({"embeddings":[[1e-400]]})", false},             // underflow: the record reader's rule
      {R"({"embeddings":[[1e400]]})", false},              // out of range
      {R"({"embeddings":[[1e99999999999]]})", false},      // exponent beyond 32 bits
      {R"({"embeddings":[[18446744073709551616]]})", false},  // integers beyond 2^53
      {R"({"embeddings":[[-9007199254740993]]})", false},
      {R"({"embeddings":[[01]]})", false},
      {R"({"embeddings":[[1.]]})", false},
      {R"({"embeddings":[[.5]]})", false},
      {R"({"embeddings":[[+1]]})", false},
      {R"({"embeddings":[[1e]]})", false},
      {R"({"embeddings":[[1e+]]})", false},
      {R"({"embeddings":[[-]]})", false},
      {R"({"embeddings":[[1,]]})", false},
      {R"({"embeddings":[[1],]})", false},
      {R"({"embeddings":[[1]],})", false},
      {R"({"embeddings":[[1 2]]})", false},
      {R"({"embeddings":[[1]]}x)", false},
      {std::string(R"({"embeddings":[[1]]})") + std::string(1, '\0'), false},
      {R"({"embeddings":[[null]]})", false},
      {R"({"embeddings":[["1"]]})", false},
      {R"({"embeddings":[1]})", false},
      {R"({"embeddings":null})", false},
      {R"({"embeddings":[[1]],"embeddings":[[2]]})", false},  // duplicate field
      {R"({"model":"m"})", false},                            // missing field
      {R"({})", false},
      {R"([[[1]]])", false},                                  // the array form of the record
      {R"({"embeddings":[[1]],"model":"\u006d"})", false},    // escapes
      {R"({"\u0065mbeddings":[[1]]})", false},
      {"{\"embeddings\":[[1]],\"model\":\"caf\xc3\xa9\"}", false},  // beyond ASCII
      {R"({"embeddings":[[1]],"done":true})", false},
      {R"({"embeddings":[[1]],"details":{"a":1}})", false},
      {R"({"embeddings":[[1]])", false},
      {R"({"embeddings":[[1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const auto fast = wire_types::read_float_rows(c.doc, "embeddings");
    EXPECT_EQ(fast.has_value(), c.taken);
    if (fast) {
      const auto expected = general(c.doc);
      ASSERT_TRUE(expected.has_value());
      EXPECT_EQ(bits(*fast), bits(*expected));
    }
  }
}

// Every number token: the fast conversion, where it gives one, is the record reader's double.
TEST(FloatRows, NumbersConvertAsTheRecordReaderConverts) {
  const std::vector<std::string> tokens = {
      "0", "-0", "0.0", "-0.0", "1", "-1", "0.1", "0.5", "-0.123456", "0.000001", "123456.789012",
      "1e22", "1e23", "1e-22", "1e-23", "9007199254740992", "9007199254740993", "4503599627370497.5",
      "0.1e1", "10e-1", "1234567890123456789", "12345678901234567890", "0.30000000000000004",
      "2.2250738585072011e-308", "1.7976931348623157e308", "3.4028235677973366e38", "1E5", "1e+5",
      "1e-5", "0e0", "-0e-0", "7e-10", "0.0000000000000000000000001", "1.00000000000000000000000001"};
  for (const auto& t : tokens) {
    SCOPED_TRACE(t);
    auto expected = wire_types::decode_document<double>(t);
    ASSERT_TRUE(expected.ok());
    const auto fast = wire_types::read_plain_number(t);
    if (fast) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*fast), std::bit_cast<std::uint64_t>(expected.value()));
    }
  }
  for (const char* t : {"", "-", "01", "1.", ".1", "+1", "1e", "1e+", "1x", "--1", "1e1234567890"}) {
    EXPECT_FALSE(wire_types::read_plain_number(t).has_value()) << t;
  }
}

// Many numbers in the forms engines write them (fixed, shortest, exponent, 9 and 17 digits): the
// same floats, bit for bit, as the record reader.
TEST(FloatRows, RandomAnswersMatchTheRecordReader) {
  std::mt19937_64 rng(20261216);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> scale(-40, 40);
  const char* formats[] = {"%.6f", "%.9g", "%.17g", "%e", "%.3e", "%g"};
  std::string doc = R"({"model":"m","embeddings":[)";
  for (int row = 0; row < 64; ++row) {
    doc += row ? ",[" : "[";
    for (int i = 0; i < 768; ++i) {
      double v = unit(rng);
      if (i % 7 == 0) v = std::ldexp(v, scale(rng));
      char buf[64];
      std::snprintf(buf, sizeof buf, formats[(row + i) % 6], v);
      if (i) doc += ',';
      doc += buf;
    }
    doc += "]";
  }
  doc += R"(],"total_duration":1})";
  const auto fast = wire_types::read_float_rows(doc, "embeddings");
  ASSERT_TRUE(fast.has_value());
  const auto expected = general(doc);
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(fast->size(), 64u);
  EXPECT_EQ(bits(*fast), bits(*expected));
}

// The row writer writes what the record writer writes for the same rows.
TEST(FloatRows, WritesTheRecordWritersText) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const std::vector<FloatRows> cases = {
      {},
      {{}, {}},
      {{0.5f, -0.25f, 0.0f, -0.0f}, {}, {1.0f, 2.0f}},
      {{std::nanf(""), kInf, -kInf, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::min(), -1e-7f, 1e-6f, 9.9999e-7f, 123456789012.0f, 999999995904.0f, 1e12f,
        1e13f, 0.1f, 16777217.0f, -1234567.875f}},
      {std::vector<float>(8192, -0.012345679f)},
  };
  for (const auto& rows : cases) {
    std::string fast = "x[";
    wire_types::append_float_rows(fast, rows);
    fast += ']';
    EXPECT_EQ(fast, "x" + wire_types::to_compact(rows).value());
  }
  // Random floats of every exponent.
  std::mt19937 rng(7);
  FloatRows rows(16);
  for (auto& row : rows) {
    for (int i = 0; i < 1000; ++i) row.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
  }
  // Written in parts, the later ones continued.
  std::string fast = "[";
  wire_types::append_float_rows(fast, FloatRows(rows.begin(), rows.begin() + 5));
  wire_types::append_float_rows(fast, FloatRows(rows.begin() + 5, rows.end()), true);
  fast += ']';
  EXPECT_EQ(fast, wire_types::to_compact(rows).value());
}

}  // namespace

namespace {

// The room the rows hold stays proportional to what they hold: short rows after a long one do not
// each keep the long one's room (hostile input could make that quadratic in its size).
TEST(FloatRows, RoomHeldStaysProportionalToTheNumbers) {
  constexpr std::size_t kLong = 100'000;
  constexpr std::size_t kShort = 2'000;
  std::string doc = "{\"embeddings\":[[";
  for (std::size_t i = 0; i < kLong; ++i) doc += i ? ",1" : "1";
  doc += "]";
  for (std::size_t i = 0; i < kShort; ++i) doc += i % 2 ? ",[]" : ",[1]";
  doc += ",[";
  for (std::size_t i = 0; i < kLong; ++i) doc += i ? ",1" : "1";
  doc += "]]}";
  auto rows = wire_types::read_float_rows(doc, "embeddings");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), kShort + 2);
  std::size_t numbers = 0;
  std::size_t room = 0;
  for (const auto& row : *rows) {
    numbers += row.size();
    room += row.capacity();
  }
  EXPECT_LE(room, 3 * numbers);
  EXPECT_EQ(bits(*rows), bits(*general(doc)));
}

}  // namespace
