/*
 * Builds request bodies for Ollama's chat, generate and warm-up calls, and turns the replies into
 * text. A streaming call is an ItemStream whose State sends nothing until the first next(). Each
 * next() then either takes one buffered line or reads one more body piece into StreamParser. The
 * parser keeps only whole, valid UTF-8 text and turns each line into thinking, text or error items
 * queued in a deque. Whole-reply calls read the body at once and map transport, status, body,
 * engine and decode failures to CallError kinds. Warm-ups look only at the reply status, and a
 * failed reply body is decoded in its declared charset and explained to the user.
 */
#include "ollama/stream.hpp"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <chrono>
#include <cstring>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "ollama/client.hpp"
#include "ollama/http_client.hpp"
#include "ollama/url.hpp"

namespace ollama::stream {

namespace {

using wire_types::JsonArray;
using wire_types::JsonObject;

// Function-local static: the logger is looked up once, on the first call, and C++ makes that first
// initialisation thread-safe.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::get("ollama::stream");
  return logger;
}

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// --- in-band engine errors ---

// A reply line that reports a failure: {"error": "..."} without a message or a response.
struct EngineErrorLine {
  std::optional<std::string> error;
  std::optional<JsonValue> message;
  std::optional<JsonValue> response;
};

inline constexpr auto wire_record(wire_types::For<EngineErrorLine>) {
  using namespace wire_types::decl;
  using R = EngineErrorLine;
  // All three members are defaulted, so a line lacking any of them still decodes; whether message
  // or response is present is what tells an ordinary reply from a failure report.
  return record<R>("EngineErrorLine", defaulted("error", &R::error), defaulted("message", &R::message),
                   defaulted("response", &R::response));
}

// The engine's text when the line (or whole reply) is an object with a string "error" member and no
// message or response.
std::optional<std::string> engine_error_text(std::string_view line) {
  // A cheap substring test first, so most lines, which never contain the word, skip a full JSON
  // decode.
  if (!contains(line, "\"error\"")) return std::nullopt;
  const std::string_view trimmed = text::trim_ascii(line);
  // Only an object can be an error line; a line starting with '[' or a bare string is rejected
  // before decoding.
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  auto r = wire_types::decode_document<EngineErrorLine>(line);
  // A line such as {"error":"x","response":""} yields nothing, because the presence of a response
  // marks it as an ordinary reply even alongside an error.
  if (!r || !r->error || r->message || r->response) return std::nullopt;
  return std::move(r->error);
}

// --- reply bodies as text ---

// The charset parameter of the content type, if any.
std::optional<std::string> content_type_charset(const http::Headers& headers) {
  // Only the first content-type header is looked at.
  auto ct = headers.first("content-type");
  if (!ct) return std::nullopt;
  std::string_view rest = *ct;
  // Walks the ';'-separated parameters; the media type itself has no '=' and is skipped. Example:
  // text/plain; Charset="latin1" gives the parameter Charset="latin1", whose name matches
  // case-insensitively, and returns latin1.
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view param = text::trim_ascii(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (!text::iequals_ascii(text::trim_ascii(param.substr(0, eq)), "charset")) continue;
    std::string_view value = text::trim_ascii(param.substr(eq + 1));
    // Quotes are removed only when they sit at both ends; a lone quote stays part of the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// The body decoded in the character set its content type names (UTF-8 when none, or when the name is
// unknown); bytes that do not decode become U+FFFD.
std::string decode_body_text(const http::Headers& headers, std::string_view bytes) {
  auto charset = content_type_charset(headers);
  // UTF-8, under either spelling, needs no converter and takes the lossy UTF-8 path directly.
  if (!charset || text::iequals_ascii(*charset, "utf-8") || text::iequals_ascii(*charset, "utf8")) {
    return text::from_utf8_lossy(bytes);
  }
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(charset->c_str(), &status);
  // An unknown charset name is read as UTF-8 instead of failing the whole message.
  if (U_FAILURE(status) || conv == nullptr) return text::from_utf8_lossy(bytes);
  // If the converted text would not fit in this buffer, ICU reports U_BUFFER_OVERFLOW_ERROR and
  // the UTF-8 fallback below is taken.
  std::vector<UChar> wide(bytes.size() * 2 + 4);
  status = U_ZERO_ERROR;
  int32_t wide_len = ucnv_toUChars(conv, wide.data(), static_cast<int32_t>(wide.size()), bytes.data(),
                                   static_cast<int32_t>(bytes.size()), &status);
  ucnv_close(conv);
  // The converter is already closed here, so this fallback path leaks nothing.
  if (U_FAILURE(status)) return text::from_utf8_lossy(bytes);
  int32_t len8 = 0;
  status = U_ZERO_ERROR;
  // Preflight pass: with no destination it only stores the needed byte count in len8 and sets an
  // overflow status, which is why the status is reset before the real pass.
  u_strToUTF8WithSub(nullptr, 0, &len8, wide.data(), wide_len, 0xFFFD, nullptr, &status);
  std::string out(static_cast<std::size_t>(len8), '\0');
  status = U_ZERO_ERROR;
  // Second pass writes exactly len8 bytes; std::string keeps its own terminator, so the
  // not-terminated warning ICU gives here is not a failure.
  u_strToUTF8WithSub(out.data(), len8, nullptr, wide.data(), wide_len, 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return text::from_utf8_lossy(bytes);
  return out;
}

// The whole body of a failed reply as text; the empty text when it cannot be read.
asio::awaitable<std::string> read_error_text(client::HttpResponse& reply) {
  // A body that cannot be read becomes empty text, so explain_http_error then decides from the
  // status alone.
  auto body = co_await reply.read_all();
  if (!body) co_return std::string();
  co_return decode_body_text(reply.headers(), *body);
}

std::string compact(const JsonValue& v) { return wire_types::to_compact(v).value(); }

// Every call here is a POST of compact JSON to the API path joined onto the base URL.
client::HttpRequest post(std::string_view base, std::string_view path, const JsonValue& body) {
  client::HttpRequest r;
  r.method = "POST";
  r.url = client::api_url(base, path);
  r.body = compact(body);
  return r;
}

// Shared opening of the HTTP failure messages in both the streaming and the whole-reply paths.
std::string returned_http(unsigned status) { return "Ollama returned HTTP " + client::status_with_reason(status); }

}  // namespace

// --- stream items ---

StreamItem text_item(std::string text) { return {ItemKind::Text, std::move(text)}; }
StreamItem thinking_item(std::string text) { return {ItemKind::Thinking, std::move(text)}; }
StreamItem error_item(std::string message) { return {ItemKind::Error, std::move(message)}; }

// Thinking comes before content, the same order parse_line uses; empty parts give no item, so a
// message with neither yields an empty vector.
std::vector<StreamItem> split_chat_message(const wire_types::ChatStreamMessage& message) {
  std::vector<StreamItem> items;
  if (message.thinking && !message.thinking->empty()) items.push_back(thinking_item(*message.thinking));
  if (!message.content.empty()) items.push_back(text_item(message.content));
  return items;
}

// Matching is done on a lowercased copy. The context-size test runs first, so a 404 whose body
// mentions the context size still gets the context-window hint.
std::string explain_http_error(unsigned status, std::string_view body) {
  const std::string lower = text::ascii_lower(body);
  const std::string head = returned_http(status);
  if (contains(lower, "exceed_context_size") || contains(lower, "exceeds the available context size")) {
    return head +
           ". The message or image is too large for the model context window. Try a smaller image, less chat "
           "history, or a larger context.";
  }
  // The quoted form matches a JSON string value of exactly "not found"; otherwise a 400 with body
  // "model 'x' not found" also lands here because of the two words.
  if (status == 404 || contains(lower, "\"not found\"") || (contains(lower, "model") && contains(lower, "not found"))) {
    return head + ". The model may not be installed. Check available models.";
  }
  return head + ". Request rejected by Ollama. Check the model and request size.";
}

// Caller options go under "options", except "format" and "__format", which go to the top level
// with "__format" taking precedence. Example: {"temperature":0.2,"format":"json"} gives
// options.temperature 0.2 and format "json".
void apply_request_options(JsonValue& body, const std::optional<JsonValue>& options) {
  if (!options || !options->is_object() || !body.is_object()) return;
  const JsonObject& given = options->as_object();
  JsonObject& top = body.as_object();
  // Creates "options" when missing; an existing one, such as num_ctx set by the body builders, is
  // kept and only same-named keys are overwritten.
  if (top.find("options") == top.end()) top.emplace("options", JsonValue::object());
  std::optional<JsonValue> format;
  if (auto it = given.find("__format"); it != given.end()) {
    format = it->second;
  } else if (auto f = given.find("format"); f != given.end()) {
    format = f->second;
  }
  // When an existing "options" is not an object, the given keys are dropped, but the format below
  // is still applied.
  if (JsonObject* target = top.find("options")->second.if_object()) {
    for (const auto& [key, value] : given) {
      if (key == "format" || key == "__format") continue;
      target->insert_or_assign(key, value);
    }
  }
  if (format) top.insert_or_assign("format", std::move(*format));
}

std::optional<std::size_t> last_user_message_index(const JsonArray& messages) {
  // The i-- > 0 form counts down to index 0 without unsigned wraparound; an empty array returns
  // nullopt.
  for (std::size_t i = messages.size(); i-- > 0;) {
    const JsonValue* role = messages[i].find("role");
    if (role && role->is_string() && role->as_string() == "user") return i;
  }
  return std::nullopt;
}

// Only role and content are written into the wire message.
JsonValue chat_message_json(const wire_types::ChatMessage& message) {
  JsonObject o;
  o.emplace("role", message.role);
  o.emplace("content", message.content);
  return JsonValue(std::move(o));
}

// --- bodies ---

namespace {

JsonValue options_with_context(std::uint32_t num_ctx) {
  JsonObject o;
  o.emplace("num_ctx", num_ctx);
  return JsonValue(std::move(o));
}

// Called after apply_request_options in the body builders, so an explicit format overrides one
// passed inside options.
void apply_format(JsonValue& body, const std::optional<JsonValue>& format) {
  if (format) body.set("format", *format);
}

}  // namespace

JsonValue chat_body(const ChatInput& input, bool stream) {
  JsonObject body;
  body.emplace("model", input.model);
  JsonArray messages;
  messages.reserve(input.messages.size());
  for (const auto& m : input.messages) messages.push_back(chat_message_json(m));
  // Images go onto the last user message only; when there is no user message they are dropped.
  if (input.images && !input.images->empty()) {
    if (auto i = last_user_message_index(messages)) {
      JsonArray images;
      for (const auto& img : *input.images) images.emplace_back(img);
      messages[*i].set("images", JsonValue(std::move(images)));
    }
  }
  body.emplace("messages", JsonValue(std::move(messages)));
  body.emplace("stream", stream);
  if (input.keep_alive) body.emplace("keep_alive", *input.keep_alive);
  if (input.think) body.emplace("think", *input.think);
  // num_ctx is set before the caller's options are merged, so a num_ctx key in those options
  // overrides it.
  if (input.num_ctx) body.emplace("options", options_with_context(*input.num_ctx));
  JsonValue out(std::move(body));
  apply_request_options(out, input.options);
  apply_format(out, input.format);
  return out;
}

JsonValue generate_body(const GenerateInput& input, bool stream) {
  JsonObject body;
  body.emplace("model", input.model);
  body.emplace("prompt", input.prompt);
  body.emplace("stream", stream);
  if (input.keep_alive) body.emplace("keep_alive", *input.keep_alive);
  if (input.num_ctx) body.emplace("options", options_with_context(*input.num_ctx));
  JsonValue out(std::move(body));
  apply_request_options(out, input.options);
  apply_format(out, input.format);
  return out;
}

// A non-streaming generate with an empty prompt; unlike generate_body, no format is applied.
JsonValue warmup_generate_body(std::string_view model, const JsonValue& keep_alive,
                               std::optional<std::uint32_t> num_ctx, const std::optional<JsonValue>& options) {
  JsonObject body;
  body.emplace("model", std::string(model));
  body.emplace("prompt", std::string());
  body.emplace("stream", false);
  body.emplace("keep_alive", keep_alive);
  if (num_ctx) body.emplace("options", options_with_context(*num_ctx));
  JsonValue out(std::move(body));
  apply_request_options(out, options);
  return out;
}

// legacy picks the "prompt" field that warm_model sends to /api/embeddings, otherwise the "input"
// field it sends to /api/embed; no "stream" key is set.
JsonValue embed_warmup_body(std::string_view model, const JsonValue& keep_alive,
                            const std::optional<JsonValue>& options, bool legacy) {
  JsonObject body;
  body.emplace("model", std::string(model));
  body.emplace(legacy ? "prompt" : "input", "warmup");
  body.emplace("keep_alive", keep_alive);
  JsonValue out(std::move(body));
  apply_request_options(out, options);
  return out;
}

// --- the stream parser ---

StreamParser::Fed StreamParser::feed(std::string_view piece) {
  // Everything before start_ has been taken as lines.
  if (start_ > 0) {
    // The consumed prefix is erased once per feed instead of once per line, so each line costs no
    // shift of the buffer; scanned_ counts from start_, so it stays valid after the erase.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  // carry_ holds the tail of a UTF-8 sequence that was cut between pieces. Example: é is C3 A9; a
  // piece ending in C3 leaves it in carry_, and a next piece starting with A9 completes it.
  std::string joined;
  std::string_view piece_text = piece;
  if (!carry_.empty()) {
    joined = carry_;
    joined.append(piece);
    piece_text = joined;
  }
  const text::Utf8Prefix scan = text::valid_utf8_prefix(piece_text);
  // Only a definitely bad sequence fails here; the bytes past scan.valid otherwise form an
  // unfinished sequence and are carried into the next feed.
  if (scan.end == text::Utf8Prefix::End::Invalid) {
    utf8_error_ = "invalid utf-8 sequence of " + std::to_string(scan.invalid_len) + " bytes from index " +
                  std::to_string(scan.valid);
    carry_.clear();
    return Fed::InvalidUtf8;
  }
  buffer_.append(piece_text.substr(0, scan.valid));
  carry_.assign(piece_text.substr(scan.valid));
  // start_ is 0 here, so scanned_ is an absolute offset and only bytes next_line has not searched
  // are scanned. The error fires only when the buffer exceeds kMaxLine and no line end has arrived
  // yet.
  if (buffer_.size() > kMaxLine &&
      std::memchr(buffer_.data() + scanned_, '\n', buffer_.size() - scanned_) == nullptr) {
    return Fed::LineTooLong;
  }
  return Fed::Ok;
}

// Returns true whenever a line was taken, even if it produced no item; false means more body is
// needed.
bool StreamParser::next_line(std::deque<StreamItem>& items) {
  const std::size_t from = start_ + scanned_;
  // Searching starts past bytes already scanned, so a long line arriving in many pieces is not
  // rescanned from its start.
  const void* lf = from < buffer_.size() ? std::memchr(buffer_.data() + from, '\n', buffer_.size() - from) : nullptr;
  if (lf == nullptr) {
    // Records how far the search got, so the next call and feed look only at newly appended bytes.
    scanned_ = buffer_.size() - start_;
    return false;
  }
  const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data());
  const std::string_view line(buffer_.data() + start_, end - start_);
  // The line is only skipped over; its bytes stay in buffer_ until the next feed erases them.
  start_ = end + 1;
  scanned_ = 0;
  parse_line(line, items);
  return true;
}

StreamParser::Fed StreamParser::finish(std::deque<StreamItem>& items) {
  // A non-empty carry at the end of the body means the body stopped inside a UTF-8 sequence.
  if (!carry_.empty()) {
    utf8_error_ = "incomplete utf-8 byte sequence from index " + std::to_string(buffer_.size() - start_);
    return Fed::InvalidUtf8;
  }
  if (start_ < buffer_.size()) {
    // Copied because the buffer is cleared before parsing, which would invalidate a view into it;
    // this parses a final line that has no trailing newline.
    const std::string rest = buffer_.substr(start_);
    buffer_.clear();
    start_ = 0;
    scanned_ = 0;
    parse_line(rest, items);
  }
  return Fed::Ok;
}

// Lines that neither decode as a reply nor form an error line are ignored without any item.
void StreamParser::parse_line(std::string_view line, std::deque<StreamItem>& items) {
  if (format_ == StreamFormat::Chat) {
    auto r = wire_types::decode_document<ChatStreamResponse>(line);
    if (r && r->message) {
      auto& m = *r->message;
      if (m.thinking && !m.thinking->empty()) items.push_back(thinking_item(*m.thinking));
      // Chat skips empty content, but the generate branch below queues a text item even when the
      // response is empty.
      if (!m.content.empty()) items.push_back(text_item(std::move(m.content)));
      return;
    }
  } else {
    auto r = wire_types::decode_document<GenerateResponse>(line);
    if (r) {
      items.push_back(text_item(std::move(r->response)));
      return;
    }
  }
  if (auto error = engine_error_text(line)) {
    items.push_back(error_item(*error));
    // Marks the parser as having seen an engine error; the error item is the last one pushed for
    // this line.
    engine_error_ = true;
  }
}

// --- the item stream ---

struct ItemStream::State {
  // Created moves to Streaming once the request succeeds, and either phase can move to Ended; a
  // failed start goes straight from Created to Ended.
  enum class Phase { Created, Streaming, Ended };

  // endpoints is held by reference, so the Endpoints object must outlive the stream.
  State(const client::Endpoints& e, StreamFormat f) : endpoints(e), format(f), parser(f) {}

  const client::Endpoints& endpoints;
  StreamFormat format;
  // Only the input that matches format is used; the other one stays default.
  ChatInput chat;
  GenerateInput generate;
  Phase phase = Phase::Created;
  std::deque<StreamItem> items;
  // Holds the open reply only while streaming; resetting it abandons the rest of the body.
  std::optional<client::HttpResponse> response;
  StreamParser parser;
  // Set only for chat streams, whose log lines alone use elapsed_ms.
  std::chrono::steady_clock::time_point started;
  bool first_token_logged = false;

  bool is_chat() const { return format == StreamFormat::Chat; }
  std::string_view tag() const { return is_chat() ? "[chat_stream]" : "[generate_stream]"; }
  long long elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  }

  // Ends the stream after the items queued so far; an unfinished reply is abandoned.
  void end() {
    // Items already queued are kept, so next() still returns them before reporting the end.
    phase = Phase::Ended;
    response.reset();
  }
  void fail(std::string_view message) {
    items.push_back(error_item(std::string(message)));
    end();
  }
  // The engine's own error line (the last item queued): its text comes from outside, so it is escaped.
  void log_engine_error() const {
    // Requires that items is non-empty and that its last item is the engine's error item.
    log()->warn("{} Ollama error mid-stream: {}", tag(), text::loggable(items.back().text));
  }

  asio::awaitable<void> start();
  asio::awaitable<std::optional<StreamItem>> next();
  asio::awaitable<void> step();
};

asio::awaitable<void> ItemStream::State::start() {
  const client::HttpClient& client = endpoints.http_client();
  // The body is built before the first suspension, from the input stored in the state.
  const JsonValue body = is_chat() ? chat_body(chat, true) : generate_body(generate, true);
  const std::string base = co_await endpoints.get_ollama_url();
  if (is_chat()) {
    started = std::chrono::steady_clock::now();
    log()->info("[chat_stream] POST {}/api/chat model={} messages={} think={}", text::loggable(client::redact_url(base)),
                text::loggable(chat.model), chat.messages.size(), chat.think.value_or(false));
    if (log()->should_log(spdlog::level::debug)) {
      for (std::size_t i = 0; i < chat.messages.size(); ++i) {
        log()->debug("[chat_stream]   msg[{}] role={} len={}", i, text::loggable(chat.messages[i].role),
                     chat.messages[i].content.size());
      }
    }
  }
  auto reply = co_await client.send(post(base, is_chat() ? "/api/chat" : "/api/generate", body));
  if (!reply) {
    log()->warn("{} Ollama unreachable: {}", tag(), reply.error().text);
    // The failure becomes an error item; next() returns it, and the call after that returns
    // nullopt.
    fail("Ollama is unreachable. Is it running? (" + reply.error().text + ")");
    co_return;
  }
  if (!reply->is_success()) {
    const unsigned status = reply->status();
    // The failure body is read so its wording can choose the hint that explain_http_error gives.
    const std::string text = co_await read_error_text(*reply);
    log()->warn("{} Ollama returned HTTP {}: {}", tag(), client::status_with_reason(status), text::first_chars(text, 500));
    fail(explain_http_error(status, text));
    co_return;
  }
  // The reply is kept open; its body is read piece by piece in step().
  response.emplace(std::move(*reply));
  phase = Phase::Streaming;
}

// One step of a streaming reply: the next buffered line, else the next piece of the body.
asio::awaitable<void> ItemStream::State::step() {
  // Counted so that the first line that produces an item, thinking included, is logged as the
  // first token.
  const std::size_t before = items.size();
  // Buffered lines are used up before more of the body is read, so one step handles either one
  // line or one piece.
  if (parser.next_line(items)) {
    if (parser.ended_by_engine_error()) {
      log_engine_error();
      // An engine error ends the stream: items queued before it are still delivered, and the rest
      // of the body is abandoned.
      end();
    } else if (is_chat() && items.size() > before && !first_token_logged) {
      first_token_logged = true;
      log()->info("[chat_stream] first token after {} ms", elapsed_ms());
    }
    co_return;
  }
  auto piece = co_await response->next_data();
  // An error result is a transport failure, while an empty piece, tested below, is the normal end
  // of the body.
  if (!piece) {
    log()->warn("{} transport error mid-stream: {}", tag(), piece.error().text);
    fail("stream interrupted: " + piece.error().text);
    co_return;
  }
  if (!*piece) {
    // The body is complete: a final line without a newline is parsed now.
    const StreamParser::Fed fed = parser.finish(items);
    if (fed == StreamParser::Fed::InvalidUtf8) {
      log()->warn("{} invalid UTF-8 mid-stream: {}", tag(), parser.utf8_error());
      fail("stream interrupted: invalid UTF-8");
      co_return;
    }
    if (is_chat()) log()->info("[chat_stream] stream done after {} ms", elapsed_ms());
    if (parser.ended_by_engine_error()) log_engine_error();
    end();
    co_return;
  }
  // On Ok nothing is queued here; the next step takes any lines this piece completed.
  switch (parser.feed(**piece)) {
    case StreamParser::Fed::Ok: break;
    case StreamParser::Fed::InvalidUtf8:
      log()->warn("{} invalid UTF-8 mid-stream: {}", tag(), parser.utf8_error());
      fail("stream interrupted: invalid UTF-8");
      break;
    case StreamParser::Fed::LineTooLong: {
      const std::string why = "a reply line is longer than " + std::to_string(StreamParser::kMaxLine) + " bytes";
      log()->warn("{} transport error mid-stream: {}", tag(), why);
      fail("stream interrupted: " + why);
      break;
    }
  }
}

asio::awaitable<std::optional<StreamItem>> ItemStream::State::next() {
  try {
    for (;;) {
      // Queued items come first, so an error queued by fail reaches the caller before Ended makes
      // the call return nullopt.
      if (!items.empty()) {
        StreamItem item = std::move(items.front());
        items.pop_front();
        co_return item;
      }
      switch (phase) {
        case Phase::Ended: co_return std::nullopt;
        // The request is sent lazily, on the first next(); creating a stream sends nothing.
        case Phase::Created: co_await start(); break;
        case Phase::Streaming: co_await step(); break;
      }
    }
  } catch (...) {
    // Cancelled (or failed) while waiting: the request is abandoned and the stream has ended.
    items.clear();
    end();
    throw;
  }
}

ItemStream::ItemStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
ItemStream::ItemStream(ItemStream&&) noexcept = default;
ItemStream& ItemStream::operator=(ItemStream&&) noexcept = default;
ItemStream::~ItemStream() = default;

namespace {
// A moved-from stream, with no state, ends immediately.
asio::awaitable<std::optional<StreamItem>> no_items() { co_return std::nullopt; }
}  // namespace

asio::awaitable<std::optional<StreamItem>> ItemStream::next() {
  // Not a coroutine itself: the awaitable refers to the state, which stays put when the stream moves.
  if (!state_) return no_items();
  return state_->next();
}

// A stream counts as ended only once every queued item has been taken; a moved-from one always
// counts as ended.
bool ItemStream::ended() const { return !state_ || (state_->phase == State::Phase::Ended && state_->items.empty()); }

// Only stores the input; the request goes out on the first next().
ItemStream chat_stream(const client::Endpoints& endpoints, ChatInput input) {
  auto state = std::make_unique<ItemStream::State>(endpoints, StreamFormat::Chat);
  state->chat = std::move(input);
  return ItemStream(std::move(state));
}

ItemStream generate_stream(const client::Endpoints& endpoints, GenerateInput input) {
  auto state = std::make_unique<ItemStream::State>(endpoints, StreamFormat::Generate);
  state->generate = std::move(input);
  return ItemStream(std::move(state));
}

// --- whole-reply calls ---

namespace {

// Sends the body and reads the whole reply of a success.
asio::awaitable<corvanti::Result<std::string, CallError>> call_whole(const client::Endpoints& endpoints,
                                                                     std::string_view path, JsonValue body) {
  const client::HttpClient& client = endpoints.http_client();
  const std::string base = co_await endpoints.get_ollama_url();
  auto reply = co_await client.send(post(base, path, body));
  // Unlike the streaming path, a failure status does not read the body; only the status is
  // reported.
  if (!reply) co_return corvanti::err(CallError::of(CallError::Kind::Transport, reply.error().text));
  if (!reply->is_success()) {
    co_return corvanti::err(CallError::of(CallError::Kind::Status, returned_http(reply->status()), reply->status()));
  }
  auto text = co_await reply->read_all();
  // A body read failure is reported as the Body kind, separate from the transport kind.
  if (!text) co_return corvanti::err(CallError::of(CallError::Kind::Body, text.error().text));
  co_return std::move(*text);
}

}  // namespace

asio::awaitable<corvanti::Result<std::string, CallError>> chat_once(const client::Endpoints& endpoints,
                                                                    ChatInput input) {
  auto body = co_await call_whole(endpoints, "/api/chat", chat_body(input, false));
  if (!body) co_return corvanti::err(std::move(body).error());
  auto reply = wire_types::decode_document<ChatStreamResponse>(*body);
  // The content is returned even when empty, and any thinking is discarded.
  if (reply && reply->message) co_return std::move(reply->message->content);
  // An error line is looked for only when the body has no message.
  if (auto error = engine_error_text(*body)) co_return corvanti::err(CallError::of(CallError::Kind::Engine, *error));
  if (!reply) co_return corvanti::err(CallError::of(CallError::Kind::Decode, reply.error().to_string()));
  // A decoded reply with no message and no error gives empty text.
  co_return std::string();
}

asio::awaitable<corvanti::Result<std::string, CallError>> generate_once(const client::Endpoints& endpoints,
                                                                        GenerateInput input) {
  auto body = co_await call_whole(endpoints, "/api/generate", generate_body(input, false));
  if (!body) co_return corvanti::err(std::move(body).error());
  co_return read_generate_reply(*body);
}

// The whole text is checked as UTF-8 first, then each line's response is appended. Example:
// {"response":"Hel"}\n{"response":"lo"}\n gives Hello.
corvanti::Result<std::string, CallError> read_generate_reply(std::string_view text) {
  if (!text::is_valid_utf8(text)) {
    return corvanti::err(CallError::of(CallError::Kind::Body, "error decoding response body: invalid UTF-8"));
  }
  std::string answer;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    std::string_view line;
    if (lf == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, lf - pos);
      // A carriage return is trimmed only from lines ended by a newline, not from a final
      // unterminated line.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = lf + 1;
    }
    auto r = wire_types::decode_document<GenerateResponse>(line);
    if (r) {
      answer += r->response;
    } else if (auto error = engine_error_text(line)) {
      return corvanti::err(CallError::of(CallError::Kind::Engine, *error));
    }
  }
  return answer;
}

