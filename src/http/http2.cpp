// HTTP/2 over cleartext (prior knowledge, or after an HTTP/1.1 "Upgrade: h2c"), with nghttp2.
//
// The nghttp2 session is driven from Asio on the connection's strand: a reader feeds received bytes to
// the session, a writer sends what the session produces, and every request stream runs its handler as a
// task of its own on the same strand. A stream reset by the client, or the connection closing, cancels
// the handler of that stream (terminal cancellation) and ends its streamed body.
//
// Deadlines (limits.hpp), checked by the connection's watchdog: a header block must be complete within
// the header time of its start; a connection without a request in progress for the idle time gets
// GOAWAY; a stream whose reply bytes the client has not taken (its flow-control window stays shut) for
// the reply time is reset and counts as a client gone, and so does the whole connection when its socket
// takes nothing for that long; a handler's body read that sees no data for the body time fails.
//
// No C++ exception crosses nghttp2: every callback catches and fails the session instead.

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "common/logging.hpp"
#include "common/runtime.hpp"
#include "common/text.hpp"
#include "http/connection.hpp"

namespace http::detail {

using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::uint32_t kMaxConcurrentStreams = 128;
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 16 << 20;
// Bytes of a streamed reply waiting for the client's flow-control window before the producer waits.
constexpr std::size_t kStreamBacklog = 1 << 20;
constexpr std::size_t kWriteBatch = 256 * 1024;
constexpr auto kCloseGrace = std::chrono::seconds(2);

// Runs an nghttp2 callback's body: an exception (an allocation that failed) fails the session, whose
// connection then closes, instead of unwinding through nghttp2's C frames.
template <class F>
auto guarded(F f) noexcept -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    logging::get("http")->debug("[http] HTTP/2 callback failed: {}", e.what());
  } catch (...) {
  }
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

// Wakes one waiter on a strand. The waiter re-checks its condition after every wake-up. Its timer is
// made by the first wait: most streams are never waited for.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : executor_(ex) {}
  asio::awaitable<void> wait() {
    if (!timer_) timer_.emplace(executor_);
    timer_->expires_at(asio::steady_timer::time_point::max());
    co_await timer_->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  void notify() {
    if (timer_) timer_->cancel();
  }

 private:
  asio::any_io_executor executor_;
  std::optional<asio::steady_timer> timer_;
};

struct H2Stream {
  H2Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), event(ex) {}

  std::int32_t id;
  Request request;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;

  // Request body, received ahead of the handler's read up to the stream's flow-control window.
  std::string body;
  bool body_done = false;
  bool reading = false;      // the handler is reading: received bytes are acknowledged at once
  bool discard = false;      // the handler is done: received bytes are dropped
  std::size_t unconsumed = 0;  // received, not yet acknowledged to the client

  // Reply body.
  std::string out;
  std::size_t out_offset = 0;
  bool out_done = false;
  bool deferred = false;  // nghttp2 waits for more reply data

  bool closed = false;        // nghttp2 closed the stream
  bool task_running = false;  // the handler task exists
  Clock::time_point last_taken{};    // reply bytes last taken by the client, or began to wait
  Clock::time_point body_progress{};  // request body bytes last arrived while the handler reads
  bool body_timed_out = false;
  asio::cancellation_signal cancel;
  Event event;  // body data arrived, the stream closed, or reply data was sent
};

