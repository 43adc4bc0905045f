#pragma once
// The engine stand-in: a small HTTP/1.1 server on 127.0.0.1 (port 0) inside the test process that
// speaks the part of Ollama's HTTP API the backend calls, with deterministic answers and knobs for
// every fault the engine client must survive. It runs on a thread of its own, so tests may drive the
// backend from any executor and inspect the stand-in from the test thread.
//
//   test_support::EngineStandin engine;                 // listening at once
//   engine.on("/api/chat", Reply::ndjson({chat_line("Hel"), chat_line("lo", {}, true)}));
//   ... point the backend at engine.base_url() ...
//   ASSERT_TRUE(engine.wait_for_requests(1));
//   EXPECT_EQ(engine.requests()[0].body, R"({"messages":[...],...})");
//
// Scripting, per path (the request target without its query, exactly as sent):
//   once(path, reply)      the next request to the path gets this reply (queued; consumed in order)
//   on(path, reply)        every later request gets this reply (after the queued ones)
//   on(path, handler)      the reply is computed from the recorded request
//   unscript(path)         forgets both: the path gets its default reply again
// Paths without a script get the default reply of the path (below); unknown paths get 404
// "404 page not found" (text/plain), as the real engine's router does. In strict-paths mode every
// target that holds "//" gets that 404 too.
//
// A Reply is: status, headers, a body given as timed writes (each write waits its delay, then is
// written and flushed; one chunk per write when chunked, else one Content-Length body), a delay
// before the status line, and what happens after the last write: Finish (the body ends; the
// connection stays open for the next request), Stall (the body never ends: the connection is held
// until the client leaves or `stall_for` passes), Cut (the connection is closed without ending the
// body) or Reset (the connection is reset, SO_LINGER 0). With Content-Length and an end other than
// Finish, the length announced is one byte more than the writes hold. `never_answer` reads the request
// and writes nothing at all; `close_before_head` reads it and closes the connection without a status
// line (after `head_delay`). `answer_when` holds the reply until a condition of the test holds.
// `hold_until_in_flight` holds the reply until that many requests to the
// same path are being served at once (or `hold_deadline` passes): it proves that calls overlap.
// Between requests, `set_kept_connections` keeps connections open (the default), closes each once its
// reply has ended, or drops a kept one when the next request arrives on it (see KeptConnections).
//
// `stamp_marker` (when not empty): every occurrence of that text in a write is replaced, right before
// the write, by the steady-clock time in nanoseconds (decimal), so a reader in the same process can
// tell how long a byte took to reach it (benchmarks).
//
// Recording: every request (connection id, method, raw target, headers, raw body bytes, arrival
// time); connections accepted, closed by the client (end of stream or reset seen by the stand-in)
// and open now; requests in flight per path and the most seen at once; requests per path whose reply
// the client left before it ended. The wait_for_* calls wait on a
// condition with a deadline and return whether it was met.
//
// Default replies, as the real engine gives them (one JSON object per line for streams;
// "application/json; charset=utf-8" for whole replies; "application/x-ndjson" and chunked for
// streams). The engine holds the installed models of set_models(), `fixture_models()` until then; a
// requested name matches an installed one exactly or with ":latest" added, in any case. Every route
// that names a model answers 404 {"error":"model '<name as sent>' not found"} for a model that is not
// installed, before anything else:
//   /api/version      {"version":"0.6.0"}
//   /api/chat         stream: one line per word of kDefaultAnswer, then a done line;
//                     "stream":false: one object with the whole answer
//   /api/generate     the same with "response"; a warm-up (empty prompt, "stream":false) answers
//                     done_reason "load"
//                     A model with the "thinking" capability thinks first unless the request says
//                     "think":false: stream lines with "thinking" (one per word of kDefaultThinking)
//                     beside an empty "response" (chat: an empty "content"), whole replies with a
//                     "thinking" member beside the answer.
//   /api/embed        {"model":..,"embeddings":[[..],..]}, one vector per "input" text; an empty
//                     "input" ("" or []) gives {"model":..,"embeddings":[]}
//   /api/embeddings   {"embedding":[..]} for "prompt"; an empty prompt gives {"embedding":[]}
//   /api/tags         the installed models; /api/show the named one
//   /api/ps           {"models":[..]}: the models of set_loaded(), each with "name", "model", "size"
//                     and "size_vram" (none unless set)
//   /api/pull         a stream of status lines ending with {"status":"success"}; "stream":false: the
//                     one object {"status":"success"}. The model is installed afterwards (with the
//                     defaults of StandinModel). The engine answers a failed pull 500 {"error":..}: script it.
//   /api/delete       200 with an empty body when the model is installed (and removes it)
// There is no /api/tokenize: it gets the router's 404 like every unknown path.
// Embedding vectors are deterministic (256 dimensions unless set): every word (a run of ASCII letters
// and digits, lower-cased) adds 1 at a position given by its hash, and the vector is scaled to unit
// length, so texts that share more words are closer (see `standin_embedding`); a text without words
// gives the first unit vector.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

struct BodyWrite {
  std::chrono::milliseconds delay{0};
  std::string bytes;
};

enum class ReplyEnd { Finish, Stall, Cut, Reset };

