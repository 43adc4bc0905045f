#pragma once
// Whether a path lies inside a set of root folders: the textual forms for both path grammars
// (normalisation, component-wise containment) and the check on disk, which resolves the path as the
// file system would reach it first. Keeps no state; a library of its own below server_core, so that
// the stores that check containment (the history backup) need nothing else of it.
//
// On Linux paths are resolved with realpath and lstat, "/" is the only separator, and components
// compare byte for byte. The Windows forms of normalisation and component comparison are kept as pure
// functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "path_validation/path_validation.hpp"

namespace path_containment {

using path_validation::Grammar;
using path_validation::kHostGrammar;

// Strips the verbatim prefix (\\?\UNC\ becomes \\, otherwise \\?\ is dropped; Windows only) and
// rebuilds the path from its components: the prefix as written, one separator for the root, then
// the components joined by the grammar's main separator ("\" or "/"). Empty and "." components and
// trailing separators disappear; ".." stays.
std::string normalise_path(std::string_view path, Grammar grammar = kHostGrammar);

// True when the root's components (prefix and root included) equal the first components of the
// path. Purely textual: both are normalised first, nothing is resolved. Windows compares after
// lower-casing ASCII A-Z; POSIX byte for byte.
bool lies_within_root(std::string_view path, std::string_view root, Grammar grammar = kHostGrammar);

// True when the path lies inside at least one of the roots, compared by whole components. The path
// is resolved on disk first (links followed, host grammar). When it cannot be resolved entirely, its
// longest existing ancestor is resolved and the rest appended; a ".." left in that rest, a NUL byte
// or a link that cannot be followed makes the path lie outside every root. An empty root list
// contains nothing. Blocking (file system).
bool path_within_roots(std::string_view path, std::span<const std::string> roots);

// realpath(3): the path with every link followed; nothing when it does not resolve entirely.
// Blocking (file system).
std::optional<std::string> resolve_final_path(const std::string& path);

}  // namespace path_containment
