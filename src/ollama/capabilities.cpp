#include "ollama/capabilities.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <limits>
#include <map>

#include "common/text.hpp"
#include "model_catalog/model_catalog.hpp"
#include "ollama/client.hpp"

namespace ollama::capabilities {

using wire_types::JsonObject;
using wire_types::JsonValue;

// --- the model_info kind ---

namespace {

std::string describe(const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return std::string("boolean `") + (v.as_bool() ? "true" : "false") + "`";
    case JsonValue::Kind::UInt: return "integer `" + std::to_string(v.as_uint()) + "`";
    case JsonValue::Kind::Int: return "integer `" + std::to_string(v.as_int()) + "`";
    case JsonValue::Kind::Float: {
      char buf[wire_types::kFloatBuffer];
      return "floating point `" + std::string(buf, wire_types::format_f64(v.as_float(), buf)) + "`";
    }
    case JsonValue::Kind::String: return "string " + text::debug_quoted(v.as_string());
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace

bool AnyObjectKind::read(wire_types::Reader& r, value_type& v) {
  JsonValue any;
  if (!r.read_any(any)) return false;
  if (!any.is_object()) return r.fail_data("invalid type: " + describe(any) + ", expected a map");
  v = std::move(any.as_object());
  return true;
}

void AnyObjectKind::write(wire_types::Writer& w, const value_type& v) { w.value(JsonValue(v)); }

void AnyObjectKind::to_value(wire_types::Converter&, const value_type& v, JsonValue& out) { out = JsonValue(v); }

// --- capability inference ---

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool has_word(const std::vector<std::string>& words, std::string_view word) {
  for (const auto& w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

NameCapabilities capabilities_from_name(std::string_view name, std::string_view family) {
  return capabilities_from_name(name, family, model_catalog::catalog());
}

NameCapabilities capabilities_from_name(std::string_view name, std::string_view family,
                                        const model_catalog::ModelCatalog& catalog) {
  const std::string n = text::to_lower(name);
  const std::string f = text::to_lower(family);
  NameCapabilities c;
  c.vision = text::contains_any(n, {"llava", "vision", "moondream", "bakllava", "llama3.2-vision", "minicpm-v",
                                    "qwen2-vl", "qwen2.5-vl", "qwen3-vl"}) ||
             f == "gemma3";
  if (contains(n, "coder") && !contains(n, "tools")) {
    c.tools = false;
  } else {
    c.tools = text::contains_any(n, {"tools", "qwen2.5", "qwen3", "llama3.1", "llama3.2", "llama3.3", "mistral",
                                     "mixtral", "command-r", "phi4", "phi-4", "phi3", "phi-3"}) ||
              f == "qwen2";
  }
  c.chat = text::contains_any(n, {"instruct", "chat", "it"}) || c.tools || c.vision;
  if (!c.chat) {
    for (std::string_view fam : {"phi3", "phi4", "qwen2", "qwen3", "llama", "gemma", "gemma2", "gemma3", "mistral"}) {
      if (f == fam) c.chat = true;
    }
  }
  if (auto entry = model_catalog::lookup(name, catalog)) {
    c.tools = entry->tools;
    c.vision = entry->vision;
  }
  return c;
}

std::optional<std::uint32_t> context_length_from_model_info(const JsonObject& model_info) {
  static constexpr std::string_view kSuffix = ".context_length";
  for (const auto& [key, value] : model_info) {
    if (key.size() < kSuffix.size() || std::string_view(key).substr(key.size() - kSuffix.size()) != kSuffix) continue;
    // A size beyond 32 bits is not usable (it would wrap to a tiny context).
    if (const std::uint64_t* n = value.if_uint(); n && *n <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(*n);
    }
  }
  return std::nullopt;
}

Capabilities infer_capabilities(std::string_view name, std::string_view family, const ShowResponse* reply) {
  Capabilities out;
  const bool embedding = contains(text::to_lower(name), "embed") || text::to_lower(family) == "nomic-bert";
  if (!embedding) {
    NameCapabilities c;
    if (reply && !reply->capabilities.empty()) {
      c.tools = has_word(reply->capabilities, "tools");
      c.vision = has_word(reply->capabilities, "vision");
      c.chat = has_word(reply->capabilities, "chat") || has_word(reply->capabilities, "completion");
    } else {
      c = capabilities_from_name(name, family);
    }
    out.supports_tools = c.tools;
    out.supports_vision = c.vision;
    out.supports_chat = c.chat;
    if (c.chat) {
      out.supports_thinking = (reply && has_word(reply->capabilities, "thinking")) ||
                              model_catalog::is_thinking_model(name, family);
    }
  }
  std::optional<std::uint32_t> from_metadata;
  if (reply) from_metadata = context_length_from_model_info(reply->model_info);
  out.context_window = from_metadata ? *from_metadata : model_catalog::default_context_window(name, family);
  return out;
}

// --- listings ---

namespace {

client::HttpRequest get(std::string_view base, std::string_view path) {
  client::HttpRequest r;
  r.url = client::api_url(base, path);
  return r;
}

// GET /api/tags and its reply, read whole.
asio::awaitable<corvanti::Result<TagsResponse, ListingError>> fetch_tags(const client::HttpClient& http,
                                                                         std::string_view base) {
  auto reply = co_await http.send(get(base, "/api/tags"));
  if (!reply) co_return corvanti::err(ListingError{reply.error().text});
  if (!reply->is_success()) {
    co_return corvanti::err(ListingError{"Ollama returned HTTP " + client::status_with_reason(reply->status())});
  }
  auto body = co_await reply->read_all();
  if (!body) co_return corvanti::err(ListingError{body.error().text});
  auto tags = wire_types::decode_document<TagsResponse>(*body);
  if (!tags) co_return corvanti::err(ListingError{"error decoding response body: " + tags.error().to_string()});
  co_return std::move(*tags);
}

std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  return s;
}

InstalledModel installed_model(const ModelInfo& info, const ShowResponse* reply) {
  InstalledModel m;
  m.name = info.name;
  m.size_bytes = info.size;
  m.digest = non_empty(info.digest);
  if (info.details) {
    m.parameter_size = info.details->parameter_size;
    m.quantization = info.details->quantization_level;
    m.family = info.details->family;
  }
  const Capabilities c = infer_capabilities(m.name, m.family, reply);
  m.supports_tools = c.supports_tools;
  m.supports_vision = c.supports_vision;
  m.supports_chat = c.supports_chat;
  m.supports_thinking = c.supports_thinking;
  m.context_window = c.context_window;
  return m;
}

// Every /api/show call at once, driven together by the calling task; the replies by position.
asio::awaitable<std::vector<std::optional<ShowResponse>>> show_all(const client::HttpClient& http,
                                                                   const std::string& base,
                                                                   const std::vector<ModelInfo>& models) {
  if (models.empty()) co_return std::vector<std::optional<ShowResponse>>{};
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, show_model(http, base, std::string()), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(models.size());
  for (const auto& m : models) ops.push_back(asio::co_spawn(ex, show_model(http, base, m.name), asio::deferred));
  auto [order, errors, replies] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // A call ends with an exception only when the listing is cancelled: pass that on.
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
  co_return std::move(replies);
}

}  // namespace

asio::awaitable<std::optional<ShowResponse>> show_model(const client::HttpClient& client, std::string base,
                                                        std::string model) {
  client::HttpRequest request;
  request.method = "POST";
  request.url = client::api_url(base, "/api/show");
  JsonObject body;
  body.emplace("model", std::move(model));
  request.body = wire_types::to_compact(JsonValue(std::move(body))).value();
  auto reply = co_await client.send(std::move(request));
  if (!reply || !reply->is_success()) co_return std::nullopt;
  auto text = co_await reply->read_all();
  if (!text) co_return std::nullopt;
  auto show = wire_types::decode_document<ShowResponse>(*text);
  if (!show) co_return std::nullopt;
  co_return std::move(*show);
}

asio::awaitable<corvanti::Result<std::vector<InstalledModel>, ListingError>> list_models_at(
    const client::Endpoints& endpoints, std::string base, bool include_all) {
  const client::HttpClient http = client::inventory_client(endpoints, base);
  auto tags = co_await fetch_tags(http, base);
  if (!tags) co_return corvanti::err(std::move(tags).error());
  const std::vector<ModelInfo>& models = tags->models;
  std::vector<std::optional<ShowResponse>> replies = co_await show_all(http, base, models);
  // Keyed by the exact name: a later entry's reply replaces an earlier one of the same name.
  std::map<std::string_view, const ShowResponse*> by_name;
  for (std::size_t i = 0; i < models.size(); ++i) {
    if (replies[i]) by_name.insert_or_assign(models[i].name, &*replies[i]);
  }
  std::vector<InstalledModel> out;
  out.reserve(models.size());
  for (const auto& info : models) {
    auto it = by_name.find(info.name);
    InstalledModel m = installed_model(info, it == by_name.end() ? nullptr : it->second);
    if (include_all || m.supports_chat) out.push_back(std::move(m));
  }
  co_return out;
}

asio::awaitable<corvanti::Result<std::vector<InstalledModel>, ListingError>> list_installed_models(
    const client::Endpoints& endpoints) {
  std::string base = co_await endpoints.get_ollama_url();
  co_return co_await list_models_at(endpoints, std::move(base), false);
}

asio::awaitable<corvanti::Result<std::vector<InstalledModel>, ListingError>> list_all_installed_models(
    const client::Endpoints& endpoints) {
  std::string base = co_await endpoints.get_ollama_url();
  co_return co_await list_models_at(endpoints, std::move(base), true);
}

asio::awaitable<corvanti::Result<std::vector<InstalledTag>, ListingError>> list_tags(
    const client::Endpoints& endpoints) {
  const std::string base = co_await endpoints.get_ollama_url();
  const client::HttpClient http = client::inventory_client(endpoints, base);
  auto tags = co_await fetch_tags(http, base);
  if (!tags) co_return corvanti::err(std::move(tags).error());
  std::vector<InstalledTag> out;
  out.reserve(tags->models.size());
  for (auto& info : tags->models) {
    InstalledTag t;
    t.name = std::move(info.name);
    t.size_bytes = info.size;
    t.digest = non_empty(info.digest);
    if (info.details) {
      t.quantization = non_empty(info.details->quantization_level);
      t.family = non_empty(info.details->family);
    }
    out.push_back(std::move(t));
  }
  co_return out;
}

}  // namespace ollama::capabilities
