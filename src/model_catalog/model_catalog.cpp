/*
 * Parses model references, resolves them against a catalog, and applies name rules for thinking
 * models, context windows and code models. A reference is made valid UTF-8, trimmed and split by
 * split_reference. lookup then normalises only the name part and passes it to ModelCatalog::find,
 * which compares it with keys the constructor normalised once. catalog() builds the process-wide
 * instance from load() on first use, and the overloads without a catalog argument read it.
 */
#include "model_catalog/model_catalog.hpp"

#include "common/logging.hpp"
#include "common/text.hpp"

namespace model_catalog {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The text itself when it is UTF-8, else a copy in `buffer` with U+FFFD in place of the bytes that
// are not (the trimming and case rules work on characters).
std::string_view as_utf8(std::string_view s, std::string& buffer) {
  if (text::is_valid_utf8(s)) return s;
  // The returned view points into buffer, so each caller declares buffer first and keeps it alive
  // while the view is used.
  buffer = text::from_utf8_lossy(s);
  return buffer;
}

// The parts of a trimmed reference, as views into it.
struct RefParts {
  std::optional<std::string_view> name_space;
  std::string_view name;
  std::optional<std::string_view> tag;
};

// Splits at the first ':' before looking for '/', so a slash after the colon stays in the tag.
// "library/qwen3:8b" gives namespace "library", name "qwen3" and tag "8b"; "a:b/c" gives name "a"
// and tag "b/c". The tag is checked first, so ":" alone is EmptyTag.
corvanti::Result<RefParts, ModelRefError> split_reference(std::string_view trimmed) {
  if (trimmed.empty()) return corvanti::err(ModelRefError::EmptyReference);
  RefParts parts;
  std::string_view name_part = trimmed;
  if (auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    const std::string_view tag = trimmed.substr(colon + 1);
    if (tag.empty()) return corvanti::err(ModelRefError::EmptyTag);
    name_part = trimmed.substr(0, colon);
    if (name_part.empty()) return corvanti::err(ModelRefError::EmptyName);
    parts.tag = tag;
  }
  if (auto slash = name_part.find('/'); slash != std::string_view::npos) {
    if (slash == 0) return corvanti::err(ModelRefError::EmptyNamespace);
    if (slash + 1 == name_part.size()) return corvanti::err(ModelRefError::EmptyName);
    parts.name_space = name_part.substr(0, slash);
    name_part = name_part.substr(slash + 1);
  }
  parts.name = name_part;
  return parts;
}

}  // namespace

std::string_view source_text(CatalogSource source) {
  return source == CatalogSource::Embedded ? "embedded" : "emergency-fallback";
}

// ---- the published catalog ---------------------------------------------------------------------

ModelCatalog::ModelCatalog(std::vector<ManualModel> models, CatalogSource source)
    : models_(std::move(models)), source_(source) {
  // name_keys_ and alias_keys_ stay index-aligned with models_. Every model gets one alias list,
  // empty when it has none, so find can use the same index in all three.
  name_keys_.reserve(models_.size());
  alias_keys_.reserve(models_.size());
  for (const ManualModel& m : models_) {
    name_keys_.push_back(normalize_name(m.name));
    auto& keys = alias_keys_.emplace_back();
    for (const std::string& alias : m.aliases) {
      std::string key = normalize_name(alias);
      // Blank aliases are dropped, so an empty key never matches an alias.
      if (!key.empty()) keys.push_back(std::move(key));
    }
  }
}

// The first equal name key wins at once. Otherwise each entry with an equal alias key is counted,
// and the break counts an entry once even when two of its aliases normalise alike. Two or more
// matches return null.
const ManualModel* ModelCatalog::find(std::string_view key, std::string_view query) const {
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (name_keys_[i] == key) return &models_[i];
  }
  const ManualModel* found = nullptr;
  std::size_t matches = 0;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    for (const std::string& alias : alias_keys_[i]) {
      if (alias == key) {
        if (matches++ == 0) found = &models_[i];
        break;
      }
    }
  }
  if (matches == 1) return found;
  if (matches > 1) {
    static const auto log = logging::get_target("model_catalog");
    log->warn("[model_catalog] Ambiguous alias match - refusing silent selection query={} matches={}",
              text::debug_quoted(text::log_cut(query)), matches);
  }
  return nullptr;
}

