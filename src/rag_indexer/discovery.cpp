#include "rag_indexer/discovery.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <limits>
#include <utility>

#include "common/text.hpp"
#include "rag_indexer/index_ids.hpp"
#include "rag_indexer/index_job.hpp"
#include "server_core/workspace_registry.hpp"

namespace rag_indexer {

namespace {

constexpr std::array<std::string_view, 6> kIndexableNames = {"makefile", "rakefile",   "justfile",
                                                             "gemfile",  "dockerfile", "cmakelists.txt"};

constexpr std::array<std::string_view, 43> kIndexableExtensions = {
    "c",    "h",    "rs",   "ts",   "js",   "py",   "kt",   "go",   "cc",    "cs",    "rb",
    "sh",   "md",   "tsx",  "jsx",  "mjs",  "cjs",  "kts",  "cpp",  "hpp",   "php",   "sql",
    "zsh",  "ps1",  "yml",  "xml",  "css",  "txt",  "java", "dart", "bash",  "fish",  "psd1",
    "psm1", "json", "yaml", "toml", "html", "scss", "less", "swift", "scala", "jsonc"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A name as text: invalid UTF-8 replaced by U+FFFD.
std::string name_text(std::string_view name) {
  return text::is_valid_utf8(name) ? std::string(name) : text::from_utf8_lossy(name);
}

}  // namespace

// ---- file lists ----

std::optional<std::string_view> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_sensitive_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  const std::string_view n = lower;
  if (n == ".env" || n.starts_with(".env.")) return true;
  for (std::string_view end : {".pem", ".key", ".p12", ".pfx"}) {
    if (n.ends_with(end)) return true;
  }
  if (n == "id_rsa" || n == "id_ed25519") return true;
  return n.find("credentials") != std::string_view::npos || n.find("secret") != std::string_view::npos;
}

bool is_indexable_name(std::string_view name) {
  if (is_sensitive_name(name)) return true;
  const std::string lower = text::ascii_lower(name);
  if (one_of(kIndexableNames, lower)) return true;
  auto ext = file_extension(lower);
  return ext && ext->size() >= 1 && ext->size() <= 5 && text::is_valid_utf8(*ext) && one_of(kIndexableExtensions, *ext);
}

bool path_less(std::string_view a, std::string_view b) {
  // Component order is byte order with "/" taken as lower than every other byte: paths hold no NUL
  // and no empty components.
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    const unsigned ca = a[i] == '/' ? 0u : static_cast<unsigned char>(a[i]);
    const unsigned cb = b[i] == '/' ? 0u : static_cast<unsigned char>(b[i]);
    return ca < cb;
  }
  return a.size() < b.size();
}

void sort_by_path(std::vector<DiscoveredFile>& files) {
  std::sort(files.begin(), files.end(),
            [](const DiscoveredFile& x, const DiscoveredFile& y) { return path_less(x.path, y.path); });
}

DiscoveryStatus walk_status(std::string_view relative_path, std::string_view name, std::int64_t size_bytes,
                            const IndexPolicy& policy) {
  if (policy.rules.is_excluded(relative_path)) return DiscoveryStatus::Excluded;
  if (is_sensitive_name(name)) return DiscoveryStatus::Excluded;
  if (static_cast<std::uint64_t>(size_bytes) > policy.limits.max_file_size) return DiscoveryStatus::TooLarge;
  return DiscoveryStatus::Index;
}

// ---- the walk ----

corvanti::Status<std::string> walk_directory(const std::string& directory, std::string_view root_id,
                                             std::string_view base, WalkContext& context) {
  const auto cancelled = [&] { return context.cancel.load(std::memory_order_relaxed); };
  const auto& roots = context.policy.roots;

  struct Frame {
    std::string path;  // canonical
    std::string base;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // Starts a folder's walk. Below a canonical folder that lies inside the roots, an entry that is not
  // a link is canonical and inside the roots as it is, so only the starting folder is resolved.
  auto enter = [&](std::string path, std::string rel, bool resolved) -> corvanti::Status<std::string> {
    if (cancelled()) return corvanti::err(std::string(kCancelledCode));
    if (!resolved) {
      auto canonical = canonical_path(path);
      if (!canonical) return corvanti::err(std::move(canonical).error().message);
      path = std::move(*canonical);
      if (!canonical_within_roots(path, roots)) {
        return corvanti::err(std::string(kWorkspaceInvalidatedCode));
      }
    }
    if (!context.registry.is_registered(context.workspace_id)) return corvanti::err(std::string(kWorkspaceInvalidatedCode));
    auto names = sorted_listing(path);
    if (!names) return corvanti::err(std::move(names).error().message);
    stack.push_back(Frame{std::move(path), std::move(rel), std::move(*names)});
    return corvanti::ok_unit;
  };

  if (auto s = enter(directory, std::string(base), false); !s) return s;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.names.size()) {
      stack.pop_back();
      continue;
    }
    if (cancelled()) return corvanti::err(std::string(kCancelledCode));
    const std::string& raw_name = frame.names[frame.next++];
    std::string path = child_path(frame.path, raw_name);
    auto facts = read_facts_no_follow(path);
    if (!facts) {
      if (facts.error().code == ENOENT) continue;  // gone since the listing was read
      return corvanti::err(std::move(facts).error().message);
    }
    if (facts->kind == EntryKind::Link) continue;

    std::string name = name_text(raw_name);
    std::string part = name;
    std::replace(part.begin(), part.end(), '\\', '/');
    std::string rel = join_relative(frame.base, part);

    if (facts->kind == EntryKind::Directory) {
      if (is_skipped_dir_name(name)) continue;
      if (auto s = enter(std::move(path), std::move(rel), true); !s) return s;
      continue;
    }
    if (!is_indexable_name(name)) continue;
    if (!context.seen.insert(path).second) continue;
    DiscoveredFile file;
    file.status = walk_status(rel, name, facts->size_bytes, context.policy);
    file.path = std::move(path);
    file.root_id = std::string(root_id);
    file.relative_path = std::move(rel);
    file.mtime_ns = facts->mtime_ns;
    file.mtime = static_cast<double>(facts->mtime_ns) / 1e9;
    file.size_bytes = facts->size_bytes;
    context.files.push_back(std::move(file));
  }
  return corvanti::ok_unit;
}