class H2Connection : public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(std::shared_ptr<ConnectionControl> control, const Handler& app)
      : control_(std::move(control)),
        socket_(control_->socket),
        executor_(socket_.get_executor()),
        app_(app),
        limits_(control_->limits),
        watchdog_(*control_->watchdog),
        write_event_(executor_),
        done_event_(executor_) {
    // flush() writes without waiting; asynchronous operations are not affected.
    error_code ec;
    socket_.non_blocking(true, ec);
  }
  ~H2Connection() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  struct Upgrade {
    Request request;
    std::string settings;
  };
  asio::awaitable<void> run(std::string initial, std::optional<Upgrade> upgrade);

  asio::awaitable<corvanti::Result<std::string, BodyError>> read_body(const std::shared_ptr<H2Stream>& s,
                                                                      std::size_t limit);

 private:
  bool init_session();
  bool feed(const char* data, std::size_t n);
  asio::awaitable<void> writer();
  void notify_writer() { write_event_.notify(); }
  // Adds what the session has to send to the output (up to a batch); false when the session failed.
  bool produce();
  // Sends what the session has to send now, as far as the socket takes it without waiting; what it does
  // not take is left to the writer. Called by the reader once it has fed what it received, and by the
  // watchdog.
  void flush();
  // A stream's task gave the session something to send. The writer sends it, or the reader once it has
  // fed what it received (while the session reads, its callbacks start the tasks): never the task itself,
  // since what is sent can close its stream, and the close cancels the stream's task.
  void stream_output() {
    if (!in_recv_) notify_writer();
  }
  // The output cannot go on (the session or the socket failed): the reader ends, and the writer.
  void fail_output();
  void start_stream(const std::shared_ptr<H2Stream>& s);
  asio::awaitable<void> stream_task(std::shared_ptr<H2Stream> s);
  bool submit_reply(H2Stream& s, Response& resp);
  void resume(H2Stream& s);
  void stop_body(H2Stream& s);
  void consume(H2Stream& s, std::size_t n);
  void check_deadlines();
  // Reply bytes are about to wait for the client: the reply time starts.
  void reply_pending(H2Stream& s) {
    if (s.out.size() > s.out_offset) return;
    s.last_taken = Clock::now();
    watchdog_.expire_by(s.last_taken + limits_.reply);
  }
  // The stream of an id, as the session keeps it for its callbacks (set when the stream is made).
  H2Stream* find(std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  // nghttp2 callbacks.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user);
  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user);
  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int, void* user);
  static ssize_t read_reply(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* data_flags, nghttp2_data_source* source, void* user);
  static ssize_t take_reply(H2Stream* s, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags);

  std::shared_ptr<ConnectionControl> control_;
  tcp::socket& socket_;
  asio::any_io_executor executor_;
  const Handler& app_;
  const Limits& limits_;
  Watchdog& watchdog_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  std::size_t running_tasks_ = 0;
  bool closing_ = false;
  bool writer_done_ = false;
  Clock::time_point idle_since_{};                              // no handler has run since
  Clock::time_point header_block_since_ = Clock::time_point::max();  // a header block is incomplete
  std::int32_t header_block_stream_ = 0;
  bool writing_ = false;  // the writer waits for the socket to take bytes
  bool in_recv_ = false;  // the session is reading received bytes (its callbacks run)
  bool output_failed_ = false;
  // What the session produced and the socket has not taken yet: out_[out_offset_..].
  std::string out_;
  std::size_t out_offset_ = 0;
  std::vector<nghttp2_nv> reply_fields_;  // room for a reply's header fields, reused
  std::string reply_text_;                 // and for those of their texts that must be rewritten
  Clock::time_point write_progress_{};
  Event write_event_;
  Event done_event_;
};

class H2Body final : public BodySource {
 public:
  H2Body(std::shared_ptr<H2Connection> conn, std::shared_ptr<H2Stream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}
  asio::awaitable<corvanti::Result<std::string, BodyError>> read_all(std::size_t limit) override {
    co_return co_await conn_->read_body(stream_, limit);
  }

 private:
  std::shared_ptr<H2Connection> conn_;
  std::shared_ptr<H2Stream> stream_;
};

bool H2Connection::init_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, on_invalid_frame_recv);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Request bodies are acknowledged as the handler reads them, so an unread body cannot grow past the
  // stream window, nor the unread bodies of all streams past the connection window.
  nghttp2_option_set_no_auto_window_update(option, 1);
  const int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kHeaderLimit)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

bool H2Connection::feed(const char* data, std::size_t n) {
  in_recv_ = true;
  const ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), n);
  in_recv_ = false;
  return rv >= 0;
}

bool H2Connection::produce() {
  if (out_offset_ == out_.size()) {
    out_.clear();
    out_offset_ = 0;
  }
  while (out_.size() - out_offset_ < kWriteBatch) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    // The data lives only until the next call: copy it.
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return true;
}

