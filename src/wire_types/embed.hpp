#pragma once
// Request bodies of the embedding routes.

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

}  // namespace wire_types
