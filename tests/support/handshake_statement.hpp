#pragma once
// Remote capability statements for tests: the JSON text of a statement with every field settable, and
// the request body that carries a statement with its signature.
//
//   test_support::Statement s;
//   s.endpoint = engine.remote_base_url();
//   s.expires_at_ms = now + 60000;
//   const std::string text = s.text();
//   post("/runtime/remote-handshake", test_support::handshake_body(text, test_support::hmac_sha256_hex(secret, text)));

#include <cstdint>
#include <string>
#include <string_view>

#include "support/engine_standin.hpp"

namespace test_support {

// A proven host with a GPU, limits and one model.
inline constexpr std::string_view kStatementCapabilities =
    R"("total_ram_mb":65536,"gpu_name":"NVIDIA RTX 4090","gpu_vram_mb":24576,"cpu_cores":16,"cpu_arch":"x86_64",)"
    R"("max_context_tokens":16384,"max_concurrent":4,"can_apply_cpu":true,"can_apply_gpu":true,"runtime":"ollama 0.6",)"
    R"("models":[{"name":"qwen2.5-coder:7b","digest":"sha256:abc","size_bytes":4683000000,"context_window":32768}])";

struct Statement {
  std::string schema_version = "remote-capability-v1";
  std::string endpoint;
  std::string nonce = "nonce-0123456789abcdef";
  std::uint64_t expires_at_ms = 0;
  std::string host_id = "gpu-host-1";
  std::string capabilities{kStatementCapabilities};  // the members after host_id, without braces

  std::string text() const {
    std::string t = "{\"schema_version\":" + json_quote(schema_version) + ",\"endpoint\":" + json_quote(endpoint) +
                    ",\"nonce\":" + json_quote(nonce) + ",\"expires_at_ms\":" + std::to_string(expires_at_ms) +
                    ",\"host_id\":" + json_quote(host_id);
    if (!capabilities.empty()) t += "," + capabilities;
    return t + "}";
  }
};

// {"payload": <text>, "signature": <signature>}
inline std::string handshake_body(std::string_view payload, std::string_view signature) {
  return "{\"payload\":" + json_quote(payload) + ",\"signature\":" + json_quote(signature) + "}";
}

}  // namespace test_support
