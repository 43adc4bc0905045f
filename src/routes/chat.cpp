/*
 * Serves POST /chat, /complete, /warmup and the retired /diagnostics/fix. The chat and completion
 * handlers validate the model name, ask admission for a decision and wait for a generation slot
 * within the decision's queue budget. They merge the decision's context, options and keep-alive
 * into the engine request and then call the engine. A streaming chat hands its slot to
 * SlotHoldingStream, which frees it when the engine stream ends or the stream is dropped; a
 * non-streaming handler holds its slot until it returns. Warm-up asks admission only when it is
 * not unloading and never takes a generation slot.
 */
#include "routes/chat.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "ollama/complete.hpp"
#include "resource_planning/admission.hpp"
#include "server_core/api_error.hpp"
#include "common/async_semaphore.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "http/sse.hpp"
#include "path_validation/field_checks.hpp"
#include "path_validation/internal_error.hpp"
#include "policy/policy_dogfood.hpp"
#include "http/json_body.hpp"

namespace routes::chat {

namespace {

using ollama::stream::ItemKind;
using resource_plan::WorkloadRole;
using wire_types::JsonObject;
using wire_types::JsonValue;

// The logger is looked up once and kept in a function-local static.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("routes::chat");
  return logger;
}

// The context used when the client gives no num_ctx; admission may replace it.
constexpr std::uint32_t kDefaultContext = 4096;
// The smallest context wanted for image requests, unless admission allowed less.
constexpr std::uint32_t kImageContextFloor = 8192;
// The lowest value an admitted context may lower the image floor to.
constexpr std::uint32_t kMinimumContext = 512;
// The number of characters of each message shown in debug logs.
constexpr std::size_t kPreviewChars = 80;

constexpr std::string_view kInvalidChatBody =
    "chat request must include a non-empty 'messages' array or 'prompt' string";

// The elapsed steady-clock time as fractional milliseconds, for the latency logs and records.
double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The generation slot

asio::awaitable<SlotOrReply> acquire_generation_slot(const concurrency_limiter::EngineScheduling& scheduling,
                                                     std::string_view label, std::optional<std::uint64_t> budget_ms) {
  // The wait budget is resolved from the decision's optional budget and turned into a single
  // deadline, fixed before any waiting starts.
  const std::uint64_t budget = concurrency_limiter::queue_wait_budget_ms(budget_ms);
  const auto deadline = async_semaphore::deadline_after(std::chrono::duration<std::uint64_t, std::milli>(budget));
  // A copy of the limiter record; its lock is not held across the waits.
  std::optional<concurrency_limiter::LimiterSnapshot> limiter = scheduling.limiter().snapshot();
  // This only logs that the caller will queue; the wait happens in take_generation_slot either
  // way, and a permit may free up before then.
  if (limiter && limiter->semaphore->available_permits() == 0) {
    log()->info("[{}] concurrency limit reached, waiting for slot (max={}, budget_ms={})", label,
                limiter->max_concurrent, budget);
  }
  // An empty result means the deadline passed before a slot was free, and it becomes the
  // queue-wait-exceeded reply.
  auto slot = co_await scheduling.take_generation_slot(std::move(limiter), deadline);
  if (!slot) co_return corvanti::err(queue_wait_exceeded(label));
  co_return std::move(slot).value();
}

http::Response queue_wait_exceeded(std::string_view label) {
  log()->warn("[{}] queue wait budget exceeded before acquiring generative slots", label);
  return api_error::ApiError{api_error::code::queue_wait_exceeded, "queue wait budget exceeded; retry later", true}
      .into_response();
}

SlotHoldingStream::SlotHoldingStream(GenerationSlot slot, std::unique_ptr<http::BodyStream> inner)
    : slot_(std::move(slot)), inner_(std::move(inner)) {}

// Destruction calls finish(), so a stream dropped before its end, for example by a disconnected
// client, still gives its slot back.
SlotHoldingStream::~SlotHoldingStream() { finish(); }

void SlotHoldingStream::finish() noexcept {
  // The engine request is dropped before the slot is released, so the next generation is not let
  // in while this one still runs.
  inner_.reset();  // abandons the engine request when it is still running
  slot_.release();
}

asio::awaitable<std::optional<std::string>> SlotHoldingStream::next() {
  // After finish() inner_ is null, so every later call reports the end at once.
  if (!inner_) co_return std::nullopt;
  std::optional<std::string> piece = co_await inner_->next();
  // The slot is given back as soon as the engine stream ends, not only when the body stream is
  // destroyed.
  if (!piece) finish();
  co_return piece;
}

// ---------------------------------------------------------------------------------------------
// Events and replies

Event stream_item_to_event(const ollama::stream::StreamItem& item) {
  switch (item.kind) {
    // Errors and thinking become named SSE events, while text goes out as unnamed default events.
    case ItemKind::Error: return {"error", item.text};
    case ItemKind::Thinking: return {"thinking", item.text};
    case ItemKind::Text: break;
  }
  return {std::nullopt, item.text};
}

std::string frame_event(const Event& event) { return http::sse::event(event.data, event.name); }

asio::awaitable<std::optional<std::string>> EngineEventStream::next() {
  std::optional<ollama::stream::StreamItem> item = co_await items_.next();
  if (!item) co_return std::nullopt;
  Event event = stream_item_to_event(*item);
  if (item->kind != ItemKind::Error) {
    // Text and thinking each remember whether their last piece ended with '\r', and a leading '\n'
    // in their next piece is then dropped. For example, "a\r" followed by "\nb" becomes "a\r" and
    // "b", so a split "\r\n" yields one line break. Error items touch neither flag.
    bool& ended_with_cr = item->kind == ItemKind::Thinking ? thinking_ended_with_cr_ : text_ended_with_cr_;
    if (ended_with_cr && event.data.starts_with('\n')) event.data.remove_prefix(1);
    ended_with_cr = event.data.ends_with('\r');
  }
  co_return frame_event(event);
}

http::Response error_response(unsigned status, std::string_view code, std::string_view message) {
  // The status is narrowed to 16 bits, and no retry flag is set.
  return api_error::ApiError{static_cast<std::uint16_t>(status), std::string(code), std::string(message), std::nullopt}
      .into_response();
}

// ---------------------------------------------------------------------------------------------
// Request shaping

// Chat reads only the ghost and warm-up roles from its text; every other text, the roles that other
// routes read included, is a chat.
WorkloadRole chat_role(const std::optional<std::string>& role) {
  // For example, a role text naming an embedding role gives Chat here, whereas warmup_role keeps
  // it.
  const auto named = role ? resource_plan::workload_role_from_text(*role) : std::nullopt;
  if (named == WorkloadRole::Ghost || named == WorkloadRole::Warmup) return *named;
  return WorkloadRole::Chat;
}

// Warm-up reads every role; a text that names none is a warm-up.
WorkloadRole warmup_role(const std::optional<std::string>& role) {
  if (!role) return WorkloadRole::Warmup;
  return resource_plan::workload_role_from_text(*role).value_or(WorkloadRole::Warmup);
}

std::uint32_t image_context_floor(std::uint32_t context, std::optional<std::uint32_t> admitted) {
  // The image floor is at least 8192 and at most the admitted context, which is itself raised to
  // 512 first. For context 4096 and admitted 6144 it gives min(8192, 6144) = 6144; for admitted
  // 256 it gives 512; with nothing admitted it gives 8192.
  std::uint32_t floor = std::max(context, kImageContextFloor);
  if (admitted) floor = std::min(floor, std::max(*admitted, kMinimumContext));
  return floor;
}

std::optional<std::uint32_t> context_from_options(const std::optional<JsonValue>& options) {
  if (!options) return std::nullopt;
  const JsonValue* num_ctx = options->find("num_ctx");
  if (num_ctx == nullptr) return std::nullopt;
  // Only an unsigned integer counts, so a negative number, a fraction or a string gives no
  // context.
  const std::uint64_t* n = num_ctx->if_uint();
  // A number beyond 32 bits is not a usable context (it is not cut to its low bits).
  if (n == nullptr || *n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// ---------------------------------------------------------------------------------------------
// POST /chat

asio::awaitable<http::Response> chat(ChatServices services, wire_types::ChatRequest request) {
  if (auto valid = path_validation::validate_model_name(request.model); !valid) {
    co_return error_response(400, api_error::code::invalid_model, valid.error());
  }
  const bool has_messages = request.messages && !request.messages->empty();
  // The body needs either a non-empty messages array or a prompt that is not blank; when both are
  // given, the messages win further down.
  if (!has_messages && !(request.prompt && !text::is_blank(*request.prompt))) {
    co_return error_response(400, api_error::code::invalid_chat_body, kInvalidChatBody);
  }
  // Streaming happens only when stream is explicitly true; an absent value means a single reply.
  const bool stream = request.stream == true;
  const std::size_t message_count = request.messages ? request.messages->size() : 0;
  log()->info("[chat] model={}, messages={}, stream={}, has_prompt={}", text::loggable(request.model), message_count, stream,
              request.prompt.has_value());
  // The per-message lines are formatted only when debug logging is on.
  if (log()->should_log(spdlog::level::debug) && request.messages) {
    for (std::size_t i = 0; i < request.messages->size(); ++i) {
      const auto& m = (*request.messages)[i];
      log()->debug("[chat]   msg[{}] role={} len={} preview=\"{}\"", i, text::loggable(m.role), m.content.size(),
                   text::loggable(text::first_chars(m.content, kPreviewChars)));
    }
  }

  // The context starts from the client's num_ctx or 4096 and is passed to admission, which may
  // return its own value.
  std::uint32_t context = request.num_ctx.value_or(kDefaultContext);
  const WorkloadRole role = chat_role(request.role);

  // Admission runs before the slot wait, so a refused request never queues; the refusal's code
  // picks its HTTP status.
  auto decision =
      co_await admission::admit_for_model_with_plan(services.planning, services.scheduling.limiter(),
                                                    admission::input_from_request(request, role, context, request.options));
  if (!decision) {
    const auto& refusal = decision.error();
    co_return error_response(admission::refusal_status(refusal), refusal.code, refusal.message);
  }

  auto slot = co_await acquire_generation_slot(services.scheduling, "chat", decision->queue_wait_budget_ms);
  if (!slot) co_return std::move(slot).error();

  // The keep-alive sent to the engine is chosen from the role, the client's value and the
  // decision's value.
  JsonValue keep_alive = resource_plan::resolve_keep_alive(role, request.keep_alive, decision->keep_alive);
  if (decision->downgraded_to_cpu) {
    log()->info("[chat] admission downgraded to FULL_CPU for model={}", text::loggable(request.model));
  }
  // An admitted num_ctx replaces the client's value.
  if (decision->num_ctx) context = *decision->num_ctx;
  std::optional<JsonValue> options = std::move(decision->options);
  // Seed and format are forwarded only when the decision's options are a JSON object, so without
  // options the format is dropped as well.
  const bool options_object = options && options->is_object();
  if (options_object && request.seed) options->set("seed", JsonValue(*request.seed));
  // The engine request's top-level "format", sent only along with options.
  std::optional<JsonValue> format;
  if (options_object && request.format) format = JsonValue(*request.format);
  if (request.images && !request.images->empty()) {
    // When the client set num_ctx or a proven maximum, the admitted context is forwarded
    // unchanged; otherwise the image floor may raise it.
    if (request.num_ctx || request.maximum_proven_context_tokens) {
      log()->info("[chat] vision images present: forwarding admitted num_ctx=Some({}) (no BE raise)", context);
    } else {
      context = image_context_floor(context, decision->num_ctx);
      log()->info("[chat] vision images present, num_ctx omitted by client: applying floor {}", context);
    }
  }
  // The final context overwrites any num_ctx already in the options, and it is also passed as its
  // own field below.
  if (options_object) options->set("num_ctx", JsonValue(context));

  std::optional<ollama::stream::ChatInput> chat_input;
  std::optional<ollama::stream::GenerateInput> generate_input;
  // Messages go to the chat call and a prompt goes to generate; images are carried only on the
  // chat path.
  if (has_messages) {
    chat_input.emplace();
    chat_input->model = request.model;
    chat_input->messages = std::move(*request.messages);
    chat_input->keep_alive = std::move(keep_alive);
    chat_input->think = request.think;
    chat_input->options = std::move(options);
    chat_input->format = std::move(format);
    chat_input->num_ctx = context;
    chat_input->images = std::move(request.images);
  } else {
    generate_input.emplace();
    generate_input->model = request.model;
    generate_input->prompt = std::move(*request.prompt);
    generate_input->keep_alive = std::move(keep_alive);
    generate_input->num_ctx = context;
    generate_input->options = std::move(options);
    generate_input->format = std::move(format);
  }

  // The streaming reply returns before the engine has produced anything, and the slot moves into
  // the body stream.
  if (stream) {
    std::unique_ptr<http::BodyStream> events;
    if (chat_input) {
      log()->debug("[chat] starting stream with {} messages", chat_input->messages.size());
      events = std::make_unique<EngineEventStream>(ollama::stream::chat_stream(services.endpoints, std::move(*chat_input)));
    } else {
      log()->info("[chat] starting generate stream, prompt len={}", generate_input->prompt.size());
      events = std::make_unique<EngineEventStream>(ollama::stream::generate_stream(services.endpoints, std::move(*generate_input)));
    }
    // The slot now belongs to the stream.
    co_return http::sse::response(std::make_shared<SlotHoldingStream>(std::move(slot).value(), std::move(events)));
  }

  const auto started = std::chrono::steady_clock::now();
  // Requests with the "json" format are recorded under the Ru activity, and all others under Chat.
  const auto activity =
      request.format == "json" ? policy_dogfood::DogfoodActivity::Ru : policy_dogfood::DogfoodActivity::Chat;
  std::string_view call;
  std::optional<corvanti::Result<std::string, ollama::CallError>> answer;
  if (chat_input) {
    call = "chat";
    log()->info("[chat] non-stream chat with {} messages", chat_input->messages.size());
    answer.emplace(co_await ollama::stream::chat_once(services.endpoints, std::move(*chat_input)));
  } else {
    call = "generate";
    log()->info("[chat] non-stream generate, prompt len={}", generate_input->prompt.size());
    answer.emplace(co_await ollama::stream::generate_once(services.endpoints, std::move(*generate_input)));
  }
  // Any engine failure is recorded as a timeout for this activity and answered with 502; latency
  // is recorded only on success.
  if (!*answer) {
    policy_dogfood::record_timeout(activity);
    const std::string text = path_validation::internal_error("chat", answer->error().text());
    co_return error_response(502, api_error::code::chat_failed, text);
  }
  log()->info("[chat] {} done, response len={}", call, (*answer)->size());
  policy_dogfood::record_latency(activity, elapsed_ms(started));
  // The slot is released when the handler returns, after the reply has been built.
  co_return http::json_reply(wire_types::ChatResponse{std::move(**answer), true});
}

// ---------------------------------------------------------------------------------------------
// POST /complete

namespace {

// The completion route's error reply: {"error": message} alone.
http::Response completion_error(unsigned status, std::string message) {
  // This route replies with {"error": message} alone instead of the api_error shape used by the
  // other routes.
  JsonObject body;
  body.emplace("error", std::move(message));
  return http::json_reply(JsonValue(std::move(body)), status);
}

}  // namespace

// A completion always runs under the Ghost role, and its refusals are answered with admission's
// error body.
asio::awaitable<http::Response> complete(ChatServices services, wire_types::CompleteRequest request) {
  if (auto valid = path_validation::validate_model_name(request.model); !valid) {
    co_return completion_error(400, std::move(valid).error());
  }
  const std::uint32_t requested_context = request.num_ctx.value_or(kDefaultContext);
  auto decision = co_await admission::admit_for_model_with_plan(
      services.planning, services.scheduling.limiter(),
      admission::input_from_request(request, WorkloadRole::Ghost, requested_context, request.options));
  if (!decision) {
    const auto& refusal = decision.error();
    co_return http::json_reply(admission::error_body(refusal), admission::refusal_status(refusal));
  }

  auto slot = co_await acquire_generation_slot(services.scheduling, "complete", decision->queue_wait_budget_ms);
  if (!slot) co_return std::move(slot).error();

  // The admitted num_ctx wins, otherwise the requested one (the client's value or 4096) is used.
  const std::uint32_t context = decision->num_ctx.value_or(requested_context);
  JsonValue keep_alive = resource_plan::resolve_keep_alive(WorkloadRole::Ghost, request.keep_alive, decision->keep_alive);
  std::optional<JsonValue> options = std::move(decision->options);
  // num_ctx is written into the options only when they are a JSON object; it also travels in
  // fim.num_ctx.
  if (options && options->is_object()) options->set("num_ctx", JsonValue(context));
  // The language is logged cut short and may be absent.
  log()->info("[complete] model={}, prefix_len={}, suffix_len={}, lang={}", text::loggable(request.model),
              request.prefix.size(), request.suffix.size(),
              text::debug_optional(request.language ? std::optional(text::log_cut(*request.language)) : std::nullopt));

  const auto started = std::chrono::steady_clock::now();
  ollama::complete::FimCompletionRequest fim;
  fim.model = request.model;
  fim.prefix = std::move(request.prefix);
  fim.suffix = std::move(request.suffix);
  fim.language = std::move(request.language);
  fim.num_ctx = context;
  fim.max_tokens = request.max_tokens;
  fim.keep_alive = std::move(keep_alive);
  fim.options = std::move(options);
  auto completion = co_await ollama::complete::complete_fim(services.endpoints, std::move(fim));
  if (!completion) {
    const auto& error = completion.error();
    log()->warn("[complete] failed after {:.0f}ms: {}", elapsed_ms(started), text::loggable(error.text()));
    // A failure is recorded as a Fim timeout and its message passed through internal_error; the
    // reply is 502.
    policy_dogfood::record_timeout(policy_dogfood::DogfoodActivity::Fim);
    co_return completion_error(502, path_validation::internal_error("complete", error.text()));
  }
  log()->info("[complete] done, completion_len={}", completion->size());
  policy_dogfood::record_latency(policy_dogfood::DogfoodActivity::Fim, elapsed_ms(started));
  // The slot is released when the handler returns, after the reply has been built.
  co_return http::json_reply(wire_types::CompletionResponse{std::move(*completion)});
}

// ---------------------------------------------------------------------------------------------
// POST /warmup

asio::awaitable<http::Response> warmup(ChatServices services, wire_types::WarmupRequest request) {
  if (auto valid = path_validation::validate_model_name(request.model); !valid) {
    co_return error_response(400, api_error::code::invalid_model, valid.error());
  }
  // Warm-up keeps any role that the text names, so embedding roles reach the Embedding target
  // below.
  const WorkloadRole role = warmup_role(request.role);
  // An unload is a warm-up whose keep-alive is zero as judged by keep_alive_is_zero.
  const bool unload = request.keep_alive && resource_plan::keep_alive_is_zero(*request.keep_alive);
  // The context comes from num_ctx, else from options.num_ctx when it fits 32 bits unsigned;
  // otherwise it stays empty.
  std::optional<std::uint32_t> context = request.num_ctx ? request.num_ctx : context_from_options(request.options);
  // A copy of the client's options is kept so that the unload path can forward them unchanged.
  std::optional<JsonValue> options = request.options;

  JsonValue keep_alive;
  if (unload) {
    // Unload at once: sent exactly as given ("0s" stays "0s"), without asking admission.
    keep_alive = *request.keep_alive;
  } else {
    auto decision = co_await admission::admit_for_model_with_plan(
        services.planning, services.scheduling.limiter(),
        admission::input_from_request(request, role, context, std::move(options)));
    if (!decision) {
      const auto& refusal = decision.error();
      co_return http::json_reply(admission::error_body(refusal), admission::refusal_status(refusal));
    }
    // An admitted num_ctx replaces the context only when admission gives one.
    if (decision->num_ctx) context = decision->num_ctx;
    // The decision's options replace the client's, which were moved into the admission input.
    options = std::move(decision->options);
    keep_alive = resource_plan::resolve_keep_alive(role, request.keep_alive, decision->keep_alive);
  }

  // The context is widened to 64 bits for the log line only.
  const std::optional<std::uint64_t> logged_context = context ? std::optional<std::uint64_t>(*context) : std::nullopt;
  log()->info("[warmup] model={}, keep_alive={}, num_ctx={}", text::loggable(request.model),
              text::loggable(wire_types::to_compact(keep_alive).value()), text::debug_optional(logged_context));
  const auto target = resource_plan::is_embedding_role(role) ? ollama::stream::WarmupTarget::Embedding
                                                             : ollama::stream::WarmupTarget::Generate;
  // Warm-up calls the engine without a generation slot, whether it loads or unloads.
  auto warmed = co_await ollama::stream::warm_model(services.endpoints, target, request.model, std::move(keep_alive),
                                                    context, std::move(options));
  if (!warmed) {
    const std::string text = path_validation::internal_error("warmup", warmed.error().text());
    co_return error_response(502, api_error::code::warmup_failed, text);
  }
  log()->info("[warmup] success, model={} loaded", text::loggable(request.model));
  // A successful warm-up replies {"model": name, "ok": true}.
  JsonObject reply;
  reply.emplace("model", request.model);
  reply.emplace("ok", true);
  co_return http::json_reply(JsonValue(std::move(reply)));
}

// ---------------------------------------------------------------------------------------------
// POST /diagnostics/fix and the router

asio::awaitable<http::Response> diagnostics_fix(wire_types::DiagnosticsFixRequest) {
  // The route always answers 410 with the retired code, and the request body is ignored.
  JsonObject reply;
  reply.emplace("error", api_error::code::diagnostics_fix_retired.text);
  reply.emplace("message", "Use POST /chat; frontend owns diagnostic prompt assembly.");
  co_return http::json_reply(JsonValue(std::move(reply)), 410);
}

// Each route parses its JSON body into the request type before the handler runs, and each lambda
// holds its own copy of services.
http::Router router(ChatServices services) {
  http::Router group;
  group.post("/chat", http::with_json_body<wire_types::ChatRequest>(
                          [services](wire_types::ChatRequest request) { return chat(services, std::move(request)); }));
  group.post("/complete", http::with_json_body<wire_types::CompleteRequest>([services](wire_types::CompleteRequest request) {
               return complete(services, std::move(request));
             }));
  group.post("/warmup", http::with_json_body<wire_types::WarmupRequest>(
                            [services](wire_types::WarmupRequest request) { return warmup(services, std::move(request)); }));
  group.post("/diagnostics/fix", http::with_json_body<wire_types::DiagnosticsFixRequest>(diagnostics_fix));
  return group;
}

}  // namespace routes::chat
