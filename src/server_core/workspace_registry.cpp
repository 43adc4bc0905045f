/*
 * Keeps a mutex-guarded map from workspace id to the normalised root paths registered under it,
 * and checks requests against it. The id is the SHA-256 hex of the sorted, joined root texts, so
 * the same set of roots in any order gives the same id. register_workspace validates and
 * normalises every root and computes the id before taking the lock, then inserts. The lookups trim
 * the id first and report failures as text; check_workspace_header turns that text into a
 * validation_failed API error.
 */
#include "server_core/workspace_registry.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "common/text.hpp"
#include "http/message.hpp"
#include "server_core/api_error.hpp"

namespace workspace_registry {

using corvanti::err;

namespace {

// Ids come from JSON texts and headers.
std::string_view trim_id(std::string_view id) { return text::trim_lenient(id); }

std::string not_registered(std::string_view id) {
  return fmt::format("workspace '{}' is not registered; call POST /workspaces/register first", id);
}

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    // Only an allocation failure inside OpenSSL gets here.
    throw std::bad_alloc();
  }
  // The high nibble goes first, so byte 0xA7 becomes "a7" and a 32-byte SHA-256 digest becomes 64
  // characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace

// ---- pure forms ----

std::string id_material(std::span<const std::string> root_texts, Grammar grammar) {
  std::vector<std::string> keys;
  keys.reserve(root_texts.size());
  for (const auto& root : root_texts) {
    // On the Windows grammar, roots are lower-cased and backslashes turned into slashes, so
    // "C:\Work" and "c:/work" give the same key and the same id.
    if (grammar == Grammar::Windows) {
      std::string key = text::ascii_lower(root);
      std::replace(key.begin(), key.end(), '\\', '/');
      keys.push_back(std::move(key));
    } else {
      keys.push_back(root);
    }
  }
  // Sorting makes the order of the roots irrelevant: roots "/b" and "/a" both give the material
  // "/a|/b".
  std::sort(keys.begin(), keys.end());
  std::string material;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) material.push_back('|');
    material.append(keys[i]);
  }
  return material;
}

std::string canonical_id(std::span<const std::string> root_texts, Grammar grammar) {
  return sha256_hex(id_material(root_texts, grammar));
}

std::optional<std::string> workspace_header(const http::Headers& headers) {
  auto value = headers.first_visible(kHeaderName);
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // A value that is only spaces and tabs counts as a missing header.
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

corvanti::Result<std::string, api_error::ApiError> required_workspace_header(const http::Headers& headers) {
  auto header = workspace_header(headers);
  if (!header) return err(api_error::ApiError(api_error::code::validation_failed, std::string(kHeaderRequired)));
  return std::move(*header);
}

corvanti::Status<api_error::ApiError> check_workspace_header(const WorkspaceRegistry& registry,
                                                             const http::Headers& headers,
                                                             std::string_view workspace_id) {
  // The header's absence is passed on as nullopt; each failure text becomes a validation_failed
  // error.
  if (auto registered = registry.require_registered_workspace(workspace_header(headers), workspace_id); !registered) {
    return err(api_error::ApiError(api_error::code::validation_failed, std::move(registered).error()));
  }
  return corvanti::ok_unit;
}

// ---- the registry ----

corvanti::Result<Registration, std::string> WorkspaceRegistry::register_workspace(
    std::span<const std::string> roots, std::optional<std::string_view> client_id) {
  // Everything that touches the disk happens before the lock is taken.
  Registration reg;
  std::vector<std::string> stored;
  reg.roots.reserve(roots.size());
  stored.reserve(roots.size());
  for (const auto& root : roots) {
    auto checked = path_validation::validate_path(root, kHostGrammar);
    if (!checked) return err(std::move(checked).error());
    // When the final path cannot be resolved, the validated path is normalised as it stands.
    std::string normalised = normalise_path(path_containment::resolve_final_path(*checked).value_or(*checked), kHostGrammar);
    // The id is computed from these lossy UTF-8 texts, while the map stores the normalised texts
    // themselves, and those are what roots_of returns.
    reg.roots.push_back(text::from_utf8_lossy(normalised));
    stored.push_back(std::move(normalised));
  }
  // An empty list is only caught here, because the loop above does nothing for it; with any roots,
  // a bad root is reported first.
  if (roots.empty()) return err(std::string("roots must contain at least one absolute path"));
  reg.workspace_id = canonical_id(reg.roots, kHostGrammar);

  // A client-supplied id is optional; when it is present and not blank, it must equal the computed
  // id exactly, after a length check.
  if (client_id) {
    std::string_view client = trim_id(*client_id);
    if (!client.empty()) {
      if (client.size() > kMaxClientIdBytes) return err(std::string("workspace_id exceeds maximum length"));
      if (client != reg.workspace_id) {
        return err(fmt::format("workspace_id mismatch: client '{}' != canonical '{}'", client, reg.workspace_id));
      }
    }
  }

  std::lock_guard lock(mutex_);
  // Registering the same set of roots again succeeds and replaces the stored roots under the same
  // id.
  entries_.insert_or_assign(reg.workspace_id, std::move(stored));
  return reg;
}

corvanti::Status<std::string> WorkspaceRegistry::unregister(std::string_view workspace_id) {
  std::string_view id = trim_id(workspace_id);
  if (id.empty()) return err(std::string("workspace_id must not be empty"));
  std::string key(id);
  std::lock_guard lock(mutex_);
  // Removing an id that is not registered still succeeds.
  entries_.erase(key);
  return corvanti::ok_unit;
}

bool WorkspaceRegistry::is_registered(std::string_view workspace_id) const {
  // Unlike the other lookups this does not trim; require_registered_workspace hands it a trimmed
  // id.
  std::string key(workspace_id);
  std::lock_guard lock(mutex_);
  return entries_.find(key) != entries_.end();
}

corvanti::Result<std::vector<std::string>, std::string> WorkspaceRegistry::roots_of(
    std::string_view workspace_id) const {
  std::string_view id = trim_id(workspace_id);
  if (id.empty()) return err(std::string("workspace_id must not be empty"));
  std::string key(id);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return err(not_registered(id));
  return it->second;
}

corvanti::Status<std::string> WorkspaceRegistry::check_path_in_workspace(
    std::optional<std::string_view> workspace_id, std::string_view path) const {
  // With no workspace id, or a blank one, no containment check is made and any path passes.
  if (!workspace_id) return corvanti::ok_unit;
  std::string_view id = trim_id(*workspace_id);
  if (id.empty()) return corvanti::ok_unit;
  auto roots = roots_of(id);
  if (!roots) return err(std::move(roots).error());
  if (!path_within_roots(path, *roots)) return err(std::string("path is outside registered workspace roots"));
  return corvanti::ok_unit;
}

corvanti::Status<std::string> WorkspaceRegistry::require_registered_workspace(
    std::optional<std::string_view> header_value, std::string_view body_id) const {
  std::string_view body = trim_id(body_id);
  if (body.empty()) return err(std::string("workspace_id required"));
  std::string_view header = header_value ? trim_id(*header_value) : std::string_view();
  if (header.empty()) return err(std::string(kHeaderRequired));
  // Both ids are compared after trimming, so " abc " in the header matches "abc" in the body.
  if (header != body) return err(fmt::format("workspace_id mismatch: header '{}' != body '{}'", header, body));
  if (!is_registered(body)) return err(not_registered(body));
  return corvanti::ok_unit;
}

std::size_t WorkspaceRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace workspace_registry
