/*
 * Each request or reply is a plain struct paired with a wire_record overload, picked by the For<T>
 * tag, that names the record and maps each JSON key to one member as required, optional or
 * defaulted. Every key is spelled exactly like its member, and the keys are listed in member
 * order. The structs hold no logic beyond memberwise equality, so a new field needs both a member
 * and an entry in its record.
 */
#pragma once
// Request bodies of the generation routes (chat, warm-up, completion and the retired diagnostics
// fix) and their whole replies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire_types/json/record.hpp"

namespace wire_types {

// One message of a conversation in a request (the stored history message is history::ChatMessage).
struct ChatMessage {
  std::string role;
  std::string content;
  // Defaulted equality compares members in order; this holds for every struct here, so an absent
  // optional and a present empty one compare unequal.
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// Both keys are marked required; role stays free text, and no set of allowed values is checked
// here.
inline constexpr auto wire_record(For<ChatMessage>) {
  using namespace decl;
  using R = ChatMessage;
  return record<R>("ChatMessage",
                   required("role", &R::role),
                   required("content", &R::content));
}

// The body of POST /chat.
struct ChatRequest {
  std::string model;
  // prompt and messages are both optional, and nothing here requires either or forbids both, so a
  // body may carry one, both or neither.
  std::optional<std::string> prompt;
  std::optional<std::vector<ChatMessage>> messages;
  std::optional<bool> stream;
  // keep_alive and options stay as raw JsonValue, so their shape and meaning are left to whoever
  // reads them.
  std::optional<JsonValue> keep_alive;
  std::optional<bool> think;
  // Held as a 32-bit unsigned count, so the field has no room for negative values.
  std::optional<std::uint32_t> num_ctx;
  std::optional<JsonValue> options;
  std::optional<std::string> format;
  std::optional<std::int64_t> seed;
  std::optional<std::vector<std::string>> images;
  // execution_preference through resource_plan_requested_num_ctx recur in WarmupRequest and
  // CompleteRequest with the same types; role appears only in chat and warm-up.
  std::optional<std::string> execution_preference;
  std::optional<std::uint32_t> maximum_proven_context_tokens;
  std::optional<bool> hardware_aware;
  std::optional<std::string> plan_id;
  std::optional<std::uint32_t> resource_plan_requested_num_ctx;
  std::optional<std::string> role;
  friend bool operator==(const ChatRequest&, const ChatRequest&) = default;
};

inline constexpr auto wire_record(For<ChatRequest>) {
  using namespace decl;
  using R = ChatRequest;
  // The first ten keys are marked required or optional, and the last seven, from images on, are
  // defaulted.
  return record<R>("ChatRequest",
                   required("model", &R::model),
                   optional("prompt", &R::prompt),
                   optional("messages", &R::messages),
                   optional("stream", &R::stream),
                   optional("keep_alive", &R::keep_alive),
                   optional("think", &R::think),
                   optional("num_ctx", &R::num_ctx),
                   optional("options", &R::options),
                   optional("format", &R::format),
                   optional("seed", &R::seed),
                   defaulted("images", &R::images),
                   defaulted("execution_preference", &R::execution_preference),
                   defaulted("maximum_proven_context_tokens", &R::maximum_proven_context_tokens),
                   defaulted("hardware_aware", &R::hardware_aware),
                   defaulted("plan_id", &R::plan_id),
                   defaulted("resource_plan_requested_num_ctx", &R::resource_plan_requested_num_ctx),
                   defaulted("role", &R::role));
}

// The body of POST /warmup: loads a model into the engine ahead of use.
struct WarmupRequest {
  std::string model;
  std::optional<JsonValue> keep_alive;
  std::optional<std::uint32_t> num_ctx;
  std::optional<JsonValue> options;
  std::optional<std::string> execution_preference;
  std::optional<std::uint32_t> maximum_proven_context_tokens;
  std::optional<bool> hardware_aware;
  std::optional<std::string> plan_id;
  std::optional<std::string> role;
  std::optional<std::uint32_t> resource_plan_requested_num_ctx;
  friend bool operator==(const WarmupRequest&, const WarmupRequest&) = default;
};

inline constexpr auto wire_record(For<WarmupRequest>) {
  using namespace decl;
  using R = WarmupRequest;
  // Unlike ChatRequest, num_ctx and options are defaulted here and only keep_alive is optional;
  // there is no prompt, messages, stream or think.
  return record<R>("WarmupRequest",
                   required("model", &R::model),
                   optional("keep_alive", &R::keep_alive),
                   defaulted("num_ctx", &R::num_ctx),
                   defaulted("options", &R::options),
                   defaulted("execution_preference", &R::execution_preference),
                   defaulted("maximum_proven_context_tokens", &R::maximum_proven_context_tokens),
                   defaulted("hardware_aware", &R::hardware_aware),
                   defaulted("plan_id", &R::plan_id),
                   defaulted("role", &R::role),
                   defaulted("resource_plan_requested_num_ctx", &R::resource_plan_requested_num_ctx));
}

// The body of POST /complete: a fill-in-the-middle completion at the editor's cursor.
struct CompleteRequest {
  std::string model;
  // prefix and suffix are both required, the text on either side of the cursor; either may be
  // empty, since nothing here checks its length.
  std::string prefix;
  std::string suffix;
  std::optional<std::string> language;
  std::optional<JsonValue> keep_alive;
  std::optional<std::uint32_t> num_ctx;
  // max_tokens belongs to this request alone among those in this file and is held as an optional
  // 32-bit count.
  std::optional<std::uint32_t> max_tokens;
  std::optional<JsonValue> options;
  std::optional<std::string> execution_preference;
  std::optional<std::uint32_t> maximum_proven_context_tokens;
  std::optional<bool> hardware_aware;
  std::optional<std::string> plan_id;
  std::optional<std::uint32_t> resource_plan_requested_num_ctx;
  friend bool operator==(const CompleteRequest&, const CompleteRequest&) = default;
};

inline constexpr auto wire_record(For<CompleteRequest>) {
  using namespace decl;
  using R = CompleteRequest;
  // num_ctx stays optional while options is defaulted, a split that differs from both ChatRequest
  // and WarmupRequest.
  return record<R>("CompleteRequest",
                   required("model", &R::model),
                   required("prefix", &R::prefix),
                   required("suffix", &R::suffix),
                   optional("language", &R::language),
                   optional("keep_alive", &R::keep_alive),
                   optional("num_ctx", &R::num_ctx),
                   optional("max_tokens", &R::max_tokens),
                   defaulted("options", &R::options),
                   defaulted("execution_preference", &R::execution_preference),
                   defaulted("maximum_proven_context_tokens", &R::maximum_proven_context_tokens),
                   defaulted("hardware_aware", &R::hardware_aware),
                   defaulted("plan_id", &R::plan_id),
                   defaulted("resource_plan_requested_num_ctx", &R::resource_plan_requested_num_ctx));
}

// The body of POST /diagnostics/fix. The route is retired: it is still decoded, then answered 410.
struct DiagnosticsFixRequest {
  std::string model;
  std::string diagnostic;
  std::string file;
  std::string code;
  std::optional<std::vector<ChatMessage>> messages;
  std::optional<bool> stream;
  std::optional<JsonValue> keep_alive;
  std::optional<bool> think;
  std::optional<std::uint32_t> num_ctx;
  std::optional<JsonValue> options;
  friend bool operator==(const DiagnosticsFixRequest&, const DiagnosticsFixRequest&) = default;
};

inline constexpr auto wire_record(For<DiagnosticsFixRequest>) {
  using namespace decl;
  using R = DiagnosticsFixRequest;
  // Four string keys are marked required, and none of the execution or plan keys that the other
  // requests carry appear here.
  return record<R>("DiagnosticsFixRequest",
                   required("model", &R::model),
                   required("diagnostic", &R::diagnostic),
                   required("file", &R::file),
                   required("code", &R::code),
                   optional("messages", &R::messages),
                   optional("stream", &R::stream),
                   optional("keep_alive", &R::keep_alive),
                   optional("think", &R::think),
                   optional("num_ctx", &R::num_ctx),
                   optional("options", &R::options));
}

// The whole reply of a chat request that is not streamed: {"response": ..., "done": true}, in that
// order.
struct ChatResponse {
  std::string response;
  // done starts true, so a default-built reply already carries the final flag.
  bool done = true;
  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

inline constexpr auto wire_record(For<ChatResponse>) {
  using namespace decl;
  using R = ChatResponse;
  // Both keys are required and are listed response first, which gives the key order stated above.
  return record<R>("ChatResponse", required("response", &R::response), required("done", &R::done));
}

// The reply of a completion request: {"completion": ...}.
struct CompletionResponse {
  std::string completion;
  friend bool operator==(const CompletionResponse&, const CompletionResponse&) = default;
};

inline constexpr auto wire_record(For<CompletionResponse>) {
  using namespace decl;
  using R = CompletionResponse;
  // A single required key; the struct holds only the completion text.
  return record<R>("CompletionResponse", required("completion", &R::completion));
}

}  // namespace wire_types
