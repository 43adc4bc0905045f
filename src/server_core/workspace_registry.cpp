#include "server_core/workspace_registry.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "common/text.hpp"
#include "http/message.hpp"

namespace workspace_registry {

using corvanti::err;
using path_validation::ParsedPath;
using path_validation::PrefixKind;

static_assert(kHostGrammar == Grammar::Posix, "on-disk resolution is implemented for POSIX hosts only");

namespace {

// Ids come from JSON texts and headers; trimming is Unicode-aware for well-formed text and falls
// back to ASCII white space for anything else.
std::string_view trim_id(std::string_view id) {
  return text::is_valid_utf8(id) ? text::trim(id) : text::trim_ascii(id);
}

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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// \\?\UNC\server\share becomes \\server\share; any other \\?\ is dropped.
std::string_view strip_verbatim(std::string_view path, Grammar grammar, std::string& storage) {
  if (grammar != Grammar::Windows) return path;
  if (path.substr(0, 8) == "\\\\?\\UNC\\") {
    storage = "\\\\";
    storage.append(path.substr(8));
    return storage;
  }
  if (path.substr(0, 4) == "\\\\?\\") return path.substr(4);
  return path;
}

char main_separator(Grammar grammar) { return grammar == Grammar::Windows ? '\\' : '/'; }

// The components of a path for containment: the prefix, the root separator, then the names.
std::vector<std::string_view> containment_components(const ParsedPath& parsed, Grammar grammar) {
  std::vector<std::string_view> out;
  out.reserve(parsed.components.size() + 2);
  if (parsed.prefix_kind != PrefixKind::None) out.push_back(parsed.prefix);
  if (parsed.has_root) out.push_back(grammar == Grammar::Windows ? "\\" : "/");
  out.insert(out.end(), parsed.components.begin(), parsed.components.end());
  return out;
}

bool component_equal(std::string_view a, std::string_view b, Grammar grammar) {
  return grammar == Grammar::Windows ? text::iequals_ascii(a, b) : a == b;
}

// realpath(3): every link followed; nothing when the path does not resolve entirely.
std::optional<std::string> resolve_final_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (buf.size() >= (1u << 20)) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

void push_front_components(std::deque<std::string>& pending, std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view comp = path.substr(start, i - start);
    if (!comp.empty() && comp != ".") parts.push_back(comp);
    start = i + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.emplace_front(*it);
}

constexpr int kMaxLinks = 40;  // as the kernel's own limit on links followed in one lookup

// The path as the file system would reach it: resolved component by component as the kernel does
// (links followed, ".." applied to the directory actually reached). Where a component does not
// exist (or cannot be examined) the walk keeps the names that follow as written. Nothing when the
// path cannot lie anywhere definite: a NUL byte, ".." after a missing or non-directory component,
// a link that cannot be read, or too many links.
std::optional<std::string> resolve_for_containment(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  if (path.empty() || path[0] != '/') {
    // A relative path resolves against the working folder only when it exists entirely; otherwise
    // it is kept as written, which no (absolute) root contains.
    if (auto full = resolve_final_path(std::string(path))) return full;
    ParsedPath parsed = path_validation::parse_path(path, Grammar::Posix);
    if (std::find(parsed.components.begin(), parsed.components.end(), "..") != parsed.components.end()) {
      return std::nullopt;
    }
    return normalise_path(path, Grammar::Posix);
  }

  std::deque<std::string> pending;
  push_front_components(pending, path);
  std::string current = "/";
  bool current_is_dir = true;
  bool missing = false;  // `current` no longer exists on disk; the rest is taken as written
  int links = 0;
  auto append = [&current](std::string_view comp) {
    if (current.size() > 1) current.push_back('/');
    current.append(comp);
  };
  while (!pending.empty()) {
    std::string comp = std::move(pending.front());
    pending.pop_front();
    if (!current_is_dir) missing = true;  // ENOTDIR: nothing lies below a file
    if (comp == "..") {
      if (missing) return std::nullopt;
      auto slash = current.rfind('/');
      current.resize(slash == 0 ? 1 : slash);
      continue;
    }
    append(comp);
    if (missing) continue;
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      missing = true;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return std::nullopt;
      auto target = read_link(current);
      if (!target || target->empty()) return std::nullopt;
      auto slash = current.rfind('/');
      current.resize(slash == 0 ? 1 : slash);
      if ((*target)[0] == '/') current = "/";
      push_front_components(pending, *target);
      continue;
    }
    current_is_dir = S_ISDIR(st.st_mode);
  }
  return current;
}

}  // namespace

// ---- pure forms ----

