// Loading the catalog: reading the document with the JSON reader, classifying a reading failure,
// validating names, aliases and variants, and the emergency list that replaces a rejected document.

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "model_catalog/model_catalog.hpp"
#include "wire_types/json/record.hpp"

namespace model_catalog {

// ---- the document's records --------------------------------------------------------------------

namespace {

// One variant: a two-element array of the size tag and the megabytes.
struct VariantKind {
  using value_type = std::pair<std::string, std::uint64_t>;
  static constexpr std::string_view kExpected = "a tuple of size 2";

  static bool read(wire_types::Reader& r, value_type& v) {
    if (!r.begin_seq({kExpected})) return false;
    wire_types::Reader::Seq seq;
    bool ok = true;
    for (std::size_t i = 0; i < 2 && ok; ++i) {
      bool has = false;
      if (!r.next_element(seq, has)) {
        ok = false;
      } else if (!has) {
        r.fail_data("invalid length " + std::to_string(i) + ", expected " + std::string(kExpected));
        ok = false;
      } else if (!(i == 0 ? wire_types::kinds::Text::read(r, v.first) : wire_types::kinds::U64::read(r, v.second))) {
        r.on_error_index(i);
        ok = false;
      }
    }
    return r.end_seq(ok);
  }
  static void write(wire_types::Writer& w, const value_type& v) {
    w.begin_array();
    w.string_value(v.first);
    w.uint_value(v.second);
    w.end_array();
  }
  static void to_value(wire_types::Converter&, const value_type& v, wire_types::JsonValue& out) {
    wire_types::JsonArray a;
    a.emplace_back(v.first);
    a.emplace_back(v.second);
    out = wire_types::JsonValue(std::move(a));
  }
};

struct CatalogFile {
  std::vector<ManualModel> models;
};

}  // namespace

// Internal to this file (the reader is its only user); found by argument-dependent lookup.
static constexpr auto wire_record(wire_types::For<ManualModel>) {
  using namespace wire_types::decl;
  using R = ManualModel;
  return record<R>("ManualModel",
                   required("name", &R::name),
                   optional("family", &R::family),
                   defaulted("aliases", &R::aliases),
                   defaulted("tags", &R::tags),
                   required("tools", &R::tools),
                   required("vision", &R::vision),
                   required("thinking", &R::thinking),
                   required("variants", &R::variants, wire_types::as<wire_types::kinds::List<VariantKind>>));
}

namespace {

inline constexpr auto wire_record(wire_types::For<CatalogFile>) {
  using namespace wire_types::decl;
  return record<CatalogFile>("CatalogFile", required("models", &CatalogFile::models));
}

// ---- reading failures --------------------------------------------------------------------------

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

CatalogError classify(const wire_types::DecodeError& e) {
  CatalogError out;
  out.message = e.message_with_position();
  const std::string lower = text::to_lower(out.message);
  using Kind = CatalogError::Kind;
  if (contains(lower, "missing field")) {
    out.kind = Kind::MissingField;
  } else if (text::contains_any(lower, {"expected struct catalogfile", "invalid type: sequence", "invalid type: string",
                                        "invalid type: integer", "invalid type: boolean", "invalid type: null"})) {
    out.kind = Kind::InvalidRoot;
  } else if (contains(lower, "invalid type")) {
    out.kind = Kind::IncorrectType;
  } else {
    // The reader reads from memory: it has no input/output failure of its own.
    out.kind = e.category == wire_types::Category::Data ? Kind::IncorrectType : Kind::InvalidJson;
  }
  return out;
}

// ---- validation --------------------------------------------------------------------------------

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_quoted(names[i]);
  }
  return out + "]";
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

void validate(const std::vector<ManualModel>& models, std::vector<std::string>& errors,
              std::vector<std::string>& warnings) {
  std::map<std::string, std::string> canonical;                // normalised name -> first trimmed name
  std::map<std::string, std::vector<std::string>> alias_owners;  // normalised alias -> declaring names
  for (const ManualModel& m : models) {
    const std::string name(text::trim(m.name));
    if (name.empty()) {
      errors.push_back("model has empty name");
      continue;
    }
    std::string key = normalize_name(name);
    if (auto it = canonical.find(key); it != canonical.end()) {
      errors.push_back("duplicate canonical name after normalization: '" + name + "' collides with '" + it->second + "'");
    } else {
      canonical.emplace(std::move(key), name);
    }

    std::set<std::string> seen_aliases;
    for (const std::string& alias : m.aliases) {
      const std::string_view trimmed = text::trim(alias);
      if (trimmed.empty()) {
        warnings.push_back("model '" + name + "' has an empty alias entry (ignored for lookup)");
        continue;
      }
      std::string normalized = normalize_name(trimmed);
      if (!seen_aliases.insert(normalized).second) {
        errors.push_back("model '" + name + "' has duplicate alias '" + std::string(trimmed) + "'");
      }
      alias_owners[std::move(normalized)].push_back(name);
    }

    std::set<std::string> seen_tags;
    for (const auto& [tag, mb] : m.variants) {
      const std::string trimmed(text::trim(tag));
      if (trimmed.empty()) {
        errors.push_back("model '" + name + "' has a variant with empty tag");
        continue;
      }
      if (!seen_tags.insert(normalize_name(trimmed)).second) {
        errors.push_back("model '" + name + "' has duplicate variant tag '" + trimmed + "'");
      }
      if (mb == 0) errors.push_back("model '" + name + "' variant '" + trimmed + "' has zero memory estimate");
    }
  }

  for (const auto& [alias, owners] : alias_owners) {
    if (auto it = canonical.find(alias); it != canonical.end()) {
      const std::string& canonical_name = it->second;
      std::vector<std::string> others;
      for (const std::string& owner : owners) {
        if (owner != canonical_name) others.push_back(owner);
      }
      if (!others.empty()) {
        errors.push_back("alias '" + alias + "' on model(s) " + quoted_list(others) + " collides with canonical name '" +
                         canonical_name + "'");
      } else {
        warnings.push_back("model '" + canonical_name + "' lists its canonical name as an alias");
      }
    }
    std::vector<std::string> distinct = owners;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (distinct.size() >= 2) {
      errors.push_back("alias '" + alias + "' points to multiple models: " + joined(distinct));
    }
  }
}

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get_target("model_catalog");
  return logger;
}

}  // namespace

