// The identity texts (no database).

#include "rag/rag_store_identity.hpp"

#include <array>

#include "wire_types/json/record.hpp"

namespace rag_store {

namespace {

// The position of each key is the field index that embed_identity_field returns, so "provider"
// gives 0 and "identityKey" gives 17.
constexpr std::array<std::string_view, 18> kIdentityKeys = {
    "provider",      "family",        "model",          "tag",       "digestOrRevision", "quantization",
    "dimension",     "normalization", "instruction",    "queryPrefix", "documentPrefix", "pooling",
    "chunkingStrategy", "chunkSize",  "overlap",        "schemaVersion", "pipelineVersion", "identityKey"};

}  // namespace

std::string identity_serialize_failed(std::string_view writer_message) {
  return "serialize identity failed: " + std::string(writer_message);
}

Outcome<std::string> embed_identity_to_json(const wire_types::EmbedIdentityIn& identity) {
  auto text = wire_types::to_compact(identity);
  // Both serializers wrap the writer's message with the same prefix through
  // identity_serialize_failed.
  if (!text) return corvanti::err(identity_serialize_failed(text.error().message));
  return std::move(text).value();
}

Outcome<wire_types::JsonValue> embed_identity_to_value(const wire_types::EmbedIdentityIn& identity) {
  auto value = wire_types::to_json_value(identity);
  if (!value) return corvanti::err(identity_serialize_failed(value.error().message));
  return std::move(value).value();
}

// A linear scan with exact, case-sensitive comparison: "Provider" gives nothing.
std::optional<std::size_t> embed_identity_field(std::string_view key) {
  for (std::size_t i = 0; i < kIdentityKeys.size(); ++i) {
    if (kIdentityKeys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace rag_store