// What the stand-in does with a connection between requests (every path, whatever the reply):
//   Kept                  it stays open for the next request (HTTP/1.1 keep-alive), the default
//   ClosedAfterReply      it is closed once a reply has ended, without "Connection: close" (as an engine
//                         whose idle time-out ran out before the next request)
//   DroppedOnNextRequest  the next request on it is read (and recorded), then the connection is closed
//                         without a status line (as an idle time-out that crosses the request on its way)
enum class KeptConnections { Kept, ClosedAfterReply, DroppedOnNextRequest };

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<BodyWrite> writes;
  bool chunked = false;
  std::chrono::milliseconds head_delay{0};
  bool never_answer = false;
  bool close_before_head = false;
  ReplyEnd end = ReplyEnd::Finish;
  std::chrono::milliseconds stall_for = 30s;
  bool close_after = false;  // close the connection after a finished reply
  std::size_t hold_until_in_flight = 0;
  // Checked every millisecond before the status line (after `head_delay`): the reply waits until it
  // holds, or `hold_deadline` passes, or the client leaves.
  std::function<bool()> answer_when;
  std::chrono::milliseconds hold_deadline = 5s;
  std::string stamp_marker;

  // A whole JSON body ("application/json; charset=utf-8").
  static Reply json(unsigned status, std::string body);
  // A whole text body ("text/plain; charset=utf-8").
  static Reply text(unsigned status, std::string body);
  // A chunked "application/x-ndjson" stream: one write per line, a line feed added to each, the first
  // right away and each later one after `between`.
  static Reply ndjson(const std::vector<std::string>& lines, std::chrono::milliseconds between = 0ms);
  // A chunked stream of exactly these writes (no line feeds added).
  static Reply stream(std::vector<BodyWrite> writes, std::string content_type = "application/x-ndjson");
};

// Canned lines of the engine's replies (JSON written by hand; texts escaped).
std::string chat_line(std::string_view content, std::optional<std::string_view> thinking = std::nullopt,
                      bool done = false);
std::string generate_line(std::string_view response, bool done = false);
std::string error_line(std::string_view message);
// A JSON string literal of the text.
std::string json_quote(std::string_view text);

inline constexpr std::string_view kDefaultAnswer = "Hello from the engine stand-in.";
inline constexpr std::string_view kDefaultThinking = "Thinking it over.";

struct RecordedRequest {
  std::uint64_t connection = 0;  // 1 for the first connection accepted, and so on
  std::string method;
  std::string target;  // raw, as sent ("//api/chat" stays)
  std::string path;    // the target without its query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;    // raw bytes
  std::chrono::steady_clock::time_point arrived;

  std::optional<std::string> header(std::string_view name) const;  // the first, any case
};

struct StandinModel {
  std::string name;
  std::uint64_t size = 1'000'000;
  std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  std::string family = "llama";
  std::string parameter_size = "1.2B";
  std::string quantization = "Q8_0";
  std::vector<std::string> capabilities = {"completion"};
  std::optional<std::uint64_t> context_length = 131072;
};

// One model the engine holds loaded (an element of the /api/ps reply).
struct LoadedModel {
  std::string name;
  std::int64_t size = 4'000'000'000;
  std::int64_t size_vram = 0;
};

class EngineStandin {
 public:
  EngineStandin();
  ~EngineStandin();
  EngineStandin(const EngineStandin&) = delete;
  EngineStandin& operator=(const EngineStandin&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT"
  // "http://0.0.0.0:PORT": the same server under an endpoint the backend counts as remote (Linux
  // connects 0.0.0.0 to loopback). The address rules refuse 0.0.0.0, so set it as a configured
  // endpoint (EndpointSource::configured()), never as a route-set one.
  std::string remote_base_url() const;

  void once(std::string path, Reply reply);
  void on(std::string path, Reply reply);
  void on(std::string path, std::function<Reply(const RecordedRequest&)> handler);
  void unscript(std::string_view path);
  void set_strict_paths(bool strict);
  void set_kept_connections(KeptConnections mode);
  void set_models(std::vector<StandinModel> models);
  void set_loaded(std::vector<LoadedModel> loaded);
  void set_embedding_dimensions(std::size_t dimensions);

  std::vector<RecordedRequest> requests() const;
  // Forgets the requests recorded so far (those a backend's start-up made, for example).
  void forget_requests();
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  std::size_t connections_accepted() const;
  std::size_t client_closes() const;
  std::size_t open_connections() const;
  std::size_t in_flight(std::string_view path) const;
  std::size_t max_in_flight(std::string_view path) const;
  // Requests to the path whose reply the client left before it ended (the backend abandoned them).
  // Unlike client_closes(), which any connection the backend closes moves, this counts only that path.
  std::size_t abandoned(std::string_view path) const;

  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  bool wait_for_client_closes(std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  bool wait_for_abandoned(std::string_view path, std::size_t count, std::chrono::milliseconds timeout = 5s) const;
  bool wait_for_open_connections(std::size_t count, std::chrono::milliseconds timeout = 5s) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The models a new stand-in holds installed, so that tests may name them without set_models():
//   "m:latest" (chat), "llama3.2:latest" (chat, tools), "qwen2.5-coder:1.5b" (chat), "qwen3:8b" (chat,
//   tools, thinking), "e:latest" and "nomic-embed-text:latest" (embedding).
// Each declares a context length of 32768 tokens, the window the backend assumes for a model it does
// not know, so that installing them changes no context size that admission grants.
std::vector<StandinModel> fixture_models();

// A loopback port with nothing listening on it (bound for the rest of the process, never listening):
// connecting is refused.
std::uint16_t closed_port();

// The stand-in's embedding of a text.
std::vector<double> standin_embedding(std::string_view text, std::size_t dimensions = 256);

}  // namespace test_support
