#pragma once
// The chat routes: POST /chat (a conversation or a prompt, answered as server-sent events or as one
// JSON object), POST /complete (inline completion at the editor's cursor, answered as one JSON
// object), POST /warmup (load or unload a model ahead of use) and the retired POST
// /diagnostics/fix; and the generation slot that the chat and completion handlers hold while they
// use the engine.
//
// Generation slot. Before a generation reaches the engine its handler takes a slot within one
// queue-wait budget: a permit of the concurrency limiter, then the engine permit (see
// concurrency_limiter.hpp). A streamed reply moves the slot into its event stream
// (`SlotHoldingStream`), which gives it back exactly when the stream ends or is destroyed (the client
// went away). POST /warmup takes no slot.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "ollama/stream.hpp"
#include "resource_planning/resource_plan.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "wire_types/chat.hpp"
#include "wire_types/json/json_value.hpp"

namespace routes::chat {

namespace asio = boost::asio;
using concurrency_limiter::GenerationSlot;

// ---- the generation slot ----

// A slot, or the finished refusal reply that the caller returns unchanged.
using SlotOrReply = corvanti::Result<GenerationSlot, http::Response>;

// Takes a generation slot within the queue-wait budget (absent or 0: 30000 ms), measured from this
// call. When the limiter has no free permit at this moment, logs INFO "[<label>] concurrency limit
// reached, waiting for slot (max=<n>, budget_ms=<whole budget>)". When the budget runs out, gives back
// what it took and answers `queue_wait_exceeded(label)`. Cancelled while it waits, it gives back what
// it took and throws operation_aborted. `label` ("chat", "complete") must outlive the call. The slot
// comes from `scheduling` (its limiter, its generations in flight, its engine permit), which must
// stay alive until the wait has started.
asio::awaitable<SlotOrReply> acquire_generation_slot(const concurrency_limiter::EngineScheduling& scheduling,
                                                     std::string_view label, std::optional<std::uint64_t> budget_ms);

// Logs WARN "[<label>] queue wait budget exceeded before acquiring generative slots" and answers 503
// {"code":"QUEUE_WAIT_EXCEEDED","error":"queue wait budget exceeded; retry later","retryable":true}.
http::Response queue_wait_exceeded(std::string_view label);

// An event stream that owns a generation slot: yields exactly the inner stream's pieces. When the
// inner stream ends, or when this stream is destroyed before that (the client went away), it drops
// the inner stream first (abandoning the engine request) and then releases the slot, once.
class SlotHoldingStream final : public http::BodyStream {
 public:
  SlotHoldingStream(GenerationSlot slot, std::unique_ptr<http::BodyStream> inner);
  ~SlotHoldingStream() override;
  asio::awaitable<std::optional<std::string>> next() override;

 private:
  void finish() noexcept;

  GenerationSlot slot_;
  std::unique_ptr<http::BodyStream> inner_;
};

// ---- events and replies ----

// One server-sent event: an optional name ("error" or "thinking") and the data. Views into the item
// it was made from (the name into a constant).
struct Event {
  std::optional<std::string_view> name;
  std::string_view data;
};

// An error item gives an "error" event, a thinking item a "thinking" event, a text item an unnamed
// event; the data is the item's text. Never fails.
Event stream_item_to_event(const ::ollama::stream::StreamItem& item);

// The event on the wire: "event: <name>\n" when named, one "data: <line>\n" per line of the data,
// then "\n". The data is split at line feeds, and also at carriage returns (a CR LF pair counts as
// one break), since no line of an event stream may hold a carriage return.
std::string frame_event(const Event& event);

// The engine stream with every item framed as an event. A CR LF pair split between two items of one
// kind (answer text, or thinking text) is still one line break: the carriage return at the end of the
// first already ended a data line, so the line feed at the start of the next is not sent again.
class EngineEventStream final : public http::BodyStream {
 public:
  explicit EngineEventStream(::ollama::stream::ItemStream items) : items_(std::move(items)) {}
  asio::awaitable<std::optional<std::string>> next() override;

 private:
  ::ollama::stream::ItemStream items_;
  bool text_ended_with_cr_ = false;
  bool thinking_ended_with_cr_ = false;
};

// The chat error reply: `status` with {"code": code, "error": message} (never "retryable").
http::Response error_response(unsigned status, std::string_view code, std::string_view message);

// ---- request shaping ----

// The role of a chat request: the text (absent: "chat") trimmed and ASCII-lower-cased; "fim", "ghost"
// and "complete" give GHOST, "warmup" gives WARMUP, anything else CHAT.
resource_plan::WorkloadRole chat_role(const std::optional<std::string>& role);

// The role of a warm-up: the text (absent: "warmup") trimmed and ASCII-lower-cased; "chat" -> CHAT,
// "ghost", "fim", "complete" -> GHOST, "embed", "embedding" -> EMBED, "index" -> INDEX, anything else
// WARMUP.
resource_plan::WorkloadRole warmup_role(const std::optional<std::string>& role);

// The context of a request with images and no context hint of its own: at least 8192, but, when
// admission pinned a context, at most that context (and never below 512).
std::uint32_t image_context_floor(std::uint32_t context, std::optional<std::uint32_t> admitted);

// The "num_ctx" member of a warm-up's options when it is a JSON integer from 0 to 4294967295;
// otherwise (negative, fractional, textual, larger, missing, options not an object) none.
std::optional<std::uint32_t> context_from_options(const std::optional<wire_types::JsonValue>& options);

// ---- the handlers ----

// What the generation routes reach of the process: the capability snapshots and accepted statements
// admission plans with.
struct ChatServices {
  resource_plan::CapabilitySnapshotCache& planning;
  // The engine endpoint the generations go to.
  const ::ollama::client::Endpoints& endpoints;
  // The limiter (which admission resizes), the generations in flight and the engine permit the
  // generation slots come from.
  concurrency_limiter::EngineScheduling& scheduling;
};

// POST /chat.
asio::awaitable<http::Response> chat(ChatServices services, wire_types::ChatRequest request);
// POST /complete: admission in the role GHOST, a generation slot held across the engine call, then
// 200 {"completion": <cleaned completion>}; 400 {"error": <model name check>}; 409/503 admission
// refusals {"code", "error"}; 503 queue-wait refusal; 502 {"error": "complete failed: internal error"}
// for every failure of the engine call (time limit included).
asio::awaitable<http::Response> complete(ChatServices services, wire_types::CompleteRequest request);
// POST /warmup: 200 {"model": <model>, "ok": true}; 400 "invalid_model"; 409/503 admission refusals;
// 502 "warmup_failed".
asio::awaitable<http::Response> warmup(ChatServices services, wire_types::WarmupRequest request);
// POST /diagnostics/fix: always 410
// {"error":"diagnostics_fix_retired","message":"Use POST /chat; frontend owns diagnostic prompt assembly."}.
asio::awaitable<http::Response> diagnostics_fix(wire_types::DiagnosticsFixRequest request);

// POST /chat, /complete, /warmup and /diagnostics/fix, each decoding its JSON body before its handler runs
// (a body that does not decode is refused in plain text: 415, 400, 413 or 422).
http::Router router(ChatServices services);

}  // namespace routes::chat
