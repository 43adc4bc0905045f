#pragma once
// The diagnostics of index runs: the switch (CORVANTI_RAG_DIAGNOSTICS, read at every use) and the one
// event a run writes, once its embedding identity is settled and before its first file, while the
// switch is on:
//
//   INFO rag_diagnostics: RAG index runtime configuration workspace_id=.. model=.. mode=..
//     endpoint_kind=local|remote max_concurrency=.. max_file_size=.. max_chunk_bytes=..
//     max_chunk_chars=.. max_chunk_lines=<chunk_lines> overlap_chars=.. overlap_lines=<chunk_overlap>
//     max_chunks_per_file=..
//
// endpoint_kind tells whether the embedding endpoint of the moment is local (127.0.0.0/8, ::1,
// localhost and names ending in ".localhost") or remote (anything else, a text that does not parse
// included).

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/index_signals.hpp"
#include "rag_indexer/index_limits.hpp"
#include "rag_indexer/index_run_services.hpp"

namespace rag_indexer {

// True while CORVANTI_RAG_DIAGNOSTICS is on: trimmed of white space and ASCII-lower-cased, one of "1",
// "on", "yes", "true".
inline bool rag_diagnostics_enabled() { return index_signals::rag_diagnostics_enabled(); }

// The mode a run reports: the request's `mode` when it has one, else the run's own ("full" or
// "incremental").
std::string runtime_mode(const std::optional<std::string>& requested, std::string_view run_mode);

// The event's message with its fields, in their order (texts made safe for a log line).
std::string runtime_configuration_message(std::string_view workspace_id, std::string_view model, std::string_view mode,
                                          std::string_view endpoint_kind, const IndexPolicyLimits& limits);

// Writes the event when the switch is on; reads the embedding endpoint (services.embed_endpoint) only
// then. Nothing when it is off.
boost::asio::awaitable<void> log_runtime_configuration(const IndexRunServices& services, std::string workspace_id,
                                                       std::string model, std::string mode, IndexPolicyLimits limits);

}  // namespace rag_indexer
