#pragma once
// Checks applied to text from the editor before it reaches the file system, the engine or a log:
// file-system paths, engine model names and bounded text fields, plus the neutral reply text of an
// unexpected internal failure.
//
// The editor runs on Windows and sends Windows paths, so the Windows path grammar is implemented in
// full (prefix kinds, which separators count after which prefix, roots, absoluteness). The running
// build checks paths with the grammar of its host: on Linux a path is absolute when it begins with
// "/", and "/" is the only separator. Both grammars give the same checks and the same messages.
//
// Everything here is pure (internal_error also logs), keeps no state and may run on any thread.

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"

namespace path_validation {

enum class Grammar { Windows, Posix };

#ifdef _WIN32
inline constexpr Grammar kHostGrammar = Grammar::Windows;
#else
inline constexpr Grammar kHostGrammar = Grammar::Posix;
#endif

inline constexpr std::size_t kMaxPathBytes = 32767;
inline constexpr std::size_t kMaxModelNameBytes = 256;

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

// "model name must not be empty", "model name exceeds maximum length of 256 bytes",
// "model name contains NUL bytes" or "model name contains invalid characters". Allowed characters:
// ASCII letters and digits, Unicode Alphabetic, general categories Nd, Nl and No, and + - . / : _
corvanti::Status<std::string> validate_model_name(std::string_view name);

// "<field> exceeds maximum length of <max> bytes" when the value is longer than `max_bytes`, else
// "<field> contains NUL bytes" when it holds a zero byte. The empty value passes.
corvanti::Status<std::string> validate_text_field(std::string_view field, std::string_view value,
                                                  std::size_t max_bytes);

// ---- internal failures ----

// Logs "[<operation>] internal error: <detail>" at WARN (target path_validation) and returns the
// reply text "<operation> failed: internal error"; the detail never reaches the reply.
std::string internal_error(std::string_view operation, std::string_view detail);

inline std::string internal_error(std::string_view operation, const std::exception& e) {
  return internal_error(operation, std::string_view(e.what()));
}

// Any other failure that fmt can display (error codes, error records with a formatter, ...).
template <class E,
          class = std::enable_if_t<!std::is_convertible_v<const E&, std::string_view> &&
                                   !std::is_base_of_v<std::exception, E> && fmt::is_formattable<E>::value>>
std::string internal_error(std::string_view operation, const E& detail) {
  return internal_error(operation, std::string_view(fmt::format("{}", detail)));
}

}  // namespace path_validation
