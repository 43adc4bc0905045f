// POST /rag/search: the query embedded once (routes/rag_embed.hpp) and checked against the embedding
// identity stored for the workspace, before and after the embedding, then the hybrid search of the
// retrieval database. Changes nothing and logs nothing.

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag/rag_store_search.hpp"
#include "http/json_body.hpp"
#include "routes/rag.hpp"
#include "routes/rag_embed.hpp"
#include "routes/rag_frame.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/documents.hpp"
#include "wire_types/json/record.hpp"

namespace routes::rag {

namespace {

using rag_store::StoredEmbeddingIdentity;
using wire_types::JsonValue;

// The number of hits asked for when the request gives no limit.
constexpr std::size_t kDefaultTopK = 8;

// The part of a model text before its first ":", trimmed.
std::string_view base_name(std::string_view model) { return text::trim(model.substr(0, model.find(':'))); }

// The model as the index stored it: the model alone for a blank tag or exactly "latest", else "model:tag".
std::string stored_model_reference(const wire_types::EmbedIdentityIn& identity) {
  // For example, model "nomic-embed-text" with tag "latest" or "  " gives "nomic-embed-text", and
  // with tag "v1.5" gives "nomic-embed-text:v1.5".
  if (text::trim(identity.tag).empty() || identity.tag == "latest") return identity.model;
  return identity.model + ":" + identity.tag;
}

// What binds a cached vector to the stored identity: "key\0dimension\0json", or "empty-index".
std::string identity_text(const std::optional<StoredEmbeddingIdentity>& identity) {
  // The NUL separators keep the three parts apart, so key "a1" with dimension 2 and key "a" with
  // dimension 12 give different texts, as long as the key holds no NUL.
  if (!identity) return "empty-index";
  std::string out = identity->identity_key;
  out += '\0';
  out += std::to_string(identity->dimension);
  out += '\0';
  out += identity->identity_json;
  return out;
}

asio::awaitable<corvanti::Result<std::optional<StoredEmbeddingIdentity>, std::string>> read_identity(
    const RagServices& s, const std::string& workspace_id) {
  // The workspace id is copied into the job, which may outlive this request; only the long-lived
  // database pool is captured by reference.
  auto job = [&db = s.db, id = workspace_id] { return rag_store::get_embedding_identity(db, id); };
  co_return co_await run_store_job(s.state, std::move(job));
}

http::Response reindex_required(std::string message) {
  return failure(409, api_error::code::reindex_required, std::move(message));
}

}  // namespace

asio::awaitable<http::Response> search(const RagServices& s, http::Request& req, wire_types::SearchRequest body) {
  // The blank check and the workspace check see the id as sent; the trimmed id is used from here
  // on, for the store reads and the embedding.
  if (text::trim(body.workspace_id).empty()) {
    co_return failure(400, api_error::code::workspace_id_required, "workspace_id is required");
  }
  if (auto checked = check_workspace(s, req.headers, body.workspace_id); !checked) {
    co_return checked.error().into_response();
  }
  std::string query = trimmed(body.query);
  if (query.empty()) co_return failure(400, api_error::code::query_required, "query is required");
  const std::string workspace_id = trimmed(body.workspace_id);

  // This first read picks the model and binds the cache entry. A second read after the embedding
  // catches an identity that changed while the engine call was under way.
  auto first = co_await read_identity(s, workspace_id);
  if (!first) co_return failure(500, api_error::code::rag_identity_failed, std::move(first).error());

  std::optional<std::string> model;
  std::string requested = body.embed_model ? trimmed(*body.embed_model) : std::string();
  // With a stored identity, the stored model wins, and a requested model only has to share its
  // base name: "nomic-embed-text:v2" against a stored "nomic-embed-text" passes, and the stored
  // reference is used. Without a stored identity, a nonblank request is used; otherwise model
  // stays empty and embed_query applies its default.
  if (first.value()) {
    auto decoded = wire_types::decode_document<wire_types::EmbedIdentityIn>(first.value()->identity_json);
    if (!decoded) co_return failure(500, api_error::code::rag_identity_parse_failed, decoded.error().to_string());
    std::string stored = stored_model_reference(decoded.value());
    if (!requested.empty() && base_name(requested) != base_name(stored)) {
      co_return reindex_required(
          fmt::format("REINDEX_REQUIRED: query embed model '{}' != stored identity model '{}'", requested, stored));
    }
    model = std::move(stored);
  } else if (!requested.empty()) {
    model = std::move(requested);
  }

  std::string endpoint = co_await s.endpoints.get_embed_ollama_url();
  auto vector = co_await embed_query(s, std::move(model), workspace_id, query, identity_text(first.value()),
                                     std::move(endpoint));
  if (!vector) co_return vector.error().into_response();

  // This check runs only when an identity is stored; an empty index accepts whatever dimension
  // embed_query returns. For example, a stored dimension of 768 and a vector of 1024 floats give
  // 409.
  if (const auto& stored = first.value();
      stored && static_cast<std::int64_t>(vector->size()) != stored->dimension) {
    co_return reindex_required(fmt::format("REINDEX_REQUIRED: query embedding dimension {} != stored identity dimension {}",
                                           vector->size(), stored->dimension));
  }

  auto second = co_await read_identity(s, workspace_id);
  if (!second) co_return failure(500, api_error::code::rag_identity_failed, std::move(second).error());
  // Compares the whole stored identity, so any change between the two reads refuses the search.
  // That includes an identity that was present at the first read and absent at the second.
  if (second.value() != first.value()) {
    co_return reindex_required("REINDEX_REQUIRED: embedding identity changed during query");
  }

  const std::size_t top_k = body.limit ? static_cast<std::size_t>(*body.limit) : kDefaultTopK;
  // The job owns everything it uses: the vector, the trimmed query, the hit count and the root
  // filter are moved or copied in.
  auto job = [&db = s.db, id = workspace_id, v = std::move(vector).value(), q = std::move(query), top_k,
              roots = std::move(body.root_ids)] { return rag_store::hybrid_search(db, id, v, q, top_k, roots); };
  auto hits = co_await run_store_job(s.state, std::move(job));
  if (!hits) {
    std::string message = std::move(hits).error();
    // The store reports a stale index only through its message text. Any message containing
    // "REINDEX_REQUIRED" becomes 409 reindex_required, and every other failure becomes 500
    // rag_search_failed.
    const bool stale = message.find("REINDEX_REQUIRED") != std::string::npos;
    co_return failure(stale ? 409 : 500, stale ? api_error::code::reindex_required : api_error::code::rag_search_failed,
                      std::move(message));
  }
  JsonValue reply = JsonValue::object();
  reply.set("count", JsonValue(hits->size()));
  reply.set("hits", rag_store::search_hits_to_value(*hits));
  reply.set("source", JsonValue("backend_sqlite"));
  co_return http::json_reply(reply);
}

}  // namespace routes::rag
