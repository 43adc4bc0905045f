#pragma once
// The model catalog: the built-in list of the model families the system knows (name, family word,
// aliases, capability tags and flags, and the published sizes with a memory estimate each), the
// parsing and normalisation of model references, the lookup of a reference in the catalog, and the
// name rules for thinking models, default context windows and code models.
//
// The catalog is a JSON document stored in the program (catalog_text.cpp). The first reader loads it
// exactly once: read with the project's JSON reader, validated, and published as a process-wide,
// read-only value that lives until the process ends. When the document cannot be read or fails
// validation, the emergency list (the same families, with tags derived from the names) is published
// instead, so a catalog always exists. Start-up forces the load, so that its log lines come first.
//
// Every function here may run on any thread at once; after the load nothing is locked. Events carry
// the fixed target "model_catalog".

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace model_catalog {

// One catalog entry (the member names are the document's keys).
struct ManualModel {
  std::string name;                   // canonical model name as the engine knows it (qwen2.5-coder)
  std::optional<std::string> family;  // family word (qwen, llama, ...); never blank once published
  std::vector<std::string> aliases;   // other names it is looked up by
  std::vector<std::string> tags;      // "embed", "code", "fim", "chat", "tools", "thinking", "vision", "long-context"
  bool tools = false;                 // supports tool calls
  bool vision = false;                // accepts images
  bool thinking = false;              // emits separate thinking output
  // Size tag as written after the colon of an engine model name ("7b", "latest") and the memory
  // estimate of that size in megabytes (1,048,576 bytes).
  std::vector<std::pair<std::string, std::uint64_t>> variants;
  friend bool operator==(const ManualModel&, const ManualModel&) = default;
};

// Where the published catalog came from.
enum class CatalogSource { Embedded, EmergencyFallback };
// "embedded" or "emergency-fallback".
std::string_view source_text(CatalogSource source);

// A published catalog: its entries in document order, its source, and the normalised names and
// aliases that lookups compare with (computed once; the catalog never changes).
class ModelCatalog {
 public:
  ModelCatalog(std::vector<ManualModel> models, CatalogSource source);

  const std::vector<ManualModel>& models() const { return models_; }
  CatalogSource source() const { return source_; }

  // The lookup rule (see `lookup`) for a key that is already normalised; `query` is the caller's text
  // for the ambiguity warning.
  const ManualModel* find(std::string_view key, std::string_view query) const;

 private:
  std::vector<ManualModel> models_;
  CatalogSource source_;
  std::vector<std::string> name_keys_;                // normalize_name of each model's name
  std::vector<std::vector<std::string>> alias_keys_;  // normalize_name of each non-blank alias
};

// Why the stored document was not used. The text form (`text`) names the kind:
//   InvalidJson "invalid JSON: {}", InvalidRoot "invalid catalog root: {}", EmptyModelList "catalog
//   model list is empty", MissingField "missing required field: {}", IncorrectType "incorrect type: {}",
//   ValidationFailed "catalog validation failed ({} error(s), {} warning(s))", Unexpected "unexpected
//   catalog error: {}"
// where {} is the reader's message with its position, or the two counts.
struct CatalogError {
  enum class Kind { InvalidJson, InvalidRoot, EmptyModelList, MissingField, IncorrectType, ValidationFailed, Unexpected };
  Kind kind = Kind::Unexpected;
  std::string message;                // the reader's message (reading failures and Unexpected)
  std::vector<std::string> errors;    // ValidationFailed: the error texts, in the order found
  std::vector<std::string> warnings;  // ValidationFailed: the warning texts, in the order found

  std::string text() const;
  // What the fallback log lines report: the text form; for ValidationFailed followed by "error: {}"
  // for each error and "warning: {}" for each warning, all joined with "; ".
  std::string failure_text() const;
  friend bool operator==(const CatalogError&, const CatalogError&) = default;
};

// A document that was read and passed validation: its models (families trimmed, a blank family made
// absent) and the validation warnings, which never reject it.
struct CatalogDocument {
  std::vector<ManualModel> models;
  std::vector<std::string> warnings;
};

// Reads and validates a catalog document. Reading failures are classified from the reader's own
// message: "missing field" is MissingField; "expected struct catalogfile" or an "invalid type" of
// sequence, string, integer, boolean or null (anywhere in the document) is InvalidRoot; any other
// "invalid type" is IncorrectType; otherwise a data error (duplicate key, value out of range) is
// IncorrectType and malformed JSON is InvalidJson.
corvanti::Result<CatalogDocument, CatalogError> read_catalog(std::string_view text);

// The load procedure applied to a document text: on success logs each warning (WARN "[model_catalog]
// Catalog validation warning") and INFO "[model_catalog] Loaded catalog from embedded JSON" and
// returns the document's models; on any failure logs ERROR "[model_catalog] Embedded catalog failed -
// using emergency hardcoded fallback" and WARN "[model_catalog] Emergency fallback active" and
// returns the emergency list. Never fails.
ModelCatalog load_from(std::string_view text);
// load_from on the stored document. The process-wide catalog runs it once.
ModelCatalog load();

// The stored catalog document (two-space indentation, CRLF line ends).
std::string_view embedded_catalog_text();

// The emergency list: the 22 families of the stored document, qwen2.5-1m third.
std::vector<ManualModel> emergency_catalog();
// One emergency entry: no family, no aliases, tags derived from the lower-cased name and the flags
// ("embed"; "code", "fim"; "tools", "vision", "thinking"; "chat").
ManualModel emergency_model(std::string_view name, bool tools, bool vision, bool thinking,
                            std::vector<std::pair<std::string, std::uint64_t>> variants);

// The process-wide catalog, loaded on first use (callers arriving during the load wait for it). It is
// made from the stored document alone and never changes; the readers below that take no catalog read
// this one, those that take one read it (tests give a catalog of their own).
const ModelCatalog& catalog();
// Its entries.
const std::vector<ManualModel>& models();

// ---- references and names ----------------------------------------------------------------------

// A parsed model reference: [namespace "/"] name [":" tag].
struct ModelRef {
  std::string reference;                  // the whole reference, trimmed
  std::optional<std::string> name_space;  // text before the first "/" of the part before the tag
  std::string name;                       // never empty; later "/" characters stay in it
  std::optional<std::string> tag;         // text after the first ":", never empty when present
  friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

enum class ModelRefError { EmptyReference, EmptyName, EmptyNamespace, EmptyTag };

// Trims Unicode white space, then splits at the first ":" (an empty tag is EmptyTag, tested before an
// empty name) and, in the part before it, at the first "/" (a leading "/" is EmptyNamespace, a
// trailing one EmptyName). Bytes that are not UTF-8 are read as U+FFFD.
corvanti::Result<ModelRef, ModelRefError> parse_model_ref(std::string_view reference);

// Trimmed (Unicode white space), full Unicode lower case, every "_" replaced by "-". Bytes that are
// not UTF-8 are read as U+FFFD.
std::string normalize_name(std::string_view name);

// The catalog entry of a model reference, or null: the first entry whose normalised name equals the
// normalised name of the reference (namespace and tag play no part), else the single entry with an
// equal normalised non-blank alias. Several alias matches give null and the WARN event
// "[model_catalog] Ambiguous alias match - refusing silent selection" (query, matches); a reference
// that does not parse gives null. The entry belongs to the catalog searched (the process-wide one
// lives as long as the process).
const ManualModel* lookup(std::string_view reference);
const ManualModel* lookup(std::string_view reference, const ModelCatalog& catalog);

// Name rules, on the lower-cased (full Unicode) name and family.
// True when the name contains "r1", "thinking" or "reasoning"; otherwise, when the name contains
// "qwen3" or the family is "qwen3", true unless the name contains "instruct".
bool is_thinking_model(std::string_view name, std::string_view family);
// The context window a model has by default, in tokens (the first of 14 name and family rules).
std::uint32_t default_context_window(std::string_view name, std::string_view family);
// The code-model rule for a model's full name: with a catalog entry, whether its tags hold "code"
// (exactly); without one, whether the lower-cased name contains "code".
bool is_code_model(std::string_view name);
bool is_code_model(std::string_view name, const ModelCatalog& catalog);

}  // namespace model_catalog
