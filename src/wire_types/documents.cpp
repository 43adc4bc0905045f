#include "wire_types/documents.hpp"

#include <limits>

namespace policy_4gb {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An optional "+" then one or more ASCII digits, the whole text, within 64 bits.
std::optional<std::uint64_t> parse_count(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::optional<std::uint64_t> lenient_mb(const wire_types::JsonValue& v) {
  if (v.is_uint()) return v.as_uint();
  if (v.is_int()) return 0;  // only negative integers are held as signed
  if (v.is_float()) {
    double d = v.as_float();
    if (!(d > 0)) return 0;                      // negative, zero, negative zero
    if (d >= 18446744073709551616.0) return kMax;  // 2^64 and beyond
    return static_cast<std::uint64_t>(d);        // truncated toward zero
  }
  if (v.is_string()) return parse_count(v.as_string());
  return std::nullopt;  // null, booleans, arrays, objects
}

bool read_lenient_mb(wire_types::Reader& r, std::optional<std::uint64_t>& out) {
  wire_types::JsonValue v;
  if (!r.read_any(v)) return false;
  out = lenient_mb(v);
  return true;
}

}  // namespace policy_4gb

namespace wire_types {

corvanti::Result<EmbedIdentityIn, DecodeError> read_embed_identity(std::string_view text) {
  return decode_document<EmbedIdentityIn>(text);
}

corvanti::Result<IndexProgressSnapshot, DecodeError> read_index_snapshot(std::string_view text) {
  return decode_document<IndexProgressSnapshot>(text);
}

corvanti::Result<StoredPolicyQualification, DecodeError> read_policy_qualification(std::string_view text) {
  return decode_document<StoredPolicyQualification>(text);
}

}  // namespace wire_types