void H2Connection::fail_output() {
  output_failed_ = true;
  error_code ignored;
  socket_.cancel(ignored);
  notify_writer();
}

void H2Connection::flush() {
  // Not from inside the session's callbacks, which may not ask it for output (the reader flushes once
  // it has fed what it received); not while the writer waits for the socket, whose bytes go first.
  if (in_recv_ || session_ == nullptr || writer_done_ || output_failed_) return;
  if (writing_) {
    notify_writer();
    return;
  }
  for (;;) {
    if (!produce()) {
      fail_output();
      return;
    }
    if (out_offset_ == out_.size()) break;
    // Usually the socket takes a reply at once: no trip through the writer and the event loop.
    error_code ec;
    const std::size_t n = socket_.write_some(asio::buffer(out_.data() + out_offset_, out_.size() - out_offset_), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      fail_output();
      return;
    }
    out_offset_ += n;
    if (out_offset_ < out_.size()) {
      notify_writer();  // the writer waits until the socket takes the rest
      return;
    }
  }
  if (closing_) {
    notify_writer();
  } else if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
    // Both sides are done (GOAWAY exchanged, no streams left): end the reader.
    error_code ignored;
    socket_.cancel(ignored);
  }
}

asio::awaitable<void> H2Connection::run(std::string initial, std::optional<Upgrade> upgrade) {
  // This task cleans up after itself: a cancellation (the server stopping) only ends its read.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto self = shared_from_this();
  if (!init_session()) co_return;
  watchdog_.on_expired([weak = weak_from_this()] {
    if (auto c = weak.lock()) c->check_deadlines();
  });
  // The preface is complete: from here on the connection's own deadlines apply.
  watchdog_.clear();
  idle_since_ = Clock::now();
  watchdog_.expire_by(idle_since_ + limits_.idle);

  if (upgrade) {
    const int head = upgrade->request.method == "HEAD" ? 1 : 0;
    if (nghttp2_session_upgrade2(session_, reinterpret_cast<const std::uint8_t*>(upgrade->settings.data()),
                                 upgrade->settings.size(), head, nullptr) != 0) {
      co_return;
    }
    auto s = std::make_shared<H2Stream>(1, executor_);
    s->request = std::move(upgrade->request);
    s->body_done = true;
    streams_.emplace(1, s);
    nghttp2_session_set_stream_user_data(session_, 1, s.get());
    start_stream(s);
  }

  asio::co_spawn(executor_, writer(), [self](std::exception_ptr) {
    self->writer_done_ = true;
    self->done_event_.notify();
  });

  bool ok = initial.empty() || feed(initial.data(), initial.size());
  flush();
  std::string buf(64 * 1024, '\0');
  while (ok && !closing_ && !output_failed_) {
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) break;
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    ok = feed(buf.data(), n);
    flush();
  }

  // The connection is over: cancel the handlers still running, let the writer send what is queued
  // (a GOAWAY after a protocol error), then close.
  closing_ = true;
  watchdog_.clear();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    if (s->task_running) s->cancel.emit(asio::cancellation_type::terminal);
    s->event.notify();
  }
  notify_writer();
  asio::steady_timer grace(executor_);
  grace.expires_after(kCloseGrace);
  grace.async_wait([self](const error_code& ec) {
    if (!ec) {
      error_code ignored;
      self->socket_.close(ignored);
    }
  });
  while (running_tasks_ > 0 || !writer_done_) co_await done_event_.wait();
  grace.cancel();
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  // The session refers to the streams (reply data sources): delete it first.
  nghttp2_session_del(session_);
  session_ = nullptr;
  streams_.clear();
}

