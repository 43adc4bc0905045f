#include "rag_indexer/index_run_services.hpp"

#include "embeddings/embed_service.hpp"
#include "hardware/hardware_profiler.hpp"
#include "ollama/client.hpp"

namespace rag_indexer {

IndexRunServices process_run_services(rag_store::RagPool& db, workspace_registry::WorkspaceRegistry& workspaces,
                                      const embed_service::EmbedBatchService& embeddings,
                                      std::shared_ptr<const hardware_profiler::BusyReadings> cpu_load) {
  return IndexRunServices{
      .db = db,
      .workspaces = workspaces,
      .embed_batch = [&embeddings](const std::vector<std::string>& texts, std::string model,
                                   index_signals::IndexCancelFlag cancel) -> boost::asio::awaitable<EmbedBatchResult> {
        // Not a coroutine itself: the operation keeps nothing of this closure.
        return embeddings.embed_batch(texts, std::move(model), std::move(cancel));
      },
      .system_busy = [cpu_load = std::move(cpu_load)] { return cpu_load->system_busy(); },
      .embed_endpoint = [&embeddings] { return embeddings.endpoints().get_embed_ollama_url(); },
      .timings = {},
  };
}

}  // namespace rag_indexer
