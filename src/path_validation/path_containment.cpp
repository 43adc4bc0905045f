#include "path_validation/path_containment.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "common/text.hpp"

namespace path_containment {

using path_validation::ParsedPath;
using path_validation::PrefixKind;

static_assert(kHostGrammar == Grammar::Posix, "on-disk resolution is implemented for POSIX hosts only");

namespace {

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

std::optional<std::string> resolve_final_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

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

bool path_within_roots(std::string_view path, std::span<const std::string> roots) {
  if (roots.empty()) return false;
  auto resolved = resolve_for_containment(path);
  if (!resolved) return false;
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return lies_within_root(*resolved, root, kHostGrammar); });
}

}  // namespace path_containment
