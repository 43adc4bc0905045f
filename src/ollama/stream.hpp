#pragma once
// Generation calls of the engine: the streamed chat and generate calls with their in-band item
// protocol, the whole-reply calls, and the model warm-up.
//
// Stream items. A streamed call yields a sequence of `StreamItem`s, each a kind and a UTF-8 text:
//   Text      answer text exactly as the engine sent it
//   Thinking  at least one byte of thinking text
//   Error     the message for the user; always the last item of its stream, at most one per stream
//
// Streams. `chat_stream` and `generate_stream` return an `ItemStream`, which is pulled:
//
//   auto items = ollama::stream::chat_stream(std::move(input));   // nothing is sent yet
//   while (auto item = co_await items.next()) { ... item->kind, item->text ... }   // the first next() sends
//
// Creating a stream does nothing; the first `next()` builds the body, reads the engine endpoint and
// sends the request. Every failure (engine unreachable, a status outside 200..299, a cut or timed-out
// body, bytes that are not UTF-8, an in-band error line of the engine) becomes one error item, after
// which `next()` reports the end (nothing). No further piece of the reply body is read while items of
// earlier lines wait to be taken, so a slow consumer slows the reading of the engine's reply.
// Cancellation: a terminal cancellation of the coroutine awaiting `next()` abandons the engine
// request (its connection is closed) and `next()` throws operation_aborted; the stream has ended.
// Dropping the stream at any other time abandons the request as well. Never move or destroy a stream
// while a `next()` on it is still pending.
//
// Request bodies are JSON objects written compact with their keys in byte order; optional members are
// left out, never sent as null. Requests go to the endpoint with trailing white space and "/" removed
// followed by the API path.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "ollama/call_error.hpp"
#include "wire_types/chat.hpp"
#include "wire_types/engine_replies.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/json/record.hpp"

namespace ollama::client {
class Endpoints;  // ollama/client.hpp
}

namespace ollama::stream {

namespace asio = boost::asio;
using wire_types::JsonValue;

// --- stream items ---

enum class ItemKind { Text, Thinking, Error };

struct StreamItem {
  ItemKind kind = ItemKind::Text;
  std::string text;
  friend bool operator==(const StreamItem&, const StreamItem&) = default;
};

StreamItem text_item(std::string text);
StreamItem thinking_item(std::string text);
StreamItem error_item(std::string message);

// --- engine reply records ---

// One line of a chat reply (each line of a streamed call, or the whole reply of a call that is not
// streamed). "message" null or left out: the line carries no message. "done" is read and not used.
struct ChatStreamResponse {
  std::optional<wire_types::ChatStreamMessage> message;
  bool done = false;
  friend bool operator==(const ChatStreamResponse&, const ChatStreamResponse&) = default;
};

inline constexpr auto wire_record(wire_types::For<ChatStreamResponse>) {
  using namespace wire_types::decl;
  using R = ChatStreamResponse;
  return record<R>("ChatStreamResponse", defaulted("message", &R::message), defaulted("done", &R::done));
}

// One line of a generate reply: the piece of generated text it carries (possibly empty).
struct GenerateResponse {
  std::string response;
  friend bool operator==(const GenerateResponse&, const GenerateResponse&) = default;
};

inline constexpr auto wire_record(wire_types::For<GenerateResponse>) {
  using namespace wire_types::decl;
  using R = GenerateResponse;
  return record<R>("GenerateResponse", required("response", &R::response));
}

// --- items, error texts and request options ---

// The items of one streamed chat message: the thinking item (when thinking is present and not empty),
// then the content (when not empty).
std::vector<StreamItem> split_chat_message(const wire_types::ChatStreamMessage& message);

// The user message for an engine reply whose status is not a success (the text of its error item):
// the context-window text, else the model-missing text, else the rejection text.
std::string explain_http_error(unsigned status, std::string_view body);

// Merges a caller's engine options into a request body being built: nothing unless `options` is an
// object; then "options" is created when missing, every key but "format" and "__format" is copied
// into it, and "__format" (else "format") becomes the top-level "format".
void apply_request_options(JsonValue& body, const std::optional<JsonValue>& options);

// The position of the last element of a "messages" array whose "role" is the JSON string "user".
std::optional<std::size_t> last_user_message_index(const wire_types::JsonArray& messages);

// A request message as the engine takes it: {"content", "role"}.
JsonValue chat_message_json(const wire_types::ChatMessage& message);

// --- request inputs and bodies ---

struct ChatInput {
  std::string model;
  std::vector<wire_types::ChatMessage> messages;
  std::optional<JsonValue> keep_alive;
  std::optional<bool> think;
  std::optional<JsonValue> options;
  std::optional<JsonValue> format;  // the top-level "format"; replaces one the options carry
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::vector<std::string>> images;  // for the newest message whose role is "user"
};

struct GenerateInput {
  std::string model;
  std::string prompt;
  std::optional<JsonValue> keep_alive;
  std::optional<std::uint32_t> num_ctx;
  std::optional<JsonValue> options;
  std::optional<JsonValue> format;  // the top-level "format"; replaces one the options carry
};

// The bodies of POST /api/chat and /api/generate ("stream" as given): the input's own members, then
// its options merged by `apply_request_options`, then its format as the top-level "format".
JsonValue chat_body(const ChatInput& input, bool stream);
JsonValue generate_body(const GenerateInput& input, bool stream);
// The body that loads a model through /api/generate without generating.
JsonValue warmup_generate_body(std::string_view model, const JsonValue& keep_alive,
                               std::optional<std::uint32_t> num_ctx, const std::optional<JsonValue>& options);
// The embedding warm-up bodies: {"input":"warmup",...} for /api/embed, {"prompt":"warmup",...} for
// the older /api/embeddings.
JsonValue embed_warmup_body(std::string_view model, const JsonValue& keep_alive,
                            const std::optional<JsonValue>& options, bool legacy);

// --- the streams ---

enum class StreamFormat { Chat, Generate };

// The reading of a streamed reply body, apart from the transport: received pieces in, items out.
// A multi-byte UTF-8 character split between pieces is carried over to the next piece; only bytes
// that can never be valid, or an incomplete character at the end of the body, fail. Lines end at a
// line feed (a carriage return before it stays and reads as JSON white space); lines that do not read
// are skipped; an in-band error line (an object with a string "error" and no message or response)
// ends the stream with an error item carrying the engine's text.
class StreamParser {
 public:
  // A line buffer longer than this (no line feed in 64 MiB) ends the stream.
  static constexpr std::size_t kMaxLine = 64u * 1024u * 1024u;

