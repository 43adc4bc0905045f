#include "rag_indexer/index_ids.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace rag_indexer {

namespace {

// 8 bytes, least significant first.
std::string_view little_endian(std::uint64_t v, char (&out)[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return std::string_view(out, 8);
}

constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::int64_t as_signed(std::uint64_t v) { return static_cast<std::int64_t>(std::min(v, kMaxSigned)); }

}  // namespace

std::string new_run_id() { return uuid::hyphenated(uuid::random_v4()); }

std::string sha256_hex(std::string_view bytes) { return sha256::hex(bytes); }

std::string root_id_for(std::string_view root_path) {
  std::string t = text::is_valid_utf8(root_path) ? std::string(root_path) : text::from_utf8_lossy(root_path);
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return sha256::Hasher().update(t).hex_prefix(kRootIdDigits);
}

ChunkSetHasher& ChunkSetHasher::add(std::uint64_t start_line, std::uint64_t end_line, std::string_view text) {
  char buf[8];
  hasher_.update(little_endian(start_line, buf));
  hasher_.update(little_endian(end_line, buf));
  hasher_.update(text);
  return *this;
}

std::string limits_text(const IndexPolicyLimits& l) {
  return fmt::format("{}:{}:{}:{}:{}:{}:{}:{}", l.max_file_size, l.max_chunk_bytes, l.max_chunk_chars, l.chunk_lines,
                     l.overlap_chars, l.chunk_overlap, l.max_chunks_per_file, l.max_concurrency);
}

PolicyFingerprint::PolicyFingerprint(std::string_view policy_version, const IndexPolicyLimits& limits) {
  hasher_.update(policy_version);
  hasher_.update(limits_text(limits));
}

PolicyFingerprint& PolicyFingerprint::add_rule(std::string_view base, std::string_view pattern, bool negated) {
  hasher_.update(base);
  hasher_.update(pattern);
  hasher_.update(negated ? std::string_view("\x01", 1) : std::string_view("\x00", 1));
  return *this;
}

std::string identity_key_text(std::string_view model, std::uint64_t dimension, std::string_view policy_version,
                              const IndexPolicyLimits& limits) {
  return fmt::format("backend-ollama-v1|{}|{}|{}|{}|{}|{}", model, dimension, policy_version, limits.max_chunk_bytes,
                     limits.max_chunk_chars, limits.overlap_chars);
}

wire_types::EmbedIdentityIn default_embed_identity(std::string_view model, std::uint64_t dimension,
                                                   std::string_view policy_version, const IndexPolicyLimits& limits) {
  wire_types::EmbedIdentityIn id;
  id.provider = kIdentityProvider;
  id.family = kIdentityFamily;
  const std::size_t colon = model.find(':');
  const std::string_view name = colon == std::string_view::npos ? model : model.substr(0, colon);
  id.model = text::trim_lenient(name);
  id.tag = colon == std::string_view::npos ? std::string("latest") : std::string(model.substr(colon + 1));
  id.dimension = as_signed(dimension);
  id.chunking_strategy = kChunkingStrategy;
  id.chunk_size = as_signed(limits.max_chunk_chars);
  id.overlap = as_signed(limits.overlap_chars);
  id.schema_version = kIdentitySchemaVersion;
  id.pipeline_version = kPipelineVersion;
  id.identity_key = sha256::hex(identity_key_text(model, dimension, policy_version, limits));
  return id;
}

}  // namespace rag_indexer