const ModelCatalog& catalog() {
  // Created by exactly one caller (the others wait) and never freed: readers may still run on other
  // threads while the process ends.
  static const ModelCatalog* const published = new ModelCatalog(load());
  return *published;
}

const std::vector<ManualModel>& models() { return catalog().models(); }

// ---- references and names ----------------------------------------------------------------------

corvanti::Result<ModelRef, ModelRefError> parse_model_ref(std::string_view reference) {
  // buffer must outlive trimmed and parts, whose views may point into it; the ModelRef fields are
  // copies.
  std::string buffer;
  const std::string_view trimmed = text::trim(as_utf8(reference, buffer));
  auto parts = split_reference(trimmed);
  if (!parts) return corvanti::err(parts.error());
  ModelRef ref;
  ref.reference = std::string(trimmed);
  if (parts->name_space) ref.name_space = std::string(*parts->name_space);
  ref.name = std::string(parts->name);
  if (parts->tag) ref.tag = std::string(*parts->tag);
  return ref;
}

std::string normalize_name(std::string_view name) {
  std::string buffer;
  std::string out = text::to_lower(text::trim(as_utf8(name, buffer)));
  // Replacing single bytes is enough because '_' is ASCII and never occurs inside a multi-byte
  // UTF-8 sequence. " Qwen2.5_Coder " becomes "qwen2.5-coder".
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

const ManualModel* lookup(std::string_view reference) { return lookup(reference, catalog()); }

const ManualModel* lookup(std::string_view reference, const ModelCatalog& published) {
  std::string buffer;
  const std::string_view utf8 = as_utf8(reference, buffer);  // also what the ambiguity warning quotes
  auto parts = split_reference(text::trim(utf8));
  if (!parts) return nullptr;
  // Namespace and tag are discarded, so "library/Qwen2.5_Coder:7b" searches for "qwen2.5-coder".
  return published.find(normalize_name(parts->name), utf8);
}

bool is_thinking_model(std::string_view name_in, std::string_view family_in) {
  const std::string name = text::to_lower(name_in);
  // These are substring tests: "deepseek-r1" is true here, "qwen3:8b" is true by the next rule,
  // and "qwen3-instruct" is false.
  if (text::contains_any(name, {"r1", "thinking", "reasoning"})) return true;
  if (contains(name, "qwen3") || text::to_lower(family_in) == "qwen3") return !contains(name, "instruct");
  return false;
}

// The first matching rule wins. "qwen2.5-1m" gets 1000000 before the qwen2 rule can give 32768,
// and "llama3.1" gets 131072 before the generic llama3 rule gives 8192. The family-only rules
// apply only when no name rule matched.
std::uint32_t default_context_window(std::string_view name_in, std::string_view family_in) {
  const std::string n = text::to_lower(name_in);
  const std::string f = text::to_lower(family_in);
  if (text::contains_any(n, {"1m", "-1000k", "1000000"})) return 1000000;
  if (contains(f, "1m")) return 1000000;
  if (contains(n, "qwen3")) return 131072;
  if (contains(n, "qwen2")) return 32768;
  if (contains(n, "gemma3") || f == "gemma3") return 131072;
  if (contains(n, "gemma2") || f == "gemma2") return 8192;
  if (text::contains_any(n, {"phi4", "phi-4", "phi3", "phi-3", "llama3.3", "llama3.2", "llama3.1"})) return 131072;
  if (f == "phi3" || f == "phi4") return 131072;
  if (contains(n, "llama3")) return 8192;
  if (contains(n, "mistral") || contains(n, "mixtral")) return 32768;
  if (contains(n, "nomic")) return 8192;
  if (f == "qwen3") return 131072;
  if (f == "qwen2") return 32768;
  return 4096;
}

bool is_code_model(std::string_view name) { return is_code_model(name, catalog()); }

// A catalog entry decides by its tags alone. An unknown name falls back to a substring test on the
// whole lower-cased text, namespace and tag included.
bool is_code_model(std::string_view name, const ModelCatalog& catalog) {
  if (const ManualModel* entry = lookup(name, catalog)) {
    for (const std::string& tag : entry->tags) {
      if (tag == "code") return true;
    }
    return false;
  }
  return contains(text::to_lower(name), "code");
}

}  // namespace model_catalog
