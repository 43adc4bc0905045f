#include "resource_planning/remote_handshake_payload.hpp"

namespace remote_handshake {

corvanti::Result<RemoteHandshakePayload, wire_types::DecodeError> read_payload(std::string_view text) {
  return wire_types::decode_document<RemoteHandshakePayload>(text);
}

wire_types::JsonValue payload_to_value(const RemoteHandshakePayload& payload) {
  wire_types::JsonValue value = wire_types::to_json_value(payload).value();  // plain records never fail
  value.as_object().erase("nonce");
  return value;
}

}  // namespace remote_handshake
