#pragma once
// The embedding identity of a workspace's index: stored once, by the first chunk write that carries
// one, and from then on required of every chunk write, byte for byte in its JSON text. Only the
// workspace reset and a restore remove or replace it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rag_db/rag_store_db.hpp"
#include "wire_types/documents.hpp"
#include "wire_types/json/json_value.hpp"

namespace rag_store {

// A row of rag_embedding_identity as read back.
struct StoredEmbeddingIdentity {
  std::string identity_key;
  std::int64_t dimension = 0;
  std::string identity_json;
  friend bool operator==(const StoredEmbeddingIdentity&, const StoredEmbeddingIdentity&) = default;
};

// The stored text of an identity: one compact JSON object with its eighteen keys in declaration order,
// absent optional texts as null, strings escaped as JSON requires and no further (other control
// characters as \u00xx in lower-case hexadecimal, non-ASCII as its UTF-8 bytes). The same identity
// always gives the same bytes. A failure of the writer: "serialize identity failed: {}".
Outcome<std::string> embed_identity_to_json(const wire_types::EmbedIdentityIn& identity);
// The same function under the name the client-facing Parts use for it.
inline Outcome<std::string> embed_identity_to_text(const wire_types::EmbedIdentityIn& identity) {
  return embed_identity_to_json(identity);
}

// The eighteen members as a JSON object value (written with its keys in sorted order).
Outcome<wire_types::JsonValue> embed_identity_to_value(const wire_types::EmbedIdentityIn& identity);

// The position (0..17, declaration order) of the identity field read under a JSON key; nothing for
// any other key, which the identity reader ignores.
std::optional<std::size_t> embed_identity_field(std::string_view key);

// "serialize identity failed: {}".
std::string identity_serialize_failed(std::string_view writer_message);

// The stored identity of a workspace, or nothing. "workspace_id required" for a blank id.
Outcome<std::optional<StoredEmbeddingIdentity>> get_embedding_identity(RagPool& db, std::string_view workspace_id);

// Inside a chunk write's transaction on `conn`, for the trimmed id: stores the identity when the
// workspace has none, else requires the stored key, dimension and JSON text to equal the incoming ones
// ("REINDEX_REQUIRED: embedding identity mismatch (stored_key={}, got_key={})", of kind ReindexRequired;
// every other failure is Other).
corvanti::Status<Error> ensure_embedding_identity(sqlite::Connection& conn, std::string_view workspace_id,
                               const wire_types::EmbedIdentityIn& identity);

}  // namespace rag_store
