#pragma once
// What an index run shares with the services it calls (the batch embedding service among them): its
// cancel flag and the diagnostics switch of indexing. Kept here, below both, so that neither needs
// the other's library.

#include <atomic>
#include <memory>
#include <string_view>

namespace index_signals {

// The cancel flag of one index run: raised by a cancel request or the invalidation of the
// workspace, never lowered again. Shared on its own, so that a blocking task or the batch embedding
// service can hold it without the job's handle.
using IndexCancelFlag = std::shared_ptr<std::atomic<bool>>;

// The diagnostics switch of indexing: CORVANTI_RAG_DIAGNOSTICS, read at every call; on when its value,
// trimmed of white space and ASCII-lower-cased, is "1", "on", "yes" or "true".
inline constexpr std::string_view kDiagnosticsVariable = "CORVANTI_RAG_DIAGNOSTICS";
bool rag_diagnostics_enabled();

}  // namespace index_signals
