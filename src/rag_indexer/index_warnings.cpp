#include "rag_indexer/index_warnings.hpp"

#include "common/logging.hpp"
#include "common/text.hpp"

namespace rag_indexer {

namespace {

// The indexer's events carry the short target "rag_indexer" (not the module path), so that a log
// filter selects them by that name. Warnings are rare: the facility's own cache finds the logger each
// time.
std::shared_ptr<spdlog::logger> logger() { return logging::get_target("rag_indexer"); }

}  // namespace

void warn_persist_failed(std::string_view error) {
  logger()->warn("failed to persist index snapshot error={}", text::loggable(error));
}

void warn_watchdog_deadline(std::string_view path) {
  logger()->warn("embedding watchdog deadline exceeded path={}", text::loggable(path));
}

void warn_retry_budget_exhausted(std::string_view code, std::uint64_t retries) {
  logger()->warn("direct embedding retry budget exhausted code={} retries={}", text::loggable(code), retries);
}

void warn_direct_embedding_failed(std::string_view code) {
  logger()->warn("direct embedding failed code={}", text::loggable(code));
}

void error_file_persistence_failed(std::string_view path, std::string_view error) {
  logger()->error("file persistence failed path={} error={}", text::loggable(path), text::loggable(error));
}

}  // namespace rag_indexer