// ---- errors ------------------------------------------------------------------------------------

std::string CatalogError::text() const {
  switch (kind) {
    case Kind::InvalidJson: return "invalid JSON: " + message;
    case Kind::InvalidRoot: return "invalid catalog root: " + message;
    case Kind::EmptyModelList: return "catalog model list is empty";
    case Kind::MissingField: return "missing required field: " + message;
    case Kind::IncorrectType: return "incorrect type: " + message;
    case Kind::ValidationFailed:
      return "catalog validation failed (" + std::to_string(errors.size()) + " error(s), " +
             std::to_string(warnings.size()) + " warning(s))";
    case Kind::Unexpected: break;
  }
  return "unexpected catalog error: " + message;
}

std::string CatalogError::failure_text() const {
  std::string out = text();
  if (kind != Kind::ValidationFailed) return out;
  for (const std::string& e : errors) out += "; error: " + e;
  for (const std::string& w : warnings) out += "; warning: " + w;
  return out;
}

// ---- loading -----------------------------------------------------------------------------------

corvanti::Result<CatalogDocument, CatalogError> read_catalog(std::string_view text) {
  auto file = wire_types::decode_document<CatalogFile>(text);
  if (!file) return corvanti::err(classify(file.error()));
  CatalogDocument doc;
  doc.models = std::move(file->models);
  if (doc.models.empty()) return corvanti::err(CatalogError{CatalogError::Kind::EmptyModelList, {}, {}, {}});
  for (ManualModel& m : doc.models) {
    if (!m.family) continue;
    const std::string_view trimmed = text::trim(*m.family);
    if (trimmed.empty()) {
      m.family.reset();
    } else {
      m.family = std::string(trimmed);
    }
  }
  std::vector<std::string> errors;
  validate(doc.models, errors, doc.warnings);
  if (!errors.empty()) {
    return corvanti::err(CatalogError{CatalogError::Kind::ValidationFailed, {}, std::move(errors), std::move(doc.warnings)});
  }
  return doc;
}

ModelCatalog load_from(std::string_view text) {
  CatalogError error;
  try {
    auto doc = read_catalog(text);
    if (doc) {
      for (const std::string& w : doc->warnings) {
        log()->warn("[model_catalog] Catalog validation warning warning={}", text::debug_quoted(w));
      }
      log()->info("[model_catalog] Loaded catalog from embedded JSON source={} model_count={}",
                  text::debug_quoted(source_text(CatalogSource::Embedded)), doc->models.size());
      return ModelCatalog(std::move(doc->models), CatalogSource::Embedded);
    }
    error = std::move(doc.error());
  } catch (const std::exception& e) {
    error = CatalogError{CatalogError::Kind::Unexpected, e.what(), {}, {}};
  }
  const std::string failure = error.failure_text();
  const std::string source = text::debug_quoted(source_text(CatalogSource::EmergencyFallback));
  log()->error("[model_catalog] Embedded catalog failed - using emergency hardcoded fallback source={} error={}", source,
               text::debug_quoted(failure));
  std::vector<ManualModel> fallback = emergency_catalog();
  log()->warn("[model_catalog] Emergency fallback active source={} model_count={} reason={}", source, fallback.size(),
              text::debug_quoted(failure));
  return ModelCatalog(std::move(fallback), CatalogSource::EmergencyFallback);
}

