#pragma once
// The check applied to file-system paths from the editor before they reach the file system.
//
// The editor runs on Windows and sends Windows paths, so the Windows path grammar is implemented in
// full (prefix kinds, which separators count after which prefix, roots, absoluteness). The running
// build checks paths with the grammar of its host: on Linux a path is absolute when it begins with
// "/", and "/" is the only separator. Both grammars give the same checks and the same messages.
//
// Everything here is pure, keeps no state and may run on any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace path_validation {

enum class Grammar { Windows, Posix };

#ifdef _WIN32
inline constexpr Grammar kHostGrammar = Grammar::Windows;
#else
inline constexpr Grammar kHostGrammar = Grammar::Posix;
#endif

inline constexpr std::size_t kMaxPathBytes = 32767;

// ---- path grammar ----

// The prefix kinds of a Windows path: C:, \\server\share, \\.\name, \\?\name, \\?\C:, \\?\UNC\server\share.
// A POSIX path never has a prefix.
enum class PrefixKind { None, Disk, Unc, DeviceNs, Verbatim, VerbatimDisk, VerbatimUnc };

// A path split by its grammar. The views point into the parsed text.
struct ParsedPath {
  Grammar grammar = kHostGrammar;
  PrefixKind prefix_kind = PrefixKind::None;
  std::string_view prefix;  // the prefix exactly as written ("C:", "//srv/share", "\\?\C:"); empty when none
  bool has_root = false;    // a separator follows the prefix, or the prefix implies one
  // Normal names and ".." components in order. Empty and "." components are dropped, except a "."
  // that begins a relative path.
  std::vector<std::string_view> components;

  // Windows: a prefix and a root; POSIX: a leading "/".
  bool is_absolute() const;
  bool is_verbatim() const {
    return prefix_kind == PrefixKind::Verbatim || prefix_kind == PrefixKind::VerbatimDisk ||
           prefix_kind == PrefixKind::VerbatimUnc;
  }
};

ParsedPath parse_path(std::string_view path, Grammar grammar = kHostGrammar);

// ---- validators ----

// The path, returned unchanged (a leading \\?\ included), or one of the messages:
// "path must not be empty", "path exceeds maximum length of 32767 bytes",
// "path contains control characters", "path must be absolute",
// "path must not contain '..' components". Purely textual: nothing is resolved or read.
corvanti::Result<std::string, std::string> validate_path(std::string_view path,
                                                         Grammar grammar = kHostGrammar);

}  // namespace path_validation
