#pragma once
// The query embedding of the retrieval search: one vector for the query text, from the cache when an
// identical search ran in the last 30 seconds, shared with identical searches running at the same
// time (single flight), otherwise computed by one engine call that passes the embed traffic gate as
// an interactive query and holds the engine permit (so a running generation refuses it, and
// background indexing yields to it).
//
// Runs in the search request's task; holds no lock across a suspension. A client that goes away
// while its search leads a flight cancels the engine call: the gate slot and the engine permit are
// given back and the waiters wake (and answer "embed_singleflight_failed", since nothing was cached).

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "routes/rag.hpp"
#include "server_core/api_error.hpp"

namespace routes::rag {

inline constexpr std::size_t kMaxQueryBytes = 100'000;
inline constexpr std::size_t kMaxQueryDimensions = 4096;
inline constexpr std::string_view kDefaultQueryModel = "nomic-embed-text";

using QueryVector = corvanti::Result<std::vector<float>, api_error::ApiError>;

// The vector of the query (the first vector of the engine's answer, 1 to 4096 floats). Checks, in
// order: the query's length (400 "query_too_large"), the model (none: "nomic-embed-text"; refused by
// the model-name check: 400 "validation_failed"). Then the cache, the flight registry, and for the
// leader the engine call: 429 "embed_busy" (the gate's refusal), 500 "embed_failed" (not sent or not
// answered), 502 "embed_failed" (a status outside 2xx), 500 "embed_parse_failed", 500 "embed_empty",
// 400 "embed_dimension_too_large". A waiter answers 504 "embed_singleflight_timeout" after 60 seconds
// or 500 "embed_singleflight_failed" when its leader cached nothing.
asio::awaitable<QueryVector> embed_query(const RagServices& s, std::optional<std::string> model,
                                         std::string_view workspace_id, std::string_view query,
                                         std::string_view identity_text, std::string endpoint);

}  // namespace routes::rag
