#include "rag_indexer/index_run_services.hpp"

namespace rag_indexer {

// Placeholder until the pipeline lands: every file stops its run.
boost::asio::awaitable<FileResult> index_file(const IndexRunServices&, std::shared_ptr<IndexJob>, DiscoveredFile,
                                              std::shared_ptr<const IndexPolicy>, std::string,
                                              std::shared_ptr<RunIdentitySlot>) {
  co_return corvanti::err(IndexRunOutcome::failed("file_read_failed"));
}

}  // namespace rag_indexer
