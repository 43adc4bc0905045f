#pragma once
// The remote capability statement: the JSON text a remote inference host signs about itself (schema
// "remote-capability-v1"), its strict reader and its JSON form. Only the JSON engine is used here, so
// that the reader can be fuzzed on its own.
//
// Reading rules: an optional key (other than "models") that is absent or null reads as none; numbers
// must be whole, non-negative and inside their key's range (no fraction, no exponent); a value of
// another type, a missing required key, a repeated key, or anything but white space after the value
// fails the read; keys not listed are ignored. "models" may be left out (an empty list) but not null.
// The array form (values in declaration order, every value up to "runtime" present) is accepted too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "wire_types/json/record.hpp"

namespace remote_handshake {

// One model the host offers.
struct RemoteModelCapability {
  std::string name;
  std::optional<std::string> digest;
  std::optional<std::uint64_t> size_bytes;
  std::optional<std::uint32_t> context_window;
  friend bool operator==(const RemoteModelCapability&, const RemoteModelCapability&) = default;
};

inline constexpr auto wire_record(wire_types::For<RemoteModelCapability>) {
  using namespace wire_types::decl;
  using R = RemoteModelCapability;
  return record<R>("RemoteModelCapability", required("name", &R::name), optional("digest", &R::digest),
                   optional("size_bytes", &R::size_bytes), optional("context_window", &R::context_window));
}

// The signed capability statement, fields in declaration order.
struct RemoteHandshakePayload {
  std::string schema_version;
  std::string endpoint;
  std::string nonce;
  std::uint64_t expires_at_ms = 0;
  std::string host_id;
  std::optional<std::uint64_t> total_ram_mb;
  std::optional<std::string> gpu_name;
  std::optional<std::uint64_t> gpu_vram_mb;
  std::optional<std::uint32_t> cpu_cores;
  std::optional<std::string> cpu_arch;
  std::optional<std::uint32_t> max_context_tokens;
  std::optional<std::uint32_t> max_concurrent;
  bool can_apply_cpu = false;
  bool can_apply_gpu = false;
  std::optional<std::string> runtime;
  std::vector<RemoteModelCapability> models;
  friend bool operator==(const RemoteHandshakePayload&, const RemoteHandshakePayload&) = default;
};

inline constexpr auto wire_record(wire_types::For<RemoteHandshakePayload>) {
  using namespace wire_types::decl;
  using R = RemoteHandshakePayload;
  return record<R>("RemoteHandshakePayload", required("schema_version", &R::schema_version),
                   required("endpoint", &R::endpoint), required("nonce", &R::nonce),
                   required("expires_at_ms", &R::expires_at_ms), required("host_id", &R::host_id),
                   optional("total_ram_mb", &R::total_ram_mb), optional("gpu_name", &R::gpu_name),
                   optional("gpu_vram_mb", &R::gpu_vram_mb), optional("cpu_cores", &R::cpu_cores),
                   optional("cpu_arch", &R::cpu_arch), optional("max_context_tokens", &R::max_context_tokens),
                   optional("max_concurrent", &R::max_concurrent), required("can_apply_cpu", &R::can_apply_cpu),
                   required("can_apply_gpu", &R::can_apply_gpu), optional("runtime", &R::runtime),
                   defaulted("models", &R::models));
}

// Reads a statement under the rules above; the error is the reader's (callers do not pass it on).
corvanti::Result<RemoteHandshakePayload, wire_types::DecodeError> read_payload(std::string_view text);

// The JSON form of an accepted statement: every key but "nonce", sorted, none written as null, each
// model with its four keys.
wire_types::JsonValue payload_to_value(const RemoteHandshakePayload& payload);

// The record kind of a statement inside other records: read as the statement, written and converted
// in its JSON form (no nonce).
struct StatementKind {
  using value_type = RemoteHandshakePayload;
  static bool read(wire_types::Reader& r, value_type& v) {
    return wire_types::kinds::Record<RemoteHandshakePayload>::read(r, v);
  }
  static void write(wire_types::Writer& w, const value_type& v) { w.value(payload_to_value(v)); }
  static void to_value(wire_types::Converter&, const value_type& v, wire_types::JsonValue& out) {
    out = payload_to_value(v);
  }
};

}  // namespace remote_handshake