corvanti::Result<DiscoveryResult, std::string> discover_files(const workspace_registry::WorkspaceRegistry& registry,
                                                              const PolicyInputs& inputs, const std::atomic<bool>& cancel) {
  const std::string_view workspace_id = inputs.workspace_id;
  auto policy = build_index_policy(registry, inputs, cancel);
  if (!policy) return corvanti::err(std::move(policy).error());
  DiscoveryResult result{std::move(*policy), {}};
  std::unordered_set<std::string> seen;
  WalkContext context{registry, workspace_id, result.policy, cancel, seen, result.files};
  for (const std::string& root : result.policy.roots) {
    if (cancel.load(std::memory_order_relaxed)) return corvanti::err(std::string(kCancelledCode));
    if (!registry.is_registered(workspace_id)) return corvanti::err(std::string(kWorkspaceInvalidatedCode));
    const std::string id = root_id_for(root);
    if (auto s = walk_directory(root, id, "", context); !s) return corvanti::err(std::move(s).error());
  }
  sort_by_path(result.files);
  return result;
}

// ---- for the per-file pipeline ----

bool manifest_unchanged(const std::optional<rag_store::FileManifestEntry>& row, const DiscoveredFile& file,
                        const IndexPolicy& policy) {
  return row && !policy.limits.full && row->last_status == "indexed" && row->mtime_ns == file.mtime_ns &&
         row->size_bytes == file.size_bytes && row->policy_version == policy.policy_version &&
         row->policy_fingerprint == policy.policy_fingerprint;
}

std::optional<std::string> language_for_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto ext = file_extension(name);
  if (!ext || !text::is_valid_utf8(*ext)) return std::nullopt;
  return text::ascii_lower(*ext);
}

std::vector<std::string> batch_texts(std::span<const TextChunk> chunks) {
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const TextChunk& c : chunks) out.push_back(c.text);
  return out;
}

namespace {

// The rows of build_chunk_rows, each content taken from its chunk by `take_text` (a copy or a move).
template <class Chunks, class TakeText>
std::vector<rag_store::RagChunkIn> make_chunk_rows(const DiscoveredFile& file, Chunks& chunks,
                                                   std::vector<std::vector<float>>& vectors, TakeText take_text) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const std::size_t n = std::min(chunks.size(), vectors.size());
  const std::string path = name_text(file.path);
  const std::optional<std::string> language = language_for_path(file.path);
  std::vector<rag_store::RagChunkIn> rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    rag_store::RagChunkIn row;
    row.path = path;
    row.content = take_text(chunks[i]);
    row.embedding = std::move(vectors[i]);
    row.root_id = file.root_id;
    row.relative_path = file.relative_path;
    row.language = language;
    row.start_line = static_cast<std::int64_t>(std::min(chunks[i].start_line, kMax));
    row.end_line = static_cast<std::int64_t>(std::min(chunks[i].end_line, kMax));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::vector<rag_store::RagChunkIn> build_chunk_rows(const DiscoveredFile& file, std::span<const TextChunk> chunks,
                                                    std::vector<std::vector<float>>&& vectors) {
  return make_chunk_rows(file, chunks, vectors, [](const TextChunk& c) { return c.text; });
}

std::vector<rag_store::RagChunkIn> build_chunk_rows(const DiscoveredFile& file, std::vector<TextChunk>&& chunks,
                                                    std::vector<std::vector<float>>&& vectors) {
  return make_chunk_rows(file, chunks, vectors, [](TextChunk& c) { return std::move(c.text); });
}

}  // namespace rag_indexer