// Writes what flush() left because the socket would not take it at once, and whatever the session
// produces meanwhile, waiting for the socket as long as it takes.
asio::awaitable<void> H2Connection::writer() {
  auto self = shared_from_this();
  for (;;) {
    if (output_failed_) co_return;
    if (!produce()) {
      fail_output();
      co_return;
    }
    if (out_offset_ < out_.size()) {
      // Written piece by piece, so that the time the client takes to read counts from its last progress.
      writing_ = true;
      while (out_offset_ < out_.size()) {
        write_progress_ = Clock::now();
        watchdog_.expire_by(write_progress_ + limits_.reply);
        auto [ec, n] = co_await socket_.async_write_some(
            asio::buffer(out_.data() + out_offset_, out_.size() - out_offset_), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          writing_ = false;
          fail_output();
          co_return;
        }
        out_offset_ += n;
      }
      writing_ = false;
      continue;
    }
    if (closing_) co_return;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      // Both sides are done (GOAWAY exchanged, no streams left): end the reader too.
      error_code ignored;
      socket_.cancel(ignored);
      co_return;
    }
    co_await write_event_.wait();
  }
}

void H2Connection::start_stream(const std::shared_ptr<H2Stream>& s) {
  split_target(s->request);
  s->request.peer = control_->peer;
  if (!s->body_done) s->request.body = std::make_shared<H2Body>(shared_from_this(), s);
  s->task_running = true;
  ++running_tasks_;
  auto self = shared_from_this();
  asio::co_spawn(executor_, stream_task(s), asio::bind_cancellation_slot(s->cancel.slot(), [self, s](std::exception_ptr e) {
                   if (e) runtime::log_detached_failure("HTTP/2 stream", e);
                   s->task_running = false;
                   if (--self->running_tasks_ == 0 && !self->closing_) {
                     self->idle_since_ = Clock::now();
                     self->watchdog_.expire_by(self->idle_since_ + self->limits_.idle);
                   }
                   self->done_event_.notify();
                 }));
}

