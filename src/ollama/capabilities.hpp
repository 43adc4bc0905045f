#pragma once
// The installed-model inventory: the engine's model list (GET /api/tags) with one model description
// per entry (POST /api/show, all in flight at once), the capabilities inferred for each model, and
// the bare tag list.
//
// Nothing is cached: every call asks the engine afresh. A listing fails as a whole (no partial list)
// when /api/tags cannot be fetched or one of its entries does not read; a failed /api/show only
// leaves that model to the name rules. Results keep the order of the /api/tags reply.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "ollama/http_client.hpp"
#include "wire_types/engine_replies.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/json/record.hpp"

namespace model_catalog {
class ModelCatalog;  // model_catalog/model_catalog.hpp
}

namespace ollama::client {
class Endpoints;  // ollama/client.hpp
}

namespace ollama::capabilities {

namespace asio = boost::asio;

// --- engine replies ---

// One entry of the /api/tags reply. "size" must be a non-negative integer (0 when left out);
// "digest" null or left out is absent; "details" null or left out means no details.
struct ModelInfo {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> digest;
  std::optional<wire_types::ModelDetails> details;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

inline constexpr auto wire_record(wire_types::For<ModelInfo>) {
  using namespace wire_types::decl;
  using R = ModelInfo;
  return record<R>("ModelInfo", required("name", &R::name), defaulted("size", &R::size),
                   defaulted("digest", &R::digest), defaulted("details", &R::details));
}

// The /api/tags reply.
struct TagsResponse {
  std::vector<ModelInfo> models;
  friend bool operator==(const TagsResponse&, const TagsResponse&) = default;
};

inline constexpr auto wire_record(wire_types::For<TagsResponse>) {
  using namespace wire_types::decl;
  using R = TagsResponse;
  return record<R>("TagsResponse", required("models", &R::models));
}

// A JSON object of any values (null or any other kind is refused: "expected a map").
struct AnyObjectKind {
  using value_type = wire_types::JsonObject;
  static bool read(wire_types::Reader& r, value_type& v);
  static void write(wire_types::Writer& w, const value_type& v);
  static void to_value(wire_types::Converter& cx, const value_type& v, wire_types::JsonValue& out);
};

// The /api/show reply: the engine's capability words and model metadata (keys in byte order).
struct ShowResponse {
  std::vector<std::string> capabilities;
  wire_types::JsonObject model_info;
  friend bool operator==(const ShowResponse&, const ShowResponse&) = default;
};

inline constexpr auto wire_record(wire_types::For<ShowResponse>) {
  using namespace wire_types::decl;
  using R = ShowResponse;
  return record<R>("ShowResponse", defaulted("capabilities", &R::capabilities),
                   defaulted("model_info", &R::model_info, wire_types::as<AnyObjectKind>));
}

// --- records of the inventory ---

// One installed model with its capabilities. Its JSON form has the keys in declaration order, "digest"
// left out when absent.
struct InstalledModel {
  std::string name;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> digest;
  std::string parameter_size;
  std::string quantization;
  std::string family;
  bool supports_tools = false;
  bool supports_vision = false;
  bool supports_chat = false;
  bool supports_thinking = false;
  std::uint32_t context_window = 0;
  friend bool operator==(const InstalledModel&, const InstalledModel&) = default;
};

inline constexpr auto wire_record(wire_types::For<InstalledModel>) {
  using namespace wire_types::decl;
  using R = InstalledModel;
  return record<R>("InstalledModel", required("name", &R::name), required("size_bytes", &R::size_bytes),
                   optional("digest", &R::digest).omit_when_absent(), required("parameter_size", &R::parameter_size),
                   required("quantization", &R::quantization), required("family", &R::family),
                   required("supports_tools", &R::supports_tools), required("supports_vision", &R::supports_vision),
                   required("supports_chat", &R::supports_chat),
                   required("supports_thinking", &R::supports_thinking),
                   required("context_window", &R::context_window));
}

// One entry of the bare tag listing.
struct InstalledTag {
  std::string name;
  std::optional<std::string> digest;        // absent when missing, null or empty
  std::optional<std::string> quantization;  // absent without details or when empty
  std::optional<std::string> family;        // likewise
  std::uint64_t size_bytes = 0;
  friend bool operator==(const InstalledTag&, const InstalledTag&) = default;
};

// The failure of a listing: the text the callers log or report.
struct ListingError {
  std::string message;
  const std::string& text() const { return message; }
};

// --- capability inference ---

struct Capabilities {
  bool supports_tools = false;
  bool supports_vision = false;
  bool supports_chat = false;
  bool supports_thinking = false;
  std::uint32_t context_window = 0;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct NameCapabilities {
  bool tools = false;
  bool vision = false;
  bool chat = false;
  friend bool operator==(const NameCapabilities&, const NameCapabilities&) = default;
};

// The four flags and the context window of one model from its name, its family ("" without details)
// and its /api/show reply (null when the call failed).
Capabilities infer_capabilities(std::string_view name, std::string_view family, const ShowResponse* reply);
// The name rules with the catalog's correction of tools and vision.
NameCapabilities capabilities_from_name(std::string_view name, std::string_view family);
// The same with the correction from the given catalog (the one above uses the process-wide catalog).
NameCapabilities capabilities_from_name(std::string_view name, std::string_view family,
                                        const model_catalog::ModelCatalog& catalog);
// The first metadata entry, in byte order of the keys, whose key ends in ".context_length" and whose
// value is a non-negative integer that fits 32 bits.
std::optional<std::uint32_t> context_length_from_model_info(const wire_types::JsonObject& model_info);

// --- listings ---

// The inventory of the engine at `base` (its connections under the address rules of `endpoints`);
// with include_all false only the models that can chat.
asio::awaitable<corvanti::Result<std::vector<InstalledModel>, ListingError>> list_models_at(
    const client::Endpoints& endpoints, std::string base, bool include_all);
// The inventory of the current engine endpoint of `endpoints` (read once): chat-capable models only, or all.
asio::awaitable<corvanti::Result<std::vector<InstalledModel>, ListingError>> list_installed_models(
    const client::Endpoints& endpoints);
asio::awaitable<corvanti::Result<std::vector<InstalledModel>, ListingError>> list_all_installed_models(
    const client::Endpoints& endpoints);
// The bare tag list of the current engine endpoint: no /api/show calls, nothing filtered.
asio::awaitable<corvanti::Result<std::vector<InstalledTag>, ListingError>> list_tags(
    const client::Endpoints& endpoints);
// One /api/show call of a listing; absent on any failure.
asio::awaitable<std::optional<ShowResponse>> show_model(const client::HttpClient& client, std::string base,
                                                        std::string model);

}  // namespace ollama::capabilities
