#include "rag_indexer/file_pipeline.hpp"

#include <cerrno>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/runtime.hpp"
#include "common/text.hpp"
#include "rag/rag_store_paths.hpp"
#include "rag/rag_store_writes.hpp"
#include "rag_indexer/chunk_embedding.hpp"
#include "rag_indexer/chunker.hpp"
#include "rag_indexer/discovery.hpp"
#include "rag_indexer/index_warnings.hpp"
#include "rag_indexer/index_ids.hpp"
#include "server_core/workspace_registry.hpp"

namespace rag_indexer {

namespace asio = boost::asio;

namespace {

// The result of a blocking step, or the text of the exception that ended it without one.
template <class R>
using StepResult = corvanti::Result<R, std::string>;

// A file's bytes as the read step hands them over: with the binary test done and, for text, its
// content hash, so that a large file is never scanned on the task's own thread.
struct ReadBytes {
  std::string content;
  bool binary = false;
  std::string content_hash;  // empty for binary content
};

// `f` made into a blocking step: what `f` throws is caught on the blocking pool, so only its own
// failure becomes "ended without a result" (a cancellation of the awaiting task is not taken for one).
// Run it with runtime::run_blocking, from a named local: g++ 12 destroys a lambda temporary holding
// owned captures twice when it is an argument inside a co_await expression.
template <class F>
auto guarded(F f) {
  using R = std::invoke_result_t<F>;
  return [f = std::move(f)]() mutable -> StepResult<R> {
    try {
      return f();
    } catch (const std::exception& e) {
      return corvanti::err(std::string(e.what()));
    } catch (...) {
      return corvanti::err(std::string("unknown failure"));
    }
  };
}

corvanti::Err<IndexRunOutcome> stop_failed(std::string_view code) { return corvanti::err(IndexRunOutcome::failed(code)); }

std::uint64_t stored_chunk_count(const rag_store::FileManifestEntry& row) {
  return row.chunk_count < 0 ? 0 : static_cast<std::uint64_t>(row.chunk_count);
}

bool same_policy(const rag_store::FileManifestEntry& row, const IndexPolicy& policy) {
  return row.policy_version == policy.policy_version && row.policy_fingerprint == policy.policy_fingerprint;
}

}  // namespace

corvanti::Result<std::string, FileReadError> read_file_for_index(const std::string& path, std::string_view workspace_id,
                                                                 const workspace_registry::WorkspaceRegistry& registry,
                                                                 std::span<const std::string> roots,
                                                                 std::uint64_t max_file_size) {
  // The path resolved, links included: a link swapped in since discovery leads to its target, which
  // must lie inside the roots like any file. Gone (the file or a folder on its way) is a vanished file.
  auto canonical = canonical_path(path);
  if (!canonical) {
    const int error = canonical.error().code;
    const bool vanished = error == ENOENT || error == ENOTDIR;
    return corvanti::err(FileReadError{vanished ? FileReadFailure::Vanished : FileReadFailure::Other,
                                       std::move(canonical).error().message});
  }
  const auto outside = [] {
    return corvanti::err(FileReadError{FileReadFailure::OutsideRoots, std::string(kPathOutsideWorkspace)});
  };
  if (!registry.is_registered(workspace_id)) return outside();
  if (!workspace_registry::path_within_roots(*canonical, roots)) return outside();
  // Opened without following a link and checked inside the roots again through the descriptor, so a
  // folder swapped for a link after the checks above is caught.
  return read_file_within_roots(*canonical, roots, max_file_size);
}

bool is_binary_content(std::string_view bytes) {
  return bytes.find('\0') != std::string_view::npos || !text::is_valid_utf8(bytes);
}

std::string_view persist_failure_code(const rag_store::Error& failure) {
  return failure.kind == rag_store::ErrorKind::ReindexRequired ? kReindexRequired : kFilePersistFailed;
}

asio::awaitable<FileResult> index_file(const IndexRunServices& services, std::shared_ptr<IndexJob> job,
                                       DiscoveredFile file, std::shared_ptr<const IndexPolicy> policy, std::string model,
                                       std::shared_ptr<RunIdentitySlot> identity) {
  rag_store::RagPool& db = services.db;
  const std::string workspace_id = job->workspace_id();

  // 1-2. Stop checks.
  if (job->cancel_requested()) co_return corvanti::err(IndexRunOutcome::cancelled(kCancelledCode));
  if (!services.workspaces.is_registered(workspace_id)) {
    job->raise_cancel();
    co_return corvanti::err(IndexRunOutcome::cancelled(kWorkspaceInvalidatedCode));
  }

  // 3. The path text and the entry template.
  const std::string path = text::from_utf8_lossy(file.path);
  rag_store::ManifestEntryIn entry;
  entry.path = path;
  entry.root_id = file.root_id;
  entry.relative_path = file.relative_path;
  entry.policy_version = policy->policy_version;
  entry.policy_fingerprint = policy->policy_fingerprint;
  entry.mtime_ns = file.mtime_ns;
  entry.mtime = file.mtime;
  entry.size_bytes = file.size_bytes;

  // A status record: the manifest row with `status`, the chunks deleted or kept.
  auto record = [&](rag_store::ManifestEntryIn row, std::string_view status,
                    bool delete_chunks) -> asio::awaitable<bool> {
    auto step = guarded([&db, workspace_id, row = std::move(row), status = std::string(status), delete_chunks]() {
      return rag_store::record_file_status(db, workspace_id, row, status, delete_chunks).ok();
    });
    auto done = co_await runtime::run_blocking(std::move(step));
    co_return done.ok() && *done;
  };
  const auto skipped = [&](std::uint64_t chunk_count) -> FileResult {
    return FileOutcome{path, chunk_count, false, true};
  };

  // 4. Excluded and too-large files: only their status.
  if (file.status == DiscoveryStatus::Excluded || file.status == DiscoveryStatus::TooLarge) {
    const std::string_view status = file.status == DiscoveryStatus::Excluded ? kStatusExcluded : kStatusSkippedTooLarge;
    if (!co_await record(entry, status, true)) co_return stop_failed(kManifestStatusFailed);
    co_return skipped(0);
  }

  // 5. The stored row.
  auto lookup_step = guarded([&db, workspace_id, path]() { return rag_store::get_manifest_entry(db, workspace_id, path); });
  auto lookup = co_await runtime::run_blocking(std::move(lookup_step));
  if (!lookup.ok() || !lookup->ok()) co_return stop_failed(kManifestLookupFailed);
  const std::optional<rag_store::FileManifestEntry> row = std::move(*lookup).value();

  // 6. Metadata shortcut: unchanged since it was indexed, not read again.
  if (manifest_unchanged(row, file, *policy)) {
    rag_store::ManifestEntryIn unchanged = entry;
    unchanged.content_hash = row->content_hash;
    unchanged.chunk_hash = row->chunk_hash;
    if (!co_await record(std::move(unchanged), kStatusSkippedUnchanged, false)) {
      co_return stop_failed(kManifestStatusFailed);
    }
    co_return skipped(stored_chunk_count(*row));
  }

  // 7. The read.
  auto read_step = guarded([&registry = services.workspaces, policy, file_path = file.path,
                             workspace_id]() -> corvanti::Result<ReadBytes, FileReadError> {
    auto bytes = read_file_for_index(file_path, workspace_id, registry, policy->roots, policy->limits.max_file_size);
    if (!bytes.ok()) return corvanti::err(std::move(bytes).error());
    ReadBytes out;
    out.content = std::move(bytes).value();
    out.binary = is_binary_content(out.content);
    if (!out.binary) out.content_hash = sha256_hex(out.content);
    return out;
  });
  auto read = co_await runtime::run_blocking(std::move(read_step));
  if (!read.ok()) co_return stop_failed(kFileReadWorkerFailed);
  if (!read->ok()) {
    switch (read->error().kind) {
      case FileReadFailure::TooLarge:
        co_return stop_failed(kFileChangedTooLarge);
      case FileReadFailure::Vanished: {
        // Gone since discovery: removed from the index like a deleted path, and the run goes on.
        auto remove_step = guarded([&db, workspace_id, path]() {
          return rag_store::delete_paths_with_manifest(db, workspace_id, std::vector<std::string>{path}).ok();
        });
        auto removed = co_await runtime::run_blocking(std::move(remove_step));
        if (!removed.ok() || !*removed) co_return stop_failed(kManifestStatusFailed);
        co_return FileOutcome{path, 0, true, false};
      }
      case FileReadFailure::OutsideRoots:
      case FileReadFailure::Other:
        break;
    }
    co_return stop_failed(kFileReadFailed);
  }
  ReadBytes bytes = std::move(*read).value();

  // 8. Binary test (made by the read step).
  if (bytes.binary) {
    if (!co_await record(entry, kStatusSkippedBinary, true)) co_return stop_failed(kManifestStatusFailed);
    co_return skipped(0);
  }

  // 9-10. Content shortcut: the same bytes as stored (only touched). The hash is the read step's.
  entry.content_hash = std::move(bytes.content_hash);
  if (row && !policy->limits.full && row->content_hash == entry.content_hash && row->size_bytes == file.size_bytes &&
      same_policy(*row, *policy)) {
    rag_store::ManifestEntryIn unchanged = entry;
    unchanged.chunk_hash = row->chunk_hash;
    if (!co_await record(std::move(unchanged), kStatusSkippedUnchanged, false)) {
      co_return stop_failed(kManifestStatusFailed);
    }
    co_return skipped(stored_chunk_count(*row));
  }

  // 11-12. Chunks and their vectors. The chunking runs on the blocking pool with the bytes it owns (a
  // file of many megabytes takes long enough to hold up the other requests of the task's thread).
  auto chunk_step = [content = std::move(bytes.content), limits = policy->limits]() {
    return chunk_text(content, limits);
  };
  std::vector<TextChunk> chunks = co_await runtime::run_blocking(std::move(chunk_step));
  auto embedded = co_await embed_chunks(services, chunks, model, job, path);
  if (!embedded) co_return corvanti::err(std::move(embedded).error());
  EmbedVectors vectors = std::move(embedded).value();

  // 13. The run's identity, made by the first file that has vectors.
  std::optional<std::uint64_t> dimension;
  if (!vectors.empty()) dimension = vectors.front().size();
  std::optional<wire_types::EmbedIdentityIn> write_identity = identity->identity_for_write(model, dimension, *policy);

  // 14-16. Rows and entry.
  // The hash first: the rows take the chunks' texts.
  entry.chunk_hash = chunk_set_hash(chunks);
  std::vector<rag_store::RagChunkIn> rows = build_chunk_rows(file, std::move(chunks), std::move(vectors));
  entry.last_status = std::string(kStatusIndexed);

  // 17-18. Writing.
  co_await job->publish([](IndexProgressSnapshot& s) {
    s.phase = IndexPhase::Persisting;
    s.state = IndexJobState::Writing;
  });
  auto write_step = guarded([&db, workspace_id, entry = std::move(entry), rows = std::move(rows),
                             write_identity = std::move(write_identity)]() {
    return rag_store::upsert_file_chunks(db, workspace_id, entry, rows, write_identity);
  });
  auto written = co_await runtime::run_blocking(std::move(write_step));

  // 19. A failed write.
  rag_store::Error failure;
  if (!written.ok()) {
    failure = rag_store::Error(fmt::format("RAG SQLite worker failed: {}", written.error()));
  } else if (!written->ok()) {
    failure = written->error();
  } else {
    co_return FileOutcome{path, static_cast<std::uint64_t>(written->value()), true, false};
  }
  error_file_persistence_failed(path, failure.message);
  co_return stop_failed(persist_failure_code(failure));
}

}  // namespace rag_indexer