asio::awaitable<void> H2Connection::stream_task(std::shared_ptr<H2Stream> s) {
  auto self = shared_from_this();
  // The body source refers back to the stream and the connection: drop it however the task ends.
  struct DropBody {
    H2Stream& s;
    ~DropBody() { s.request.body.reset(); }
  } drop_body{*s};
  try {
    Response resp;
    if (s->headers_too_large) {
      resp = Response::empty(431);
    } else {
      resp = co_await call_app(app_, s->request);
    }
    s->request.body.reset();
    stop_body(*s);
    if (s->closed || closing_) co_return;
    if (!submit_reply(*s, resp)) co_return;
    stream_output();
    if (!resp.stream || s->request.method == "HEAD") co_return;
    for (;;) {
      while (!s->closed && s->out.size() - s->out_offset > kStreamBacklog) co_await s->event.wait();
      if (s->closed || closing_) co_return;
      std::optional<std::string> piece = co_await resp.stream->next();
      if (s->closed || closing_) co_return;
      if (!piece) {
        s->out_done = true;
        resume(*s);
        co_return;
      }
      if (piece->empty()) continue;
      reply_pending(*s);
      s->out += *piece;
      resume(*s);
    }
  } catch (const boost::system::system_error& e) {
    // Cancelled: the client reset the stream or the connection ended.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

// A reply field as it is sent: the name lower-cased, line breaks and NUL in the value (never valid in a
// field) replaced by blanks. Most fields need neither and are sent from where they are. Both looks go
// through the whole text, without stopping early, so that the compiler does them many bytes at a time.
bool has_upper_case(std::string_view name) {
  bool any = false;
  for (char c : name) any |= static_cast<unsigned char>(c - 'A') < 26;
  return any;
}
bool needs_blanks(std::string_view value) {
  bool any = false;
  for (char c : value) any |= (c == '\r') | (c == '\n') | (c == '\0');
  return any;
}

bool H2Connection::submit_reply(H2Stream& s, Response& resp) {
  const auto& fields = resp.headers.fields();
  // The rewritten texts go into one buffer with room for all of them, so that none of them moves.
  reply_text_.clear();
  reply_text_.reserve(resp.headers.texts().size());
  auto rewrite = [&](std::string_view text, auto&& change) -> std::string_view {
    const std::size_t at = reply_text_.size();
    for (char c : text) reply_text_.push_back(change(c));
    return std::string_view(reply_text_.data() + at, text.size());
  };
  auto lowered = [&](std::string_view name) {
    if (!has_upper_case(name)) return name;
    return rewrite(name, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  };
  auto blanked = [&](std::string_view value) {
    if (!needs_blanks(value)) return value;
    return rewrite(value, [](char c) { return c == '\r' || c == '\n' || c == '\0' ? ' ' : c; });
  };
  reply_fields_.clear();
  auto add = [&](std::string_view name, std::string_view value) {
    // nghttp2 copies the texts: they need to live only through the submit below.
    reply_fields_.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                       value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  char status[12];
  const auto status_end = std::to_chars(status, status + sizeof status, resp.status).ptr;
  char length[24];
  const auto length_end = std::to_chars(length, length + sizeof length, resp.body.size()).ptr;
  add(":status", std::string_view(status, static_cast<std::size_t>(status_end - status)));
  bool has_date = false;
  for (const auto& [original_name, value] : fields) {
    const std::string_view name = lowered(original_name);
    // Connection-specific fields do not exist in HTTP/2.
    if (name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
        name == "content-length") {
      continue;
    }
    if (name == "date") has_date = true;
    add(name, blanked(value));
  }
  if (!has_date) add("date", cached_http_date());
  if (!resp.stream) add("content-length", std::string_view(length, static_cast<std::size_t>(length_end - length)));
  // A reply to HEAD announces the length of its body but never sends it.
  const bool head = s.request.method == "HEAD";

  nghttp2_data_provider provider{};
  provider.source.ptr = &s;
  provider.read_callback = read_reply;
  const nghttp2_data_provider* body = &provider;
  if (head) {
    s.out_done = true;
    body = nullptr;
  } else if (resp.stream) {
    s.out_done = false;
  } else {
    reply_pending(s);
    s.out = std::move(resp.body);
    s.out_done = true;
    if (s.out.empty()) body = nullptr;  // END_STREAM on the HEADERS frame
  }
  return nghttp2_submit_response(session_, s.id, reply_fields_.data(), reply_fields_.size(), body) == 0;
}

void H2Connection::resume(H2Stream& s) {
  if (s.deferred && !s.closed && !closing_) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  stream_output();
}

// The handler is done with the request body: what is left of it is acknowledged and dropped.
void H2Connection::stop_body(H2Stream& s) {
  s.discard = true;
  s.reading = false;
  const bool acknowledge = s.unconsumed > 0;
  if (acknowledge) consume(s, s.unconsumed);
  s.body.clear();
  s.body.shrink_to_fit();
  if (acknowledge) stream_output();
}

void H2Connection::consume(H2Stream& s, std::size_t n) {
  if (closing_ || s.closed || n == 0) return;
  s.unconsumed -= std::min(s.unconsumed, n);
  nghttp2_session_consume(session_, s.id, n);
}

asio::awaitable<corvanti::Result<std::string, BodyError>> H2Connection::read_body(const std::shared_ptr<H2Stream>& s,
                                                                                  std::size_t limit) {
  using Result = corvanti::Result<std::string, BodyError>;
  if (auto declared = s->request.headers.first("content-length")) {
    std::uint64_t n = 0;
    auto [p, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), n);
    if (ec == std::errc() && p == declared->data() + declared->size() && n > limit) {
      co_return Result(corvanti::err(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"}));
    }
  }
  s->reading = true;
  consume(*s, s->unconsumed);
  stream_output();
  s->body_progress = Clock::now();
  watchdog_.expire_by(s->body_progress + limits_.body);
  for (;;) {
    if (s->body.size() > limit) {
      s->reading = false;
      co_return Result(corvanti::err(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"}));
    }
    if (s->body_done) {
      s->reading = false;
      co_return Result(std::move(s->body));
    }
    if (s->closed || closing_) {
      co_return Result(corvanti::err(BodyError{BodyError::Kind::Transport, "stream closed before the body was complete"}));
    }
    if (s->body_timed_out) {
      s->reading = false;
      co_return Result(corvanti::err(BodyError{BodyError::Kind::Transport, std::string(kBodyTimedOut)}));
    }
    co_await s->event.wait();
  }
}

int H2Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    // Until the block is complete the connection carries nothing else: it is due within the header time.
    self->header_block_since_ = Clock::now();
    self->header_block_stream_ = frame->hd.stream_id;
    self->watchdog_.expire_by(self->header_block_since_ + self->limits_.header);
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<H2Stream>(frame->hd.stream_id, self->executor_);
    self->streams_.emplace(frame->hd.stream_id, s);
    nghttp2_session_set_stream_user_data(self->session_, frame->hd.stream_id, s.get());
    return 0;
  });
}

int H2Connection::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                            std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                            void* user) {
  return guarded([&] {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    // The request's header block and its trailers share one budget.
    s->header_bytes += namelen + valuelen + 32;
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
      // Trailers: counted, not kept; past the budget the stream is reset.
      return s->header_bytes > kHeaderLimit ? static_cast<int>(NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE) : 0;
    }
    if (s->header_bytes > kHeaderLimit) {
      s->headers_too_large = true;
      return 0;
    }
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->request.method = std::string(v);
    } else if (n == ":path") {
      s->request.target = std::string(v);
    } else if (!n.starts_with(':')) {
      if (s->request.headers.empty()) s->request.headers.reserve(Headers::kTypicalFields, Headers::kTypicalText);
      s->request.headers.add(n, v);
    }
    return 0;
  });
}

int H2Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    auto* self = static_cast<H2Connection*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != NGHTTP2_NO_ERROR) {
      // The client gives up on the connection because of an error: none of its requests has a reader.
      for (auto& [id, s] : self->streams_) {
        if (s->task_running) s->cancel.emit(asio::cancellation_type::terminal);
      }
      return 0;
    }
    // A whole frame: no header block is in progress (nothing may come between its frames).
    self->header_block_since_ = Clock::time_point::max();
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto s = self->find(frame->hd.stream_id);
    if (!s) return 0;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      s->body_done = true;
      s->event.notify();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self->start_stream(self->streams_.at(frame->hd.stream_id));
    }
    return 0;
  });
}

