/*
 * Builds and writes the one runtime-configuration event of an index run: the reported mode, the
 * message with its fields, and the guarded write.
 */
#include "rag_indexer/run_diagnostics.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "ollama/url.hpp"

namespace rag_indexer {

std::string runtime_mode(const std::optional<std::string>& requested, std::string_view run_mode) {
  return requested ? *requested : std::string(run_mode);
}

std::string runtime_configuration_message(std::string_view workspace_id, std::string_view model, std::string_view mode,
                                          std::string_view endpoint_kind, const IndexPolicyLimits& limits) {
  // The texts go through text::loggable, while endpoint_kind is one of two fixed words. The fields
  // max_chunk_lines and overlap_lines carry chunk_lines and chunk_overlap.
  return fmt::format(
      "RAG index runtime configuration workspace_id={} model={} mode={} endpoint_kind={} max_concurrency={} "
      "max_file_size={} max_chunk_bytes={} max_chunk_chars={} max_chunk_lines={} overlap_chars={} overlap_lines={} "
      "max_chunks_per_file={}",
      text::loggable(workspace_id), text::loggable(model), text::loggable(mode), endpoint_kind, limits.max_concurrency,
      limits.max_file_size, limits.max_chunk_bytes, limits.max_chunk_chars, limits.chunk_lines, limits.overlap_chars,
      limits.chunk_overlap, limits.max_chunks_per_file);
}

boost::asio::awaitable<void> log_runtime_configuration(const IndexRunServices& services, std::string workspace_id,
                                                       std::string model, std::string mode, IndexPolicyLimits limits) {
  // The switch is tested before the endpoint is awaited, so a run with diagnostics off never reads
  // it. The level test comes after, so the message is formatted only when INFO passes for
  // rag_diagnostics.
  if (!rag_diagnostics_enabled()) co_return;
  const std::string endpoint = co_await services.embed_endpoint();
  const std::string_view kind = ollama::client::is_remote_url(endpoint) ? "remote" : "local";
  const auto log = logging::get_target("rag_diagnostics");
  if (!log->should_log(spdlog::level::info)) co_return;
  log->info("{}", runtime_configuration_message(workspace_id, model, mode, kind, limits));
}

}  // namespace rag_indexer
