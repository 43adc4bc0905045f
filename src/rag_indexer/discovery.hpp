#pragma once
// Discovery: which files an index run visits. The full walk builds the run's policy, walks every root
// and lists each file it finds with the status that tells the per-file pipeline what to do with it;
// the list is de-duplicated by canonical path and sorted by path. Also the file lists (indexed names
// and extensions, names that may hold secrets) and the small per-file operations of the pipeline
// (unchanged test, chunk language, batch texts, chunk rows).
//
// The walk, per folder and per entry in name order: links are never followed (a link is recognised
// before anything resolves it, so a dangling link is passed over like any other); folders of the skip
// list are not entered; a file outside the allow list is not listed at all; a file reachable from two
// roots is listed once, through the first root in the list. Exclusion rules never keep the walk out of
// a folder: the files below carry `Excluded`. An entry that vanishes between the listing and its
// metadata read is passed over (as if it had not been listed).
//
// Discovery is plain blocking code (file system, the registry's lock for a moment): the run starts it
// as one task on the blocking pool (runtime::run_blocking). It reads the cancel flag before each root,
// each folder and each entry, and the workspace's registration before each root and each folder.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "rag/rag_store_writes.hpp"
#include "rag_indexer/chunker.hpp"
#include "rag_indexer/index_policy.hpp"

namespace workspace_registry {
class WorkspaceRegistry;
}

namespace rag_indexer {

enum class DiscoveryStatus : std::uint8_t {
  Index = 0,     // read, chunk, embed and store
  Excluded = 1,  // a rule, a sensitive name, or (changed paths only) the allow list keeps it out
  TooLarge = 2,  // larger than the policy's max_file_size
};

struct DiscoveredFile {
  std::string path;           // canonical absolute path (the file system's bytes); the key for de-dup and sort
  std::string root_id;        // the root it was found through
  std::string relative_path;  // "/"-joined names below that root (invalid UTF-8 replaced by U+FFFD)
  std::int64_t mtime_ns = 0;  // seconds * 1e9 + nanoseconds; saturated; 0 before the epoch
  double mtime = 0.0;         // mtime_ns / 1e9
  std::int64_t size_bytes = 0;
  DiscoveryStatus status = DiscoveryStatus::Index;
  friend bool operator==(const DiscoveredFile&, const DiscoveredFile&) = default;
};

struct DiscoveryResult {
  IndexPolicy policy;
  std::vector<DiscoveredFile> files;
};

// ---- file lists ----

// The allow list, on the name with ASCII letters lower-cased: sensitive names pass (they are listed as
// Excluded); the whole names makefile, rakefile, justfile, gemfile, dockerfile, cmakelists.txt pass;
// otherwise the extension must be one of the 43 of the list (c h rs ts js py kt go cc cs rb sh md tsx
// jsx mjs cjs kts cpp hpp php sql zsh ps1 yml xml css txt java dart bash fish psd1 psm1 json yaml toml
// html scss less swift scala jsonc).
bool is_indexable_name(std::string_view name);

// Names that may hold secrets, on the name with ASCII letters lower-cased: ".env" or ".env.*"; ending in
// ".pem", ".key", ".p12" or ".pfx"; "id_rsa" or "id_ed25519"; containing "credentials" or "secret".
bool is_sensitive_name(std::string_view name);

// The extension of a file name: the text after its last "."; none when there is no "." or the only
// one is the first character (".bashrc"); empty for "notes.".
std::optional<std::string_view> file_extension(std::string_view name);

// The order of discovered files: paths compared component by component, each by its bytes, a path
// that is a prefix of another first ("src/a.rs" before "src.md").
bool path_less(std::string_view a, std::string_view b);
void sort_by_path(std::vector<DiscoveredFile>& files);

// The status of a file found by the walk (after the allow list): a rule, then a sensitive name, then
// the size.
DiscoveryStatus walk_status(std::string_view relative_path, std::string_view name, std::int64_t size_bytes,
                            const IndexPolicy& policy);

// ---- the walk ----

// What a walk works with, shared by the folders of one discovery.
struct WalkContext {
  const workspace_registry::WorkspaceRegistry& registry;
  std::string_view workspace_id;
  const IndexPolicy& policy;
  const std::atomic<bool>& cancel;
  std::unordered_set<std::string>& seen;  // canonical paths already listed
  std::vector<DiscoveredFile>& files;     // appended to, in walk order
};

// Walks one folder and everything below it (an explicit stack: any depth, one listing open at a time),
// appending the files it lists. Fails with "cancelled", "workspace_invalidated" (no longer registered,
// or the folder lies outside the policy's roots) or the file system's error (a folder that cannot be
// canonicalized or listed, an entry whose metadata cannot be read).
corvanti::Status<std::string> walk_directory(const std::string& directory, std::string_view root_id,
                                             std::string_view base, WalkContext& context);

// The full walk: builds the policy (index_policy.hpp), walks every root in order, sorts. Blocking.
corvanti::Result<DiscoveryResult, std::string> discover_files(const workspace_registry::WorkspaceRegistry& registry,
                                                              const PolicyInputs& inputs, const std::atomic<bool>& cancel);

// ---- for the per-file pipeline ----

// True when the file can be skipped as unchanged: a row is stored, the run is not full, the row's
// last_status is "indexed", its mtime_ns and size_bytes equal the file's, and its policy version and
// fingerprint equal the policy's.
bool manifest_unchanged(const std::optional<rag_store::FileManifestEntry>& row, const DiscoveredFile& file,
                        const IndexPolicy& policy);

// The chunk language of a path: the extension of its final name, ASCII-lower-cased, when it is valid
// UTF-8; none without one.
std::optional<std::string> language_for_path(std::string_view path);

// The texts of a run of consecutive chunks, copied, in order.
std::vector<std::string> batch_texts(std::span<const TextChunk> chunks);

// One chunk row per (chunk, vector) pair, in order, up to the shorter list; the vectors are moved out.
std::vector<rag_store::RagChunkIn> build_chunk_rows(const DiscoveredFile& file, std::span<const TextChunk> chunks,
                                                    std::vector<std::vector<float>>&& vectors);
// The same rows with the chunks' texts moved out of them instead of copied (the chunks' line numbers
// are left as they were).
std::vector<rag_store::RagChunkIn> build_chunk_rows(const DiscoveredFile& file, std::vector<TextChunk>&& chunks,
                                                    std::vector<std::vector<float>>&& vectors);

}  // namespace rag_indexer
