/*
 * Makes random version-4 UUIDs and writes their 16 bytes as lower-case hexadecimal, either as 32
 * plain digits or hyphenated into groups of 8, 4, 4, 4 and 12.
 */
#include "common/uuid.hpp"

#include <openssl/rand.h>

#include <random>

namespace uuid {

Bytes random_v4() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system source failed (it practically never does): fall back to the kernel's device.
    std::random_device rd;
    for (auto& byte : b) byte = static_cast<std::uint8_t>(rd());
  }
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10. For example,
  // bytes 0xFF become 0x4F and 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

namespace {
void append_hex(std::string& out, std::uint8_t byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0xF]);
}
}  // namespace

std::string simple(const Bytes& id) {
  std::string out;
  out.reserve(32);
  for (auto byte : id) append_hex(out, byte);
  return out;
}

std::string hyphenated(const Bytes& id) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The hyphens go before bytes 4, 6, 8 and 10, so byte groups of 4, 2, 2, 2 and 6 give
    // 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, id[i]);
  }
  return out;
}

}  // namespace uuid