// --- warm-up ---

namespace {

// Sends one warm-up request: Ok(status) when a reply arrived, the transport error's text otherwise.
asio::awaitable<corvanti::Result<unsigned, CallError>> send_warmup(const client::HttpClient& client,
                                                                   std::string_view base, std::string_view path,
                                                                   const JsonValue& body) {
  auto reply = co_await client.send(post(base, path, body));
  if (!reply) co_return corvanti::err(CallError::of(CallError::Kind::Transport, reply.error().text));
  // The body is not read: the status decides.
  co_return reply->status();
}

// Any 2xx status counts as success.
bool success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

asio::awaitable<corvanti::Status<CallError>> warm_model(const client::Endpoints& endpoints, WarmupTarget target,
                                                        std::string model, JsonValue keep_alive,
                                                        std::optional<std::uint32_t> num_ctx,
                                                        std::optional<JsonValue> options) {
  if (target == WarmupTarget::Embedding) {
    // Embedding models use their own base URL getter.
    const std::string base = co_await endpoints.get_embed_ollama_url();
    auto first = co_await send_warmup(endpoints.http_client(), base, "/api/embed", embed_warmup_body(model, keep_alive, options, false));
    // A transport failure on /api/embed returns at once without trying the legacy path.
    if (!first) co_return corvanti::err(std::move(first).error());
    if (success(*first)) co_return corvanti::ok_unit;
    // Any non-2xx status from /api/embed retries on /api/embeddings with the "prompt" field, and
    // the status of that second attempt is the one reported.
    auto second = co_await send_warmup(endpoints.http_client(), base, "/api/embeddings", embed_warmup_body(model, keep_alive, options, true));
    if (!second) co_return corvanti::err(std::move(second).error());
    if (success(*second)) co_return corvanti::ok_unit;
    co_return corvanti::err(CallError::of(CallError::Kind::Status, returned_http(*second) + " (embed warmup)", *second));
  }
  const std::string base = co_await endpoints.get_ollama_url();
  // Chat and generate models are warmed with an empty generate request.
  auto reply = co_await send_warmup(endpoints.http_client(), base, "/api/generate", warmup_generate_body(model, keep_alive, num_ctx, options));
  if (!reply) co_return corvanti::err(std::move(reply).error());
  if (success(*reply)) co_return corvanti::ok_unit;
  co_return corvanti::err(CallError::of(CallError::Kind::Status, returned_http(*reply), *reply));
}

}  // namespace ollama::stream
