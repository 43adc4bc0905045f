// The stored identity of a workspace: read, and checked or stored inside a chunk write.

#include "common/text.hpp"
#include "rag/rag_store_identity.hpp"

namespace rag_store {

namespace {

constexpr std::string_view kSelectIdentity =
    "SELECT identity_key, dimension, identity_json\nFROM rag_embedding_identity WHERE workspace_id = ?1";

// The identity row of a workspace on `conn`, or nothing.
Outcome<std::optional<StoredEmbeddingIdentity>> read_identity(sqlite::Connection& conn, std::string_view workspace_id) {
  auto stmt = conn.prepare_cached(kSelectIdentity);
  if (!stmt) return fail(stmt.error());
  stmt->bind(1, workspace_id);
  auto row = stmt->step();
  if (!row) return fail(row.error());
  // Having no row is not a failure. The empty result tells ensure_embedding_identity to store the
  // incoming identity.
  if (!*row) return std::optional<StoredEmbeddingIdentity>();
  StoredEmbeddingIdentity stored;
  // All three columns are read before any field is set, so a column of the wrong kind fails the
  // read with its error.
  auto key = stmt->text(0);
  if (!key) return fail(key.error());
  auto dimension = stmt->int64(1);
  if (!dimension) return fail(dimension.error());
  auto json = stmt->text(2);
  if (!json) return fail(json.error());
  stored.identity_key = std::move(key).value();
  stored.dimension = *dimension;
  stored.identity_json = std::move(json).value();
  return std::optional<StoredEmbeddingIdentity>(std::move(stored));
}

}  // namespace

Outcome<std::optional<StoredEmbeddingIdentity>> get_embedding_identity(RagPool& db, std::string_view workspace_id) {
  // A blank id is refused before any connection is checked out.
  const std::string_view ws = text::trim_lenient(workspace_id);
  if (ws.empty()) return fail("workspace_id required");
  auto conn = db.checkout();
  if (!conn) return corvanti::err(std::move(conn).error());
  return read_identity(conn->get(), ws);
}

corvanti::Status<Error> ensure_embedding_identity(sqlite::Connection& conn, std::string_view workspace_id,
                                                  const wire_types::EmbedIdentityIn& identity) {
  // The key is trimmed for the check, the comparison and the insert, while the JSON text is built
  // from the identity as given.
  const std::string_view key = text::trim_lenient(identity.identity_key);
  if (key.empty()) return fail("identity_key required");
  // A dimension of zero or below is refused before the database is read.
  if (identity.dimension < 1) return fail("identity dimension must be positive");
  auto json = embed_identity_to_json(identity);
  if (!json) return corvanti::err(std::move(json).error());

  // The read runs on the caller's connection inside its transaction, so the insert below acts on
  // what this read saw.
  auto stored = read_identity(conn, workspace_id);
  if (!stored) return corvanti::err(std::move(stored).error());
  if (*stored) {
    const StoredEmbeddingIdentity& s = **stored;
    // All three must be equal. The same key with another dimension, or JSON that differs in one
    // byte (a changed queryPrefix, say), is a mismatch.
    if (s.identity_key == key && s.dimension == identity.dimension && s.identity_json == *json) {
      return corvanti::ok_unit;
    }
    return corvanti::err(Error("REINDEX_REQUIRED: embedding identity mismatch (stored_key=" + s.identity_key +
                                   ", got_key=" + std::string(key) + ")",
                               ErrorKind::ReindexRequired));
  }
  // Stores the trimmed key with the JSON text, the dimension and the current time in seconds.
  auto inserted = sqlite::execute(conn,
                                  "INSERT INTO rag_embedding_identity (\n"
                                  "workspace_id, identity_json, identity_key, dimension, updated_at\n"
                                  ") VALUES (?1, ?2, ?3, ?4, ?5)",
                                  workspace_id, *json, key, identity.dimension, now_seconds());
  if (!inserted) return fail(inserted.error());
  return corvanti::ok_unit;
}

}  // namespace rag_store
