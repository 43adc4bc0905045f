/*
 * Settles which embedding model and identity a run writes with. The configured model comes from
 * the request, else the environment variable, else a default. resolve_run_identity fetches the
 * workspace's stored identity on the blocking pool, and decide_run_identity checks it against the
 * configured model and any requested identity, refusing on a mismatch. RunIdentitySlot holds the
 * identity under a mutex and fills it in at the first write when none was decided.
 */
#include "rag_indexer/run_identity.hpp"

#include <utility>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "common/env.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag_indexer/index_ids.hpp"

namespace rag_indexer {

std::string configured_embed_model(const wire_types::IndexStartRequest& request) {
  if (request.embed_model) return *request.embed_model;
  if (auto value = env::get_utf8(kEmbedModelVariable).text()) return *value;
  return std::string(kDefaultEmbedModel);
}

// Only the part before the first colon counts, trimmed, so tags never separate models: "emb:v2"
// and "emb" compare equal.
std::string_view base_model_name(std::string_view model) {
  const std::size_t colon = model.find(':');
  return text::trim(colon == std::string_view::npos ? model : model.substr(0, colon));
}

// A blank tag or "latest" adds nothing: model "emb" with tag "latest" gives "emb", with tag "v2"
// gives "emb:v2".
std::string identity_model_with_tag(const wire_types::EmbedIdentityIn& identity) {
  if (text::is_blank(identity.tag) || identity.tag == "latest") return identity.model;
  return identity.model + ":" + identity.tag;
}

corvanti::Result<RunIdentity, RefusalCode> decide_run_identity(std::string_view configured_model,
                                                               const std::optional<std::string>& stored_identity_json,
                                                               const std::optional<wire_types::EmbedIdentityIn>& requested) {
  using corvanti::err;
  // A stored identity wins: the run writes with its model and tag rather than the configured text,
  // once the base names match and any requested identity equals it exactly.
  if (stored_identity_json) {
    auto stored = wire_types::read_embed_identity(*stored_identity_json);
    if (!stored) return err(kIdentityParseFailed);
    if (base_model_name(configured_model) != base_model_name(stored->model)) return err(kReindexRequired);
    if (requested && !(*requested == *stored)) return err(kReindexRequired);
    std::string model = identity_model_with_tag(*stored);
    return RunIdentity{std::move(model), std::move(*stored)};
  }
  if (requested) {
    if (base_model_name(configured_model) != base_model_name(requested->model)) return err(kReindexRequired);
    return RunIdentity{std::string(configured_model), *requested};
  }
  // With neither a stored nor a requested identity the run starts with none, and the slot creates
  // one later.
  return RunIdentity{std::string(configured_model), std::nullopt};
}

boost::asio::awaitable<corvanti::Result<RunIdentity, RefusalCode>> resolve_run_identity(
    rag_store::RagPool& db, std::string workspace_id, const wire_types::IndexStartRequest& request) {
  const std::string model = configured_embed_model(request);
  std::optional<std::string> stored_json;
  try {
    auto lookup = [&db, id = std::move(workspace_id)] { return rag_store::get_embedding_identity(db, id); };
    auto stored = co_await runtime::run_blocking(std::move(lookup));
    // A store error and a throw from the task both give kIdentityLookupFailed; a workspace without
    // a row leaves stored_json empty.
    if (!stored) co_return corvanti::err(kIdentityLookupFailed);
    if (*stored) stored_json = std::move((*stored)->identity_json);
  } catch (...) {
    co_return corvanti::err(kIdentityLookupFailed);
  }
  co_return decide_run_identity(model, stored_json, request.identity);
}

std::optional<wire_types::EmbedIdentityIn> RunIdentitySlot::identity_for_write(
    std::string_view model, std::optional<std::uint64_t> first_vector_dimension, const IndexPolicy& policy) {
  std::lock_guard lock(mutex_);
  // The first caller that has a vector dimension fixes the identity. Later callers get that same
  // identity whatever their dimension, and callers before any dimension get nothing.
  if (!identity_ && first_vector_dimension) {
    identity_ = default_embed_identity(model, *first_vector_dimension, policy.policy_version, policy.limits);
  }
  return identity_;
}

std::optional<wire_types::EmbedIdentityIn> RunIdentitySlot::current() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

}  // namespace rag_indexer
