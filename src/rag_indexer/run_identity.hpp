#pragma once
// The embedding model and identity of one index run, settled before its first file.
//
// The identity stored for a workspace describes how every vector of its index was made; a run whose
// model, or requested identity, does not match it ends with "reindex_required" before it writes
// anything. With a stored identity the run embeds with that identity's model and tag (the configured
// model only has to share its base name); without one it embeds with the configured model, under the
// request's identity when there is one, else under the default identity that the first file with
// vectors makes (RunIdentitySlot).
//
// The configured model: the request's `embed_model`, else the variable `corvanti_embed_model` as set
// (not trimmed; an empty value is an empty model), read at every resolution, else "nomic-embed-text".

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rag_indexer/index_limits.hpp"
#include "rag_indexer/index_policy.hpp"
#include "server_core/api_error.hpp"
#include "wire_types/documents.hpp"
#include "wire_types/rag.hpp"

namespace rag_store {
class RagPool;
}

namespace rag_indexer {

inline constexpr std::string_view kDefaultEmbedModel = "nomic-embed-text";
inline constexpr std::string_view kEmbedModelVariable = "corvanti_embed_model";

inline constexpr RefusalCode kIdentityLookupFailed = "identity_lookup_failed";
inline constexpr RefusalCode kIdentityParseFailed = "identity_parse_failed";
inline constexpr RefusalCode kReindexRequired = api_error::code::reindex_required;

struct RunIdentity {
  std::string model;                                   // what every embedding call of the run sends
  std::optional<wire_types::EmbedIdentityIn> identity;  // what its chunk writes carry; none yet when absent
  friend bool operator==(const RunIdentity&, const RunIdentity&) = default;
};

// The request's model, else the variable's value, else the default (the environment is read now).
std::string configured_embed_model(const wire_types::IndexStartRequest& request);

// The part of a model text before its first ":", trimmed of white space.
std::string_view base_model_name(std::string_view model);

// The model text to send for an identity: its `model` when the `tag` is blank or exactly "latest",
// else `model:tag` (both as stored).
std::string identity_model_with_tag(const wire_types::EmbedIdentityIn& identity);

// The decision itself, on the configured model, the stored identity's JSON text (none when the
// workspace has no identity) and the request's identity: "identity_parse_failed" when the stored text
// does not read as an identity; "reindex_required" when the base names differ or the request's
// identity differs from the stored one in any field. Pure.
corvanti::Result<RunIdentity, RefusalCode> decide_run_identity(std::string_view configured_model,
                                                               const std::optional<std::string>& stored_identity_json,
                                                               const std::optional<wire_types::EmbedIdentityIn>& requested);

// Looks up the workspace's stored identity (one task on the blocking pool; only a read, no write lock)
// and decides. "identity_lookup_failed" when the store fails or the lookup task ends abnormally.
boost::asio::awaitable<corvanti::Result<RunIdentity, RefusalCode>> resolve_run_identity(
    rag_store::RagPool& db, std::string workspace_id, const wire_types::IndexStartRequest& request);

// The identity that a run's files write under, shared (std::shared_ptr) by the run and its per-file
// tasks. It starts with the resolved identity; when that is none, the first file with vectors fills it
// with the default identity of the run's model and that file's vector dimension. The fill and the copy
// are one step under the slot's own lock, held for nothing else (no waiting, no I/O), so exactly one
// default identity is made per run however many files finish at once.
class RunIdentitySlot {
 public:
  explicit RunIdentitySlot(std::optional<wire_types::EmbedIdentityIn> initial) : identity_(std::move(initial)) {}
  RunIdentitySlot(const RunIdentitySlot&) = delete;
  RunIdentitySlot& operator=(const RunIdentitySlot&) = delete;

  // The identity for one file's chunk write. `first_vector_dimension` is the number of values of the
  // file's first vector, none when it produced no vector (then an empty slot stays empty).
  std::optional<wire_types::EmbedIdentityIn> identity_for_write(std::string_view model,
                                                                std::optional<std::uint64_t> first_vector_dimension,
                                                                const IndexPolicy& policy);

  std::optional<wire_types::EmbedIdentityIn> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<wire_types::EmbedIdentityIn> identity_;
};

}  // namespace rag_indexer