int H2Connection::on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t len, void* user) {
  return guarded([&] {
    auto* self = static_cast<H2Connection*>(user);
    // Windows are given back only as bodies are read (or dropped): bytes held for handlers that have not
    // read them yet count against the connection window too, so that a connection holds at most that
    // much however many streams it opens.
    auto s = self->find(stream_id);
    if (!s || s->discard) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    s->body.append(reinterpret_cast<const char*>(data), len);
    if (s->reading) {
      nghttp2_session_consume(session, stream_id, len);
      s->body_progress = Clock::now();
    } else {
      s->unconsumed += len;
    }
    s->event.notify();
    return 0;
  });
}

int H2Connection::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
  return guarded([&] {
    auto* self = static_cast<H2Connection*>(user);
    if (stream_id == self->header_block_stream_) self->header_block_since_ = Clock::time_point::max();
    auto it = self->streams_.find(stream_id);
    if (it == self->streams_.end()) return 0;
    auto s = it->second;
    self->streams_.erase(it);
    // What the stream held unread goes back to the connection window.
    if (s->unconsumed > 0 && !self->closing_) nghttp2_session_consume_connection(self->session_, s->unconsumed);
    s->unconsumed = 0;
    s->closed = true;
    // A reset while the handler runs or its body streams: stop it so that it releases what it holds.
    if (s->task_running) s->cancel.emit(asio::cancellation_type::terminal);
    s->event.notify();
    return 0;
  });
}

int H2Connection::on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int, void* user) {
  // A refused frame (a header block among them) is over too.
  static_cast<H2Connection*>(user)->header_block_since_ = Clock::time_point::max();
  return 0;
}

int H2Connection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  return guarded([&] {
    auto* self = static_cast<H2Connection*>(user);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    // The reply to a request whose body timed out is complete: the client is told to stop the upload.
    auto s = self->find(frame->hd.stream_id);
    if (s && s->body_timed_out && !s->body_done) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  });
}