ModelCatalog load() { return load_from(embedded_catalog_text()); }

// ---- the emergency list ------------------------------------------------------------------------

ManualModel emergency_model(std::string_view name, bool tools, bool vision, bool thinking,
                            std::vector<std::pair<std::string, std::uint64_t>> variants) {
  ManualModel m;
  m.name = std::string(name);
  m.tools = tools;
  m.vision = vision;
  m.thinking = thinking;
  m.variants = std::move(variants);
  const std::string lower = text::to_lower(name);
  if (contains(lower, "embed")) m.tags.push_back("embed");
  if (contains(lower, "code")) {
    m.tags.push_back("code");
    m.tags.push_back("fim");
  }
  if (tools) m.tags.push_back("tools");
  if (vision) m.tags.push_back("vision");
  if (thinking) m.tags.push_back("thinking");
  if (tools || vision || contains(lower, "chat") || contains(lower, "instruct") || lower == "deepseek-coder-v2" ||
      lower == "qwen2.5-coder") {
    m.tags.push_back("chat");
  }
  return m;
}

std::vector<ManualModel> emergency_catalog() {
  std::vector<ManualModel> out;
  out.reserve(22);
  out.push_back(emergency_model("nomic-embed-text", false, false, false, {{"latest", 274}}));
  out.push_back(emergency_model("qwen2.5-coder", false, false, false,
                                {{"0.5b", 500}, {"1.5b", 1000}, {"3b", 2000}, {"7b", 4500}, {"14b", 9000}, {"32b", 20000}}));
  ManualModel long_context = emergency_model("qwen2.5-1m", false, false, false, {{"7b", 4700}, {"14b", 9000}});
  long_context.family = "qwen";
  long_context.aliases = {"qwen2.5-1m-instruct", "qwen25-1m"};
  long_context.tags = {"long-context"};
  out.push_back(std::move(long_context));
  out.push_back(emergency_model("deepseek-coder-v2", false, false, false, {{"16b", 10000}, {"236b", 130000}}));
  out.push_back(emergency_model("codegemma", false, false, false, {{"2b", 1600}, {"7b", 5000}}));
  out.push_back(emergency_model("codellama", false, false, false, {{"7b", 4000}, {"13b", 7500}, {"34b", 20000}}));
  out.push_back(emergency_model("starcoder2", false, false, false, {{"3b", 1800}, {"7b", 4200}, {"15b", 9000}}));
  out.push_back(emergency_model("qwen3", true, false, true,
                                {{"0.6b", 500}, {"1.7b", 1200}, {"4b", 2500}, {"8b", 5000}, {"14b", 9000}, {"32b", 20000}}));
  out.push_back(emergency_model(
      "qwen2.5", true, false, false,
      {{"0.5b", 400}, {"1.5b", 900}, {"3b", 1900}, {"7b", 4400}, {"14b", 9000}, {"32b", 20000}, {"72b", 42000}}));
  out.push_back(emergency_model("llama3.1", true, false, false, {{"8b", 4700}, {"70b", 40000}, {"405b", 230000}}));
  out.push_back(emergency_model("llama3.2", true, false, false, {{"1b", 700}, {"3b", 2000}}));
  out.push_back(emergency_model("llama3.3", true, false, false, {{"70b", 40000}}));
  out.push_back(emergency_model("gemma3", true, true, false, {{"1b", 800}, {"4b", 2600}, {"12b", 8000}, {"27b", 17000}}));
  out.push_back(emergency_model("mistral", true, false, false, {{"7b", 4300}}));
  out.push_back(emergency_model("mixtral", true, false, false, {{"8x7b", 26000}, {"8x22b", 88000}}));
  out.push_back(emergency_model("phi4", true, false, false, {{"14b", 8500}}));
  out.push_back(emergency_model("phi4-mini", true, false, false, {{"latest", 2600}}));
  out.push_back(emergency_model("phi3", true, false, false, {{"3.8b", 2300}, {"14b", 7800}}));
  out.push_back(emergency_model("command-r", true, false, false, {{"35b", 20000}}));
  out.push_back(emergency_model("llava", false, true, false, {{"7b", 4400}, {"13b", 7500}, {"34b", 20000}}));
  out.push_back(emergency_model("qwen2.5-vl", true, true, false, {{"3b", 1900}, {"7b", 4400}, {"32b", 20000}, {"72b", 42000}}));
  out.push_back(emergency_model("moondream", false, true, false, {{"latest", 1700}}));
  return out;
}

}  // namespace model_catalog
