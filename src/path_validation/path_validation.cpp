/*
 * Splits paths into a prefix, a root flag and name components under POSIX or Windows rules, and
 * checks that a path is absolute, bounded and free of '..'. parse_windows first measures the
 * prefix with parse_windows_prefix, then split_components cuts the rest. Components are views into
 * the caller's text, so that text must outlive the ParsedPath.
 */
#include "path_validation/path_validation.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace path_validation {

namespace {

bool is_ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool is_windows_sep(char c) { return c == '\\' || c == '/'; }
bool is_verbatim_sep(char c) { return c == '\\'; }

// The text up to the first separator (the whole text when there is none) and the text after that
// separator.
template <class IsSep>
std::pair<std::string_view, std::string_view> next_component(std::string_view s, IsSep is_sep) {
  // For example "srv\share\x" gives "srv" and "share\x"; a leading separator gives an empty first
  // part.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_sep(s[i])) return {s.substr(0, i), s.substr(i + 1)};
  }
  return {s, std::string_view()};
}

struct Prefix {
  PrefixKind kind = PrefixKind::None;
  std::size_t length = 0;
};

// Recognises the prefix of a Windows path. "\\" may be spelled with either separator, except in
// the verbatim prefix \\?\, which must be written with backslashes.
Prefix parse_windows_prefix(std::string_view p) {
  if (p.size() >= 2 && is_windows_sep(p[0]) && is_windows_sep(p[1])) {
    if (p.size() >= 4 && p.substr(0, 4) == "\\\\?\\") {
      std::string_view rest = p.substr(4);
      if (rest.substr(0, 4) == "UNC\\") {
        auto [server, after] = next_component(rest.substr(4), is_verbatim_sep);
        std::string_view share = next_component(after, is_verbatim_sep).first;
        // \\?\UNC\srv\share\x gives 8 + 3 + 1 + 5 = 17, the prefix \\?\UNC\srv\share; without a
        // share the prefix ends after the server.
        return {PrefixKind::VerbatimUnc, 8 + server.size() + (share.empty() ? 0 : 1 + share.size())};
      }
      // Only an exact drive counts as a verbatim drive: the letter and ":", then the end or a
      // separator of either kind (\\?\C:/x is the drive C: followed by the one name "/x").
      if (rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':' &&
          (rest.size() == 2 || is_windows_sep(rest[2]))) {
        return {PrefixKind::VerbatimDisk, 6};
      }
      // Any other verbatim prefix takes the first name: \\?\pipe\x gives 4 + 4 = 8.
      return {PrefixKind::Verbatim, 4 + next_component(rest, is_verbatim_sep).first.size()};
    }
    std::string_view rest = p.substr(2);
    if (rest.size() >= 2 && rest[0] == '.' && is_windows_sep(rest[1])) {
      // \\.\COM1\x gives 4 + 4 = 8, the prefix \\.\COM1.
      return {PrefixKind::DeviceNs, 4 + next_component(rest.substr(2), is_windows_sep).first.size()};
    }
    auto [server, after] = next_component(rest, is_windows_sep);
    std::string_view share = next_component(after, is_windows_sep).first;
    if (!server.empty() && !share.empty()) {
      return {PrefixKind::Unc, 2 + server.size() + 1 + share.size()};
    }
    // Two separators without both a server and a share give no prefix; parse_windows then sees a
    // root separator followed by names.
    return {};
  }
  // A drive alone implies no root: C:x is relative to that drive, so only C:\x is absolute.
  if (p.size() >= 2 && is_ascii_alpha(p[0]) && p[1] == ':') return {PrefixKind::Disk, 2};
  return {};
}

// Splits what follows the prefix (and the root separator) into components.
template <class IsSep>
void split_components(std::string_view rest, bool keep_leading_dot, IsSep is_sep,
                      std::vector<std::string_view>& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !is_sep(rest[i])) continue;
    std::string_view comp = rest.substr(start, i - start);
    if (comp == ".") {
      // Dots vanish except a leading one in a relative path: ./a/./b gives ".", "a", "b", while
      // /./a gives only "a".
      if (start == 0 && keep_leading_dot) out.push_back(comp);
    } else if (!comp.empty()) {
      out.push_back(comp);
    }
    start = i + 1;
  }
}

ParsedPath parse_windows(std::string_view path) {
  ParsedPath out;
  out.grammar = Grammar::Windows;
  Prefix prefix = parse_windows_prefix(path);
  out.prefix_kind = prefix.kind;
  out.prefix = path.substr(0, prefix.length);
  const bool verbatim = out.is_verbatim();
  // Verbatim paths split on backslashes only, so "/" stays inside a name.
  auto is_sep = verbatim ? is_verbatim_sep : is_windows_sep;
  std::string_view rest = path.substr(prefix.length);
  const bool physical_root = !rest.empty() && is_sep(rest[0]);
  // UNC, device and verbatim prefixes always imply a root; a drive prefix needs a separator after
  // it.
  out.has_root = physical_root || (prefix.kind != PrefixKind::None && prefix.kind != PrefixKind::Disk);
  if (physical_root) rest.remove_prefix(1);
  if (!rest.empty()) split_components(rest, !out.has_root, is_sep, out.components);
  return out;
}

ParsedPath parse_posix(std::string_view path) {
  ParsedPath out;
  out.grammar = Grammar::Posix;
  out.has_root = !path.empty() && path[0] == '/';
  std::string_view rest = out.has_root ? path.substr(1) : path;
  if (!rest.empty()) {
    split_components(rest, !out.has_root, [](char c) { return c == '/'; }, out.components);
  }
  return out;
}

bool starts_with_ascii_icase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

}  // namespace

// On Windows a root without a prefix (\x) is not absolute; C:\x and \\srv\share are.
bool ParsedPath::is_absolute() const {
  return has_root && (grammar == Grammar::Posix || prefix_kind != PrefixKind::None);
}

ParsedPath parse_path(std::string_view path, Grammar grammar) {
  return grammar == Grammar::Windows ? parse_windows(path) : parse_posix(path);
}

corvanti::Result<std::string, std::string> validate_path(std::string_view path, Grammar grammar) {
  using corvanti::err;
  if (path.empty()) return err(std::string("path must not be empty"));
  if (path.size() > kMaxPathBytes) {
    return err(fmt::format("path exceeds maximum length of {} bytes", kMaxPathBytes));
  }
  for (char c : path) {
    // Every byte below 0x20 fails, so NUL, tab and line breaks are refused before parsing.
    if (static_cast<unsigned char>(c) < 0x20) return err(std::string("path contains control characters"));
  }
  std::string_view examined = path;
  if (grammar == Grammar::Windows && path.size() >= 4 && path.substr(0, 4) == "\\\\?\\" &&
      !starts_with_ascii_icase(path, "\\\\?\\UNC\\")) {
    examined.remove_prefix(4);
  }
  ParsedPath parsed = parse_path(examined, grammar);
  if (!parsed.is_absolute()) {
    return err(std::string("path must be absolute"));
  }
  for (std::string_view comp : parsed.components) {
    // A '..' is refused even in an absolute path; '.' never reaches here, since split_components
    // drops it after a root.
    if (comp == "..") return err(std::string("path must not contain '..' components"));
  }
  // The accepted text is returned as given, with any verbatim prefix kept.
  return std::string(path);
}

}  // namespace path_validation
