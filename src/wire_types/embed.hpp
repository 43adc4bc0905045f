#pragma once
// Request and reply bodies of the embedding routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire_types/json/record.hpp"

namespace wire_types {

// The body of POST /embed-ollama-url: the embedding engine endpoint; the empty text makes embeddings
// follow the chat engine endpoint again.
struct SetEmbedOllamaUrlRequest {
  std::string url;
  bool allow_private = false;
  friend bool operator==(const SetEmbedOllamaUrlRequest&, const SetEmbedOllamaUrlRequest&) = default;
};

inline constexpr auto wire_record(For<SetEmbedOllamaUrlRequest>) {
  using namespace decl;
  using R = SetEmbedOllamaUrlRequest;
  return record<R>("SetEmbedOllamaUrlRequest",
                   required("url", &R::url),
                   defaulted("allow_private", &R::allow_private));
}

// The body of POST /embed: one text. An absent `purpose` means an interactive query.
struct EmbedRequest {
  std::string text;
  std::optional<std::string> model;
  std::optional<JsonValue> keep_alive;
  std::optional<std::string> purpose;
  friend bool operator==(const EmbedRequest&, const EmbedRequest&) = default;
};

inline constexpr auto wire_record(For<EmbedRequest>) {
  using namespace decl;
  using R = EmbedRequest;
  return record<R>("EmbedRequest",
                   required("text", &R::text),
                   defaulted("model", &R::model),
                   defaulted("keep_alive", &R::keep_alive),
                   defaulted("purpose", &R::purpose));
}

// The body of POST /embed-batch: texts embedded in one call, in order. An absent `purpose` means
// background indexing.
struct EmbedBatchRequest {
  std::vector<std::string> texts;
  std::optional<std::string> model;
  std::optional<JsonValue> keep_alive;
  std::optional<std::string> purpose;
  friend bool operator==(const EmbedBatchRequest&, const EmbedBatchRequest&) = default;
};

inline constexpr auto wire_record(For<EmbedBatchRequest>) {
  using namespace decl;
  using R = EmbedBatchRequest;
  return record<R>("EmbedBatchRequest",
                   required("texts", &R::texts),
                   defaulted("model", &R::model),
                   defaulted("keep_alive", &R::keep_alive),
                   defaulted("purpose", &R::purpose));
}

// The reply of POST /embed: the vector of the one text.
struct EmbedResponse {
  std::vector<float> embedding;
  friend bool operator==(const EmbedResponse&, const EmbedResponse&) = default;
};

inline constexpr auto wire_record(For<EmbedResponse>) {
  using namespace decl;
  using R = EmbedResponse;
  return record<R>("EmbedResponse", required("embedding", &R::embedding));
}

// The reply of POST /embed-batch: one vector per text, in the order of the texts.
struct EmbedBatchResponse {
  std::vector<std::vector<float>> embeddings;
  friend bool operator==(const EmbedBatchResponse&, const EmbedBatchResponse&) = default;
};

inline constexpr auto wire_record(For<EmbedBatchResponse>) {
  using namespace decl;
  using R = EmbedBatchResponse;
  return record<R>("EmbedBatchResponse", required("embeddings", &R::embeddings));
}

// The reply of GET and POST /embed-ollama-url: "error" is null unless validation refused the URL.
struct EmbedOllamaUrlResponse {
  bool ok = true;
  std::string embed_ollama_url;
  std::optional<std::string> error;
  friend bool operator==(const EmbedOllamaUrlResponse&, const EmbedOllamaUrlResponse&) = default;
};

inline constexpr auto wire_record(For<EmbedOllamaUrlResponse>) {
  using namespace decl;
  using R = EmbedOllamaUrlResponse;
  return record<R>("EmbedOllamaUrlResponse",
                   required("ok", &R::ok),
                   required("embed_ollama_url", &R::embed_ollama_url),
                   optional("error", &R::error));
}

// The body of a refusal of the embed traffic gate, keys in this order (the three counters in camel
// case), the counters as they stood when the body was built.
struct EmbedTrafficErrorBody {
  std::string error;  // the code again
  std::string code;
  bool retryable = true;
  std::string message;
  std::uint64_t wait_queue_depth = 0;
  std::uint64_t interactive_active = 0;
  std::uint64_t background_active = 0;
  friend bool operator==(const EmbedTrafficErrorBody&, const EmbedTrafficErrorBody&) = default;
};

inline constexpr auto wire_record(For<EmbedTrafficErrorBody>) {
  using namespace decl;
  using R = EmbedTrafficErrorBody;
  return record<R>("EmbedTrafficErrorBody",
                   required("error", &R::error),
                   required("code", &R::code),
                   required("retryable", &R::retryable),
                   required("message", &R::message),
                   required("waitQueueDepth", &R::wait_queue_depth),
                   required("interactiveActive", &R::interactive_active),
                   required("backgroundActive", &R::background_active));
}

}  // namespace wire_types
