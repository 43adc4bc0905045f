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


// A status record (the manifest row with `status`, the chunks deleted or kept) run on the blocking
// pool: false when it failed or ended without a result.
bool record_status(rag_store::RagPool& db, const std::string& workspace_id, const rag_store::ManifestEntryIn& row,
                   std::string_view status, bool delete_chunks) {
  auto done = guarded([&] { return rag_store::record_file_status(db, workspace_id, row, status, delete_chunks).ok(); })();
  return done.ok() && *done;
}

// What a file brings into the blocking task before its embedding and what it takes back: the file and
// its entry template, then either the file's result (an outcome or a stop: the steps up to the content
// shortcut ended it) or its chunks, with the entry's content hash set.
struct PreparedFile {
  DiscoveredFile file;
  rag_store::ManifestEntryIn entry;
  std::optional<FileResult> finished;
  std::vector<TextChunk> chunks;
};

// The steps from the manifest lookup to the chunking, each with the failure code it had as a blocking
// task of its own. Runs on the blocking pool.
void prepare_file(rag_store::RagPool& db, const workspace_registry::WorkspaceRegistry& registry,
                  const std::string& workspace_id, const std::string& path, const IndexPolicy& policy,
                  PreparedFile& out) {
  const DiscoveredFile& file = out.file;
  rag_store::ManifestEntryIn& entry = out.entry;
  const auto finish = [&](FileResult result) { out.finished.emplace(std::move(result)); };
  const auto skipped = [&](std::uint64_t chunk_count) { finish(FileOutcome{path, chunk_count, false, true}); };
  const auto record_or_stop = [&](rag_store::ManifestEntryIn row, std::string_view status, bool delete_chunks) {
    if (!record_status(db, workspace_id, row, status, delete_chunks)) {
      finish(stop_failed(kManifestStatusFailed));
      return false;
    }
    return true;
  };

  // 5. The stored row.
  auto lookup = guarded([&] { return rag_store::get_manifest_entry(db, workspace_id, path); })();
  if (!lookup.ok() || !lookup->ok()) return finish(stop_failed(kManifestLookupFailed));
  const std::optional<rag_store::FileManifestEntry> row = std::move(*lookup).value();

  // 6. Metadata shortcut: unchanged since it was indexed, not read again.
  if (manifest_unchanged(row, file, policy)) {
    rag_store::ManifestEntryIn unchanged = entry;
    unchanged.content_hash = row->content_hash;
    unchanged.chunk_hash = row->chunk_hash;
    if (record_or_stop(std::move(unchanged), kStatusSkippedUnchanged, false)) skipped(stored_chunk_count(*row));
    return;
  }

  // 7. The read, with the binary test and, for text, the content hash.
  auto read = guarded([&]() -> corvanti::Result<ReadBytes, FileReadError> {
    auto bytes = read_file_for_index(file.path, workspace_id, registry, policy.roots, policy.limits.max_file_size);
    if (!bytes.ok()) return corvanti::err(std::move(bytes).error());
    ReadBytes read_out;
    read_out.content = std::move(bytes).value();
    read_out.binary = is_binary_content(read_out.content);
    if (!read_out.binary) read_out.content_hash = sha256_hex(read_out.content);
    return read_out;
  })();
  if (!read.ok()) return finish(stop_failed(kFileReadWorkerFailed));
  if (!read->ok()) {
    switch (read->error().kind) {
      case FileReadFailure::TooLarge:
        return finish(stop_failed(kFileChangedTooLarge));
      case FileReadFailure::Vanished: {
        // Gone since discovery: removed from the index like a deleted path, and the run goes on.
        auto removed = guarded([&] {
          return rag_store::delete_paths_with_manifest(db, workspace_id, std::vector<std::string>{path}).ok();
        })();
        if (!removed.ok() || !*removed) return finish(stop_failed(kManifestStatusFailed));
        return finish(FileOutcome{path, 0, true, false});
      }
      case FileReadFailure::OutsideRoots:
      case FileReadFailure::Other:
        break;
    }
    return finish(stop_failed(kFileReadFailed));
  }
  ReadBytes bytes = std::move(*read).value();

  // 8. Binary test.
  if (bytes.binary) {
    if (record_or_stop(entry, kStatusSkippedBinary, true)) skipped(0);
    return;
  }

  // 9-10. Content shortcut: the same bytes as stored (only touched).
  entry.content_hash = std::move(bytes.content_hash);
  if (row && !policy.limits.full && row->content_hash == entry.content_hash && row->size_bytes == file.size_bytes &&
      same_policy(*row, policy)) {
    rag_store::ManifestEntryIn unchanged = entry;
    unchanged.chunk_hash = row->chunk_hash;
    if (record_or_stop(std::move(unchanged), kStatusSkippedUnchanged, false)) skipped(stored_chunk_count(*row));
    return;
  }

  // 11. Chunks (what the chunker throws ends the blocking task, as it ended the chunking task).
  out.chunks = chunk_text(bytes.content, policy.limits);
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

  const auto skipped = [&](std::uint64_t chunk_count) -> FileResult {
    return FileOutcome{path, chunk_count, false, true};
  };

  // 4. Excluded and too-large files: only their status.
  if (file.status == DiscoveryStatus::Excluded || file.status == DiscoveryStatus::TooLarge) {
    const std::string_view status = file.status == DiscoveryStatus::Excluded ? kStatusExcluded : kStatusSkippedTooLarge;
    auto record_step = [&db, workspace_id, row = entry, status]() { return record_status(db, workspace_id, row, status, true); };
    if (!co_await runtime::run_blocking(std::move(record_step))) co_return stop_failed(kManifestStatusFailed);
    co_return skipped(0);
  }

  // 5-11. From the stored row to the chunks, in one blocking task: the file, its entry template and the
  // policy go in and come back with what the steps found.
  auto prepare_step = [&db, &registry = services.workspaces, workspace_id, path, policy,
                       prepared = PreparedFile{std::move(file), std::move(entry), std::nullopt, {}}]() mutable {
    prepare_file(db, registry, workspace_id, path, *policy, prepared);
    return std::move(prepared);
  };
  PreparedFile prepared = co_await runtime::run_blocking(std::move(prepare_step));
  if (prepared.finished) co_return std::move(*prepared.finished);
  file = std::move(prepared.file);
  entry = std::move(prepared.entry);
  std::vector<TextChunk> chunks = std::move(prepared.chunks);

  // 12. The vectors.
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

  // 17-18. Writing: the snapshot's persist and the chunk write in one blocking task, in that order.
  auto write_step = guarded([&db, workspace_id, entry = std::move(entry), rows = std::move(rows),
                             write_identity = std::move(write_identity)]() {
    return rag_store::upsert_file_chunks(db, workspace_id, entry, rows, write_identity);
  });
  auto written = co_await job->publish_then(
      [](IndexProgressSnapshot& s) {
        s.phase = IndexPhase::Persisting;
        s.state = IndexJobState::Writing;
      },
      std::move(write_step));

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