  explicit StreamParser(StreamFormat format) : format_(format) {}

  enum class Fed { Ok, InvalidUtf8, LineTooLong };
  // Takes one received piece. On a failure nothing of the piece is kept; `utf8_error()` describes a
  // UTF-8 failure.
  Fed feed(std::string_view piece);
  // Takes the next complete line (without its line feed) and appends its items; false when no
  // complete line is buffered.
  bool next_line(std::deque<StreamItem>& items);
  // The body has ended: appends the items of the last line when it had no line feed. InvalidUtf8
  // when the body ended inside a character.
  Fed finish(std::deque<StreamItem>& items);

  // True once an item of an in-band error line was appended: the stream ends after it.
  bool ended_by_engine_error() const { return engine_error_; }
  const std::string& utf8_error() const { return utf8_error_; }

 private:
  void parse_line(std::string_view line, std::deque<StreamItem>& items);

  StreamFormat format_;
  std::string buffer_;      // received text not yet taken as lines, from `start_`
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes from start_ on known to hold no line feed
  std::string carry_;       // the start of a character whose remaining bytes have not arrived
  bool engine_error_ = false;
  std::string utf8_error_;
};

class ItemStream {
 public:
  struct State;
  explicit ItemStream(std::unique_ptr<State> state);
  ItemStream(ItemStream&&) noexcept;
  ItemStream& operator=(ItemStream&&) noexcept;
  ~ItemStream();

  // The next item, or nothing once the stream has ended.
  asio::awaitable<std::optional<StreamItem>> next();
  bool ended() const;

 private:
  std::unique_ptr<State> state_;
};

// A streamed chat (POST /api/chat, "stream": true) to the engine endpoint of `endpoints`, which must
// outlive the stream.
ItemStream chat_stream(const client::Endpoints& endpoints, ChatInput input);
// A streamed generation (POST /api/generate, "stream": true). Unlike the chat stream it may yield
// empty text items (the engine's closing line).
ItemStream generate_stream(const client::Endpoints& endpoints, GenerateInput input);

// --- whole-reply calls and warm-up ---
// Their failures are `ollama::CallError`s (call_error.hpp).

// One non-streamed chat: the message's content (thinking dropped), "" when the reply has no message.
asio::awaitable<corvanti::Result<std::string, CallError>> chat_once(const client::Endpoints& endpoints,
                                                                    ChatInput input);
// One non-streamed generation: the "response" texts of the lines that read, concatenated.
asio::awaitable<corvanti::Result<std::string, CallError>> generate_once(const client::Endpoints& endpoints,
                                                                        GenerateInput input);

// The answer in the whole body of a generate reply: the "response" texts of its lines that read, in
// order. Lines end at a line feed (one carriage return before it is removed; a final line feed starts
// no further line); a line that does not read as a `GenerateResponse` is skipped. Fails (Body) when
// the body is not UTF-8, and (Engine, with the engine's text) at an in-band error line.
corvanti::Result<std::string, CallError> read_generate_reply(std::string_view body);

// Where a warm-up loads its model: through /api/generate, or, for embedding models, through the
// embedding endpoint.
enum class WarmupTarget { Generate, Embedding };

// Loads a model without output: an embedding model through the embedding endpoint's /api/embed (then
// /api/embeddings after a status that is not a success), any other through /api/generate with the
// warm-up body. Success is decided by the status alone.
asio::awaitable<corvanti::Status<CallError>> warm_model(const client::Endpoints& endpoints, WarmupTarget target,
                                                        std::string model, JsonValue keep_alive,
                                                        std::optional<std::uint32_t> num_ctx,
                                                        std::optional<JsonValue> options);

}  // namespace ollama::stream
