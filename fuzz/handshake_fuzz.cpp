// Fuzz target for the remote capability statement: the strict reader either reads a statement or
// refuses it, never crashes, hangs or overflows the stack; a statement that reads has a JSON form
// without its nonce that writes. The same bytes go through the signature check (trimming, hex
// decoding, the MAC) and the endpoint fingerprint, which take outside text too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resource_planning/remote_handshake.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto read = remote_handshake::read_payload(input);
  if (read) {
    const wire_types::JsonValue value = remote_handshake::payload_to_value(read.value());
    check(value.is_object() && value.find("nonce") == nullptr && value.find("models") != nullptr);
    auto text = wire_types::to_compact(value);
    check(text.ok());
    check(wire_types::decode_document<wire_types::JsonValue>(text.value()).ok());
  } else {
    check(!read.error().message.empty());
  }

  // A signature of arbitrary text: false unless it is the MAC (which random bytes never are).
  const std::size_t cut = size / 2;
  (void)remote_handshake::verify_signature("fuzz-secret", input.substr(0, cut), input.substr(cut));
  check(remote_handshake::endpoint_fingerprint(input).size() == 16);
  check(remote_handshake::normalized_endpoint(input).size() <= size);
  return 0;
}
