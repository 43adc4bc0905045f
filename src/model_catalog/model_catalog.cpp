#include "model_catalog/model_catalog.hpp"

#include <memory>
#include <mutex>

#include "common/logging.hpp"
#include "common/text.hpp"

namespace model_catalog {

namespace {

std::mutex& catalog_mutex() {
  static std::mutex m;
  return m;
}

// The catalog installed by a test, if any.
std::shared_ptr<const std::vector<ManualModel>>& test_catalog() {
  static std::shared_ptr<const std::vector<ManualModel>> c;
  return c;
}

std::shared_ptr<const std::vector<ManualModel>> current_catalog() {
  std::lock_guard lock(catalog_mutex());
  if (test_catalog()) return test_catalog();
  // Not owned: the temporary catalog lives as long as the process.
  return std::shared_ptr<const std::vector<ManualModel>>(std::shared_ptr<void>(), &temporary_empty_catalog());
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

const std::vector<ManualModel>& temporary_empty_catalog() {
  static const std::vector<ManualModel> empty;
  return empty;
}

corvanti::Result<ModelRef, ModelRefError> parse_model_ref(std::string_view reference) {
  const std::string_view trimmed = text::trim(reference);
  if (trimmed.empty()) return corvanti::err(ModelRefError::EmptyReference);
  ModelRef ref;
  ref.reference = std::string(trimmed);
  std::string_view name_part = trimmed;
  if (auto colon = trimmed.find(':'); colon != std::string_view::npos) {
    std::string_view tag = trimmed.substr(colon + 1);
    if (tag.empty()) return corvanti::err(ModelRefError::EmptyTag);
    name_part = trimmed.substr(0, colon);
    if (name_part.empty()) return corvanti::err(ModelRefError::EmptyName);
    ref.tag = std::string(tag);
  }
  if (auto slash = name_part.find('/'); slash != std::string_view::npos) {
    if (slash == 0) return corvanti::err(ModelRefError::EmptyNamespace);
    if (slash + 1 == name_part.size()) return corvanti::err(ModelRefError::EmptyName);
    ref.name_space = std::string(name_part.substr(0, slash));
    name_part = name_part.substr(slash + 1);
  }
  ref.name = std::string(name_part);
  return ref;
}

std::string normalize_name(std::string_view name) {
  std::string out = text::to_lower(text::trim(name));
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

std::optional<ManualModel> lookup(std::string_view reference) {
  auto ref = parse_model_ref(reference);
  if (!ref) return std::nullopt;
  const std::string key = normalize_name(ref->name);
  const auto catalog = current_catalog();
  for (const auto& m : *catalog) {
    if (normalize_name(m.name) == key) return m;
  }
  const ManualModel* found = nullptr;
  std::size_t matches = 0;
  for (const auto& m : *catalog) {
    for (const auto& alias : m.aliases) {
      if (!text::is_blank(alias) && normalize_name(alias) == key) {
        if (matches++ == 0) found = &m;
        break;
      }
    }
  }
  if (matches == 1) return *found;
  if (matches > 1) {
    static const auto log = logging::get_target("model_catalog");
    log->warn("[model_catalog] Ambiguous alias match - refusing silent selection query={} matches={}",
              text::debug_quoted(reference), matches);
  }
  return std::nullopt;
}

bool is_thinking_model(std::string_view name_in, std::string_view family_in) {
  const std::string name = text::to_lower(name_in);
  const std::string family = text::to_lower(family_in);
  if (text::contains_any(name, {"r1", "thinking", "reasoning"})) return true;
  if (contains(name, "qwen3") || family == "qwen3") return !contains(name, "instruct");
  return false;
}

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

namespace testing {
ScopedCatalog::ScopedCatalog(std::vector<ManualModel> models) {
  std::lock_guard lock(catalog_mutex());
  test_catalog() = std::make_shared<const std::vector<ManualModel>>(std::move(models));
}
ScopedCatalog::~ScopedCatalog() {
  std::lock_guard lock(catalog_mutex());
  test_catalog().reset();
}
}  // namespace testing

}  // namespace model_catalog