std::string normalise_path(std::string_view path, Grammar grammar) {
  std::string storage;
  std::string_view examined = strip_verbatim(path, grammar, storage);
  ParsedPath parsed = path_validation::parse_path(examined, grammar);
  const char sep = main_separator(grammar);
  std::string out(parsed.prefix);
  if (parsed.has_root) out.push_back(sep);
  for (std::size_t i = 0; i < parsed.components.size(); ++i) {
    if (i > 0) out.push_back(sep);
    out.append(parsed.components[i]);
  }
  return out;
}

std::string id_material(std::span<const std::string> root_texts, Grammar grammar) {
  std::vector<std::string> keys;
  keys.reserve(root_texts.size());
  for (const auto& root : root_texts) {
    if (grammar == Grammar::Windows) {
      std::string key = text::ascii_lower(root);
      std::replace(key.begin(), key.end(), '\\', '/');
      keys.push_back(std::move(key));
    } else {
      keys.push_back(root);
    }
  }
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

bool lies_within_root(std::string_view path, std::string_view root, Grammar grammar) {
  std::string path_storage, root_storage;
  ParsedPath p = path_validation::parse_path(strip_verbatim(path, grammar, path_storage), grammar);
  ParsedPath r = path_validation::parse_path(strip_verbatim(root, grammar, root_storage), grammar);
  auto pc = containment_components(p, grammar);
  auto rc = containment_components(r, grammar);
  if (rc.size() > pc.size()) return false;
  for (std::size_t i = 0; i < rc.size(); ++i) {
    if (!component_equal(pc[i], rc[i], grammar)) return false;
  }
  return true;
}

// ---- containment on disk ----

bool path_within_roots(std::string_view path, std::span<const std::string> roots) {
  if (roots.empty()) return false;
  auto resolved = resolve_for_containment(path);
  if (!resolved) return false;
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return lies_within_root(*resolved, root, kHostGrammar); });
}

std::optional<std::string> workspace_header(const http::Headers& headers) {
  auto value = headers.first_visible(kHeaderName);
  if (!value) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// ---- the registry ----

WorkspaceRegistry& WorkspaceRegistry::instance() {
  static WorkspaceRegistry registry;
  return registry;
}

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
    std::string normalised = normalise_path(resolve_final_path(*checked).value_or(*checked), kHostGrammar);
    reg.roots.push_back(text::from_utf8_lossy(normalised));
    stored.push_back(std::move(normalised));
  }
  if (roots.empty()) return err(std::string("roots must contain at least one absolute path"));
  reg.workspace_id = canonical_id(reg.roots, kHostGrammar);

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
  entries_.insert_or_assign(reg.workspace_id, std::move(stored));
  return reg;
}

corvanti::Status<std::string> WorkspaceRegistry::unregister(std::string_view workspace_id) {
  std::string_view id = trim_id(workspace_id);
  if (id.empty()) return err(std::string("workspace_id must not be empty"));
  std::string key(id);
  std::lock_guard lock(mutex_);
  entries_.erase(key);
  return corvanti::ok_unit;
}

bool WorkspaceRegistry::is_registered(std::string_view workspace_id) const {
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
  if (header.empty()) {
    return err(std::string("X-Corvanti-Workspace required; call POST /workspaces/register first"));
  }
  if (header != body) return err(fmt::format("workspace_id mismatch: header '{}' != body '{}'", header, body));
  if (!is_registered(body)) return err(not_registered(body));
  return corvanti::ok_unit;
}

std::size_t WorkspaceRegistry::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- the process-wide registry ----

corvanti::Result<Registration, std::string> register_workspace(std::span<const std::string> roots,
                                                               std::optional<std::string_view> client_id) {
  return WorkspaceRegistry::instance().register_workspace(roots, client_id);
}

corvanti::Status<std::string> unregister(std::string_view workspace_id) {
  return WorkspaceRegistry::instance().unregister(workspace_id);
}

bool is_registered(std::string_view workspace_id) { return WorkspaceRegistry::instance().is_registered(workspace_id); }

corvanti::Result<std::vector<std::string>, std::string> roots_of(std::string_view workspace_id) {
  return WorkspaceRegistry::instance().roots_of(workspace_id);
}

corvanti::Status<std::string> check_path_in_workspace(std::optional<std::string_view> workspace_id,
                                                      std::string_view path) {
  return WorkspaceRegistry::instance().check_path_in_workspace(workspace_id, path);
}

corvanti::Status<std::string> require_registered_workspace(std::optional<std::string_view> header_value,
                                                           std::string_view body_id) {
  return WorkspaceRegistry::instance().require_registered_workspace(header_value, body_id);
}

}  // namespace workspace_registry
