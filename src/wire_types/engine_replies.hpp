#pragma once
// Records nested in the engine's replies, as the system reads them. The reply records that hold them
// (the model entry of GET /api/tags, the reply line of POST /api/chat) belong to the engine client.
// Every field may be left out; unknown keys are skipped.
// Also the reply of POST /api/embed, as the embedding routes and the retrieval search read it.

#include <optional>
#include <string>
#include <vector>

#include "wire_types/json/record.hpp"

namespace wire_types {

// The `details` of one installed model.
struct ModelDetails {
  std::string parameter_size;
  std::string quantization_level;
  std::string family;
  friend bool operator==(const ModelDetails&, const ModelDetails&) = default;
};

inline constexpr auto wire_record(For<ModelDetails>) {
  using namespace decl;
  using R = ModelDetails;
  return record<R>("ModelDetails",
                   defaulted("parameter_size", &R::parameter_size),
                   defaulted("quantization_level", &R::quantization_level),
                   defaulted("family", &R::family));
}

// The `message` of one chat reply line: the next piece of the answer and of the thinking text.
struct ChatStreamMessage {
  std::string content;
  std::optional<std::string> thinking;
  friend bool operator==(const ChatStreamMessage&, const ChatStreamMessage&) = default;
};

inline constexpr auto wire_record(For<ChatStreamMessage>) {
  using namespace decl;
  using R = ChatStreamMessage;
  return record<R>("ChatStreamMessage",
                   defaulted("content", &R::content),
                   defaulted("thinking", &R::thinking));
}

// The reply of POST /api/embed as the embedding routes read it: one vector per input, in input order.
struct OllamaEmbedResponse {
  std::vector<std::vector<float>> embeddings;
  friend bool operator==(const OllamaEmbedResponse&, const OllamaEmbedResponse&) = default;
};

inline constexpr auto wire_record(For<OllamaEmbedResponse>) {
  using namespace decl;
  using R = OllamaEmbedResponse;
  return record<R>("OllamaEmbedResponse", required("embeddings", &R::embeddings));
}

// The same reply as the retrieval search reads it for a query embedding.
struct Emb {
  std::vector<std::vector<float>> embeddings;
  friend bool operator==(const Emb&, const Emb&) = default;
};

inline constexpr auto wire_record(For<Emb>) {
  using namespace decl;
  using R = Emb;
  return record<R>("Emb", required("embeddings", &R::embeddings));
}

}  // namespace wire_types
