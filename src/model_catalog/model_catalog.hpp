#pragma once
// The model catalog: the built-in list of known model families, the parsing and normalisation of
// model references, the lookup of a reference in the catalog, and the name rules for thinking models
// and default context windows.
//
// The catalog document itself is not part of the program yet: until it is, the published catalog is
// `temporary_empty_catalog()` (no entry), so every lookup finds nothing and callers take their
// no-entry paths. The name rules do not depend on the catalog.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace model_catalog {

// One catalog entry.
struct ManualModel {
  std::string name;                   // canonical name as the engine knows it
  std::optional<std::string> family;  // family word
  std::vector<std::string> aliases;   // other names it is looked up by
  std::vector<std::string> tags;      // "embed", "code", "fim", "chat", "tools", ...
  bool tools = false;                 // supports tool calls
  bool vision = false;                // accepts images
  bool thinking = false;              // emits separate thinking output
  std::vector<std::pair<std::string, std::uint64_t>> variants;  // size tag and memory estimate (MB)
  friend bool operator==(const ManualModel&, const ManualModel&) = default;
};

// A parsed model reference: [namespace "/"] name [":" tag].
struct ModelRef {
  std::string reference;                 // the whole reference, trimmed
  std::optional<std::string> name_space; // text before the first "/" of the part before the tag
  std::string name;                      // never empty
  std::optional<std::string> tag;        // text after the first ":", never empty when present
  friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

enum class ModelRefError { EmptyReference, EmptyName, EmptyNamespace, EmptyTag };

corvanti::Result<ModelRef, ModelRefError> parse_model_ref(std::string_view reference);

// Trimmed, full Unicode lower case, every "_" replaced by "-".
std::string normalize_name(std::string_view name);

// The entry whose normalised name equals the reference's normalised name, else the single entry with
// an equal normalised alias; none when nothing matches, the reference does not parse, or several
// entries match by alias (then the warning "[model_catalog] Ambiguous alias match - refusing silent
// selection" is logged).
std::optional<ManualModel> lookup(std::string_view reference);

// Name rules, on the lower-cased name and family.
bool is_thinking_model(std::string_view name, std::string_view family);
std::uint32_t default_context_window(std::string_view name, std::string_view family);

// The catalog that lookups consult until the built-in catalog document exists: empty.
const std::vector<ManualModel>& temporary_empty_catalog();

namespace testing {
// Replaces the catalog that lookups consult while the object lives (tests only).
class ScopedCatalog {
 public:
  explicit ScopedCatalog(std::vector<ManualModel> models);
  ~ScopedCatalog();
  ScopedCatalog(const ScopedCatalog&) = delete;
  ScopedCatalog& operator=(const ScopedCatalog&) = delete;
};
}  // namespace testing

}  // namespace model_catalog
