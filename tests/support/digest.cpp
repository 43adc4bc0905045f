/*
 * Computes SHA-256 and HMAC-SHA-256 with OpenSSL's one-shot EVP calls, then writes the digest
 * bytes as lower-case hex, two digits per byte.
 */
#include "support/digest.hpp"

#include <openssl/evp.h>

#include <cstdio>

namespace test_support {

namespace {

std::string hex(const unsigned char* bytes, std::size_t len) {
  std::string out;
  char buf[3];
  for (std::size_t i = 0; i < len; ++i) {
    // buf holds three characters, two hex digits and the terminating null, so each byte adds
    // exactly two characters to out.
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex(md, len);
}

std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, sizeof mac, &len);
  return hex(mac, len);
}

}  // namespace test_support
