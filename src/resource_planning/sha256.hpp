#pragma once
// SHA-256 of pieces fed one after the other, written as lower-case hexadecimal: the endpoint
// fingerprint and the plan identity are prefixes of such digests.

#include <cstddef>
#include <string>
#include <string_view>

namespace resource_plan {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  Sha256& update(std::string_view bytes);
  // The first `hex_digits` (at most 64) lower-case hexadecimal digits of the digest of everything fed.
  std::string hex_prefix(std::size_t hex_digits);

 private:
  void* ctx_;  // EVP_MD_CTX
};

}  // namespace resource_plan
