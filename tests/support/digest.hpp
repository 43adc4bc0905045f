#pragma once
// An oracle for digests in tests, computed with OpenSSL directly (independent of the product's own
// digest code).

#include <string>
#include <string_view>

namespace test_support {

// The SHA-256 digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// The HMAC-SHA-256 of the message under the key as 64 lower-case hexadecimal digits.
std::string hmac_sha256_hex(std::string_view key, std::string_view message);

}  // namespace test_support