void H2Connection::check_deadlines() {
  if (closing_ || session_ == nullptr) return;
  const auto now = Clock::now();
  auto next = Clock::time_point::max();
  // Whether `due` has passed; one that has not is kept as the next time to look.
  auto passed = [&](Clock::time_point due) {
    if (due <= now) return true;
    next = std::min(next, due);
    return false;
  };
  error_code ignored;
  if (header_block_since_ != Clock::time_point::max() && passed(header_block_since_ + limits_.header)) {
    socket_.cancel(ignored);  // a header block left incomplete: the connection ends
    return;
  }
  if (writing_ && passed(write_progress_ + limits_.reply)) {
    socket_.cancel(ignored);  // the client takes nothing at all: every stream's client is gone
    return;
  }
  std::vector<std::shared_ptr<H2Stream>> stalled;
  for (auto& [id, s] : streams_) {
    if (s->closed) continue;
    if (s->out.size() > s->out_offset && passed(s->last_taken + limits_.reply)) {
      stalled.push_back(s);
    } else if (s->reading && !s->body_done && !s->body_timed_out && passed(s->body_progress + limits_.body)) {
      s->body_timed_out = true;
      s->event.notify();
    }
  }
  for (auto& s : stalled) {
    // The client's window stayed shut: reset the stream and cancel its handler, which releases what it holds.
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
    if (s->task_running) s->cancel.emit(asio::cancellation_type::terminal);
  }
  if (running_tasks_ == 0 && passed(idle_since_ + limits_.idle)) {
    // GOAWAY; the connection closes once it is sent.
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  }
  flush();
  if (next != Clock::time_point::max()) watchdog_.expire_by(next);
}

ssize_t H2Connection::read_reply(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
  return guarded([&]() -> ssize_t { return take_reply(static_cast<H2Stream*>(source->ptr), buf, length, data_flags); });
}

ssize_t H2Connection::take_reply(H2Stream* s, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags) {
  const std::size_t available = s->out.size() - s->out_offset;
  if (available == 0) {
    if (s->out_done) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s->deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(length, available);
  std::memcpy(buf, s->out.data() + s->out_offset, n);
  s->out_offset += n;
  s->last_taken = Clock::now();
  if (s->out_offset == s->out.size()) {
    s->out.clear();
    s->out_offset = 0;
    if (s->out_done) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  s->event.notify();  // a producer waiting for room
  return static_cast<ssize_t>(n);
}

}  // namespace

bool h2c_settings_acceptable(std::string_view settings) {
  // The check is the upgrade itself, made on a session of its own: nghttp2 refuses a payload of the
  // wrong length, and answers unacceptable values with GOAWAY (after which it wants nothing more).
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session* session = nullptr;
  const int created = nghttp2_session_server_new(&session, callbacks, nullptr);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) return false;
  bool ok = nghttp2_session_upgrade2(session, reinterpret_cast<const std::uint8_t*>(settings.data()), settings.size(),
                                     0, nullptr) == 0;
  for (int i = 0; ok && i < 16; ++i) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) ok = false;
    if (n <= 0) break;
  }
  ok = ok && nghttp2_session_want_read(session) != 0;
  nghttp2_session_del(session);
  return ok;
}

asio::awaitable<void> serve_http2(std::shared_ptr<ConnectionControl> control, std::string initial, const Handler& app) {
  auto conn = std::make_shared<H2Connection>(std::move(control), app);
  co_await conn->run(std::move(initial), std::nullopt);
}

asio::awaitable<void> serve_http2_upgraded(std::shared_ptr<ConnectionControl> control, std::string initial,
                                           const Handler& app, Request request, std::string /*body*/,
                                           std::string settings) {
  auto conn = std::make_shared<H2Connection>(std::move(control), app);
  // Built as a named value first: g++ 12 mishandles a braced temporary inside co_await.
  std::optional<H2Connection::Upgrade> upgrade;
  upgrade.emplace();
  upgrade->request = std::move(request);
  upgrade->settings = std::move(settings);
  co_await conn->run(std::move(initial), std::move(upgrade));
}

}  // namespace http::detail
