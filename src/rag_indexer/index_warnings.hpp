#pragma once
// The warnings of the indexer: structured events at WARN (one at ERROR) under the target rag_indexer,
// each with its fixed message and named fields (texts made safe for a log line). Written only when the
// logging filter lets events of that level and target through.

#include <cstdint>
#include <string_view>

namespace rag_indexer {

// "failed to persist index snapshot" error=<the persist failure>
void warn_persist_failed(std::string_view error);
// "embedding watchdog deadline exceeded" path=<the file's path>
void warn_watchdog_deadline(std::string_view path);
// "direct embedding retry budget exhausted" code=<last failure code> retries=<failed attempts>
void warn_retry_budget_exhausted(std::string_view code, std::uint64_t retries);
// "direct embedding failed" code=<the failure code>
void warn_direct_embedding_failed(std::string_view code);
// ERROR "file persistence failed" path=<the file's path> error=<the store's message>
void error_file_persistence_failed(std::string_view path, std::string_view error);

}  // namespace rag_indexer
