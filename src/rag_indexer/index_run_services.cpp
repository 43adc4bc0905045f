#include "rag_indexer/index_run_services.hpp"

#include "embeddings/embed_service.hpp"
#include "hardware/hardware_profiler.hpp"
#include "ollama/client.hpp"

namespace rag_indexer {

IndexRunServices process_run_services(rag_store::RagPool& db, workspace_registry::WorkspaceRegistry& workspaces,
                                      std::shared_ptr<const hardware_profiler::BusyReadings> cpu_load) {
  return IndexRunServices{
      .db = db,
      .workspaces = workspaces,
      .embed_batch = [](const std::vector<std::string>& texts, std::string model,
                        index_signals::IndexCancelFlag cancel) -> boost::asio::awaitable<EmbedBatchResult> {
        co_return co_await embed_service::embed_batch(texts, std::move(model), std::move(cancel));
      },
      .system_busy = [cpu_load = std::move(cpu_load)] { return cpu_load->system_busy(); },
      .embed_endpoint = [] { return ollama::client::get_embed_ollama_url(); },
      .timings = {},
  };
}

}  // namespace rag_indexer
