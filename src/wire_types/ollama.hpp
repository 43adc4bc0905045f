#pragma once
// Request bodies of the model-management routes: the engine endpoint, pull, delete and tokenize.

#include <string>

#include "wire_types/json/record.hpp"

namespace wire_types {

// The body of POST /ollama-url: the chat engine endpoint to switch to.
struct SetOllamaUrlRequest {
  std::string url;
  bool allow_private = false;  // lets the endpoint be a private or internal address
  friend bool operator==(const SetOllamaUrlRequest&, const SetOllamaUrlRequest&) = default;
};

inline constexpr auto wire_record(For<SetOllamaUrlRequest>) {
  using namespace decl;
  using R = SetOllamaUrlRequest;
  return record<R>("SetOllamaUrlRequest",
                   required("url", &R::url),
                   defaulted("allow_private", &R::allow_private));
}

// The body of POST /pull: the model the engine downloads.
struct PullRequest {
  std::string model;
  friend bool operator==(const PullRequest&, const PullRequest&) = default;
};

inline constexpr auto wire_record(For<PullRequest>) {
  using namespace decl;
  return record<PullRequest>("PullRequest", required("model", &PullRequest::model));
}

// The body of POST /tokenize.
struct TokenizeRequest {
  std::string model;
  std::string text;
  friend bool operator==(const TokenizeRequest&, const TokenizeRequest&) = default;
};

inline constexpr auto wire_record(For<TokenizeRequest>) {
  using namespace decl;
  using R = TokenizeRequest;
  return record<R>("TokenizeRequest",
                   required("model", &R::model),
                   required("text", &R::text));
}

}  // namespace wire_types

namespace routes::ollama {

// The body of DELETE /delete: the model the engine deletes. Messages call it "struct DeleteRequest",
// like the retrieval deletion body routes::rag::DeleteRequest.
struct DeleteRequest {
  std::string model;
  friend bool operator==(const DeleteRequest&, const DeleteRequest&) = default;
};

inline constexpr auto wire_record(wire_types::For<DeleteRequest>) {
  using namespace wire_types::decl;
  return record<DeleteRequest>("DeleteRequest", required("model", &DeleteRequest::model));
}

}  // namespace routes::ollama
