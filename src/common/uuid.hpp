#pragma once
// Random version-4 UUIDs (RFC 4122) from the system's cryptographic random source.

#include <array>
#include <cstdint>
#include <string>

namespace uuid {

using Bytes = std::array<std::uint8_t, 16>;

// Sixteen random bytes with the version (4) and variant (10xx) bits set.
Bytes random_v4();

// 32 lower-case hexadecimal digits, no hyphens.
std::string simple(const Bytes& id);
// The hyphenated 8-4-4-4-12 lower-case form.
std::string hyphenated(const Bytes& id);

}  // namespace uuid
