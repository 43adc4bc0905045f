#include "ollama/http_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/detail/call_stack.hpp>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/detail/thread_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "ollama/client.hpp"
#include "ollama/url.hpp"

namespace ollama::client {

namespace detail {

using boost::system::error_code;
using HeadResult = corvanti::Result<HttpResponse, TransportError>;
using PieceResult = corvanti::Result<std::optional<std::string>, TransportError>;
using HeadSignature = void(error_code, HeadResult);
using PieceSignature = void(error_code, PieceResult);
using WholeResult = corvanti::Result<WholeReply, TransportError>;
using WholeSignature = void(error_code, WholeResult);
using BodyResult = corvanti::Result<std::string, TransportError>;

std::atomic<std::size_t> g_open_sockets{0};

// The failure of a transfer whose reader, client or loop let it go before it ended.
constexpr std::string_view kAbandoned = "request abandoned";

// curl's global set-up, once, before the first multi handle is made.
void curl_ready() {
  static const bool ready = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)ready;
}

// The engine I/O thread: one io_context that runs only curl's sockets and timers. Created on first
// use and never destroyed, so that clients that live as long as the process stay usable to the end.
asio::io_context& engine_io() {
  struct EngineIo {
    asio::io_context ctx{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
    std::thread thread;
  };
  static EngineIo* io = [] {
    curl_ready();
    auto* e = new EngineIo;
    e->thread = std::thread([e] {
      for (;;) {
        try {
          e->ctx.run();
          return;
        } catch (const std::exception& ex) {
          logging::get("ollama")->error("[ollama] engine I/O handler failed: {}", ex.what());
        }
      }
    });
    e->thread.detach();
    return e;
  }();
  return io->ctx;
}

// The caller contexts that completions go to. A context can be destroyed while a request of its
// still waits for the engine thread (the application's event loops are when it ends with work under
// way). So every context that waits gets this service: when the context shuts down, it takes back
// the handlers still held for it (they are destroyed there, with the handlers the context holds
// itself, while it can still take their work counts back), and completions that come later find
// nothing to hand on. A hand-over into the context is made under the same lock, so a post the engine
// thread is making has returned before the context goes.
struct HeldBase {
  virtual ~HeldBase() = default;
  // Moves the handler and its work out, into an object that the caller destroys.
  virtual std::unique_ptr<HeldBase> take() = 0;
};

struct CallerState {
  std::mutex mutex;
  bool alive = true;
  std::vector<std::weak_ptr<HeldBase>> held;  // the waiters of this context
};

// Marks the context gone and takes back the handlers still held for it, for the caller to destroy
// outside the lock (a handler's destruction may run any code of the caller's).
std::vector<std::unique_ptr<HeldBase>> take_back(CallerState& state) {
  std::vector<std::unique_ptr<HeldBase>> taken;
  std::lock_guard lock(state.mutex);
  state.alive = false;
  for (auto& weak : state.held) {
    if (auto h = weak.lock()) taken.push_back(h->take());
  }
  state.held.clear();
  return taken;
}

class CallerContexts : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit CallerContexts(asio::execution_context& ctx) : service(ctx) {}
  const std::shared_ptr<CallerState>& state() const { return state_; }

 private:
  void shutdown() override {
    // Destroyed here, outside the lock.
    auto taken = take_back(*state_);
  }
  const std::shared_ptr<CallerState> state_ = std::make_shared<CallerState>();
};

template <class Signature>
struct Held final : HeldBase {
  asio::any_completion_handler<Signature> handler;
  asio::any_io_executor work;
  std::unique_ptr<HeldBase> take() override {
    auto out = std::make_unique<Held>();
    out->handler.swap(handler);
    out->work = std::move(work);
    work = asio::any_io_executor();
    return out;
  }
};

// A completion handler waiting for the engine thread, with work counted on its executor so that the
// caller's io_context does not run out of work while it waits.
template <class Signature>
class Waiter {
 public:
  Waiter() = default;
  Waiter(Waiter&&) noexcept = default;
  Waiter& operator=(Waiter&& other) noexcept {
    if (this != &other) {
      drop();
      held_ = std::move(other.held_);
      caller_ = std::move(other.caller_);
    }
    return *this;
  }
  ~Waiter() { drop(); }

  // `ex` (work counted) is where the handler is completed.
  Waiter(asio::any_completion_handler<Signature> handler, asio::any_io_executor ex) : held_(std::make_shared<Held<Signature>>()) {
    held_->handler.swap(handler);
    held_->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    caller_ = asio::use_service<CallerContexts>(asio::query(ex, asio::execution::context)).state();
    std::lock_guard lock(caller_->mutex);
    auto& held = caller_->held;
    held.erase(std::remove_if(held.begin(), held.end(), [](const auto& w) { return w.expired(); }), held.end());
    held.push_back(held_);
  }

  explicit operator bool() const { return static_cast<bool>(held_); }
  asio::any_completion_handler<Signature>& handler() { return held_->handler; }

  template <class... Args>
  void complete(Args&&... args) {
    std::shared_ptr<Held<Signature>> held = std::move(held_);
    std::lock_guard lock(caller_->mutex);
    if (!caller_->alive || !held->handler) return;  // the context has gone, and its handler with it
    auto h = std::move(held->handler);
    held->handler = nullptr;
    auto ex = std::move(held->work);
    held->work = asio::any_io_executor();
    asio::post(ex, [h = std::move(h), ... a = std::forward<Args>(args)]() mutable {
      auto slot = asio::get_associated_cancellation_slot(h);
      if (slot.is_connected()) slot.clear();
      std::move(h)(std::move(a)...);
    });
  }

 private:
  // A handler never completed (the transfer went first) is destroyed here, its work given back.
  void drop() {
    if (!held_) return;
    std::unique_ptr<HeldBase> taken;
    {
      std::lock_guard lock(caller_->mutex);
      if (caller_->alive) taken = held_->take();
    }
    held_.reset();
  }

  std::shared_ptr<Held<Signature>> held_;
  std::shared_ptr<CallerState> caller_;
};

// The event loop a connection pool (a `ClientCore`) runs on: the engine I/O thread's, or the caller
// loop whose `LoopPools` hold it. All of a pool's work with curl runs there. Work handed to it from
// another thread is posted while the loop lives; once the loop has shut down (and its pools with it,
// see `ClientCore::shut_down`), the pool does nothing more with curl, and such work runs at once on
// the thread that hands it over: it can only tell a reader what the shutdown left. Work that was
// posted but never run (the loop had stopped) runs when the loop's context destroys it.
class CoreLoop {
 public:
  explicit CoreLoop(asio::io_context& io)
      : io_(io), executor_(io.get_executor()), scheduler_(&asio::use_service<asio::detail::scheduler>(io)) {}
  CoreLoop(const CoreLoop&) = delete;
  CoreLoop& operator=(const CoreLoop&) = delete;

  // Only while the loop lives (from its own thread).
  asio::io_context& io() const { return io_; }
  // The loop's executor, a value that may be copied after the loop has gone (nothing of it is read).
  asio::io_context::executor_type executor() const { return executor_; }
  // Whether the calling thread is running this loop now. Safe after the loop has gone: the thread's
  // own record of the loops it runs is searched for the loop's address (nothing of the loop is read).
  bool here() const { return asio::detail::call_stack<asio::detail::thread_context,
                                                      asio::detail::thread_info_base>::contains(scheduler_) != nullptr; }

  template <class F>
  void post(F&& f) {
    {
      std::lock_guard lock(mutex_);
      if (alive_) {
        asio::post(io_, Handed<std::decay_t<F>>(*this, std::forward<F>(f)));
        return;
      }
    }
    f();
  }

  // Ends the loop's life for its pools: `last` runs under the lock, so that work handed over
  // meanwhile from other threads waits for it and then runs at once (work that `last` itself hands
  // over runs at once too: the lock is the thread's own).
  template <class F>
  void close(F&& last) {
    std::lock_guard lock(mutex_);
    alive_ = false;
    last();
  }

 private:
  // Work handed to the loop. A loop that stops before it runs work handed to it (its thread has
  // left run()) destroys that work uncalled when the loop is destroyed, after its pools have shut
  // down: the work then runs there, as work handed over after the shutdown does (so that a reader on
  // another loop whose wait had been handed over is told what the shutdown left, instead of being
  // dropped unanswered). Work destroyed uncalled while the loop lives is only dropped.
  template <class F>
  class Handed {
   public:
    Handed(CoreLoop& loop, F f) : loop_(&loop), f_(std::move(f)) {}
    Handed(Handed&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
        : loop_(other.loop_), f_(std::move(other.f_)) {
      other.f_.reset();
    }
    Handed& operator=(Handed&&) = delete;
    ~Handed() {
      if (f_ && loop_->closed()) (*f_)();
    }
    void operator()() {
      F f = std::move(*f_);
      f_.reset();
      f();
    }

   private:
    CoreLoop* loop_;  // lives until the loop's context has destroyed its handlers
    std::optional<F> f_;
  };

  bool closed() {
    std::lock_guard lock(mutex_);
    return !alive_;
  }

  std::recursive_mutex mutex_;
  bool alive_ = true;
  asio::io_context& io_;
  const asio::io_context::executor_type executor_;
  asio::detail::thread_context* scheduler_;
};

// The engine thread's loop.
const std::shared_ptr<CoreLoop>& engine_loop() {
  static const auto* loop = new std::shared_ptr<CoreLoop>(std::make_shared<CoreLoop>(engine_io()));
  return *loop;
}

class Transfer;

// One descriptor of curl's, watched for curl: a socket the client opened for it, or a descriptor curl
// made itself (the threaded resolver's wake-up pipe).
//
// curl's descriptor number is curl's alone: curl closes it, through the close-socket callback or, for a
// socket whose connect had not completed, by itself (libcurl 7.88 bypasses the callback there), and the
// system may hand the number out again at once, to anything in the process. So the watch is made on a
// duplicate of our own (`watch`), which only this entry closes; nothing done to the watch touches curl's
// number, and before the client acts on curl's number it checks that the number still refers to the
// descriptor watched (the same device and inode), since curl may have closed it meanwhile.
struct SocketEntry {
  curl_socket_t fd = CURL_SOCKET_BAD;  // curl's number
  dev_t dev = 0;                       // what curl's number referred to when the watch was made
  ino_t ino = 0;
  std::optional<asio::posix::stream_descriptor> watch;  // our duplicate
  bool opened_for_curl = false;  // made by open_socket (counted in open_engine_sockets)
  int want = 0;
  bool read_pending = false;
  bool write_pending = false;
  bool closed = false;  // retired: the watch is closed, nothing more is done for this entry

  // Whether curl's number still refers to the descriptor this entry watches.
  bool current() const {
    struct stat st {};
    return !closed && ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  }

  template <class Handler>
  void async_wait(bool read, Handler&& h) {
    watch->async_wait(read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                      std::forward<Handler>(h));
  }
};

// Makes the entry for curl's descriptor `fd`: records what it refers to and duplicates it for the watch.
std::shared_ptr<SocketEntry> make_entry(curl_socket_t fd, bool opened_for_curl, asio::io_context& io) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return nullptr;
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return nullptr;
  auto entry = std::make_shared<SocketEntry>();
  entry->fd = fd;
  entry->dev = st.st_dev;
  entry->ino = st.st_ino;
  entry->opened_for_curl = opened_for_curl;
  entry->watch.emplace(io);
  boost::system::error_code ec;
  entry->watch->assign(dup, ec);
  if (ec) {
    ::close(dup);
    return nullptr;
  }
  if (opened_for_curl) ++g_open_sockets;
  return entry;
}

// Ends the entry's watch (closes our duplicate, never curl's number). Once per entry.
void retire(SocketEntry& entry) {
  if (entry.closed) return;
  entry.closed = true;
  entry.want = 0;
  boost::system::error_code ec;
  entry.watch->close(ec);
  if (entry.opened_for_curl) --g_open_sockets;
}

// The pool of a request's address rules among a set of shared pools: a connection is only reused by
// requests under the rules that checked (or trusted) the address it was opened to.
std::size_t rule_index(const AddressPolicy& policy) { return !policy.check ? 0 : policy.allow_private ? 1 : 2; }

class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  // A pool of the client's own, closed when its last user has gone.
  static std::shared_ptr<ClientCore> create(std::optional<long> max_idle_connections);
  // The process-wide pool of `policy`'s connections, created on first use and never destroyed.
  static const std::shared_ptr<ClientCore>& shared(const AddressPolicy& policy);
  // A shared pool run on a caller's loop (LoopPools).
  static std::shared_ptr<ClientCore> on_caller_loop(std::shared_ptr<CoreLoop> loop);
  ~ClientCore();

  CoreLoop& loop() const { return *loop_; }
  // Runs `f` (work with curl) on this pool's loop: at once when the caller is running on it (a caller
  // loop's own thread, never inside this pool's own code), else posted there.
  template <class F>
  void run(F&& f) {
    if (caller_loop_ && loop_->here()) {
      f();
    } else {
      loop_->post(std::forward<F>(f));
    }
  }
  // Posts `f` to this pool's loop (see CoreLoop::post).
  template <class F>
  void post(F&& f) {
    loop_->post(std::forward<F>(f));
  }

  // All of these run on the pool's loop.
  void start(const std::shared_ptr<Transfer>& t, HttpRequest request);
  void abandon(const std::shared_ptr<Transfer>& t, bool cancelled);
  void resume(const std::shared_ptr<Transfer>& t);
  // A reply head that has arrived: handed over once curl's call returns.
  void defer_head(std::shared_ptr<Transfer> t) { heads_.push_back(std::move(t)); }
  // A curl handle for a new transfer: one a finished transfer gave back, reset, or a new one.
  CURL* take_easy();
  // The handle of a transfer that has gone (out of the multi handle), kept for the next one.
  void give_back(CURL* easy);
  // The caller loop shuts down (from its shutdown, the loop no longer running, inside the close of
  // the loop that all its pools share): every transfer still running fails ("request abandoned"),
  // its waiting reader is told, and the pool closes its connections, its watches and its timer.
  // Nothing is done with curl afterwards. The transfers that ended are added to `ended`, for the
  // caller to let go after the loop's lock.
  void shut_down(std::vector<std::shared_ptr<Transfer>>& ended);

  static curl_socket_t open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
  static int close_socket(void* core, curl_socket_t fd);

 private:
  ClientCore(std::shared_ptr<CoreLoop> loop, bool caller_loop, std::optional<long> max_idle_connections);
  static int on_socket(CURL*, curl_socket_t fd, int what, void* core, void*);
  static int on_timer(CURLM*, long timeout_ms, void* core);
  // Whether sockets and curl's timer are watched now: always on the engine thread; on a caller loop
  // only while a transfer runs, so that idle connections and curl's timer never keep the loop from
  // returning when it has nothing else to do.
  bool watching() const { return !caller_loop_ || !running_.empty(); }
  // On a caller loop: starts watching again when the first transfer starts, stops when the last ends.
  void wake();
  // On a caller loop: the transfers that the handlers run until the loop's next turn add are started
  // together, in one call into curl when those handlers are done (see start).
  void start_soon();
  void quiet();
  void arm(asio::steady_timer::time_point at);
  void on_deadline();
  void watch(curl_socket_t fd, const std::shared_ptr<SocketEntry>& entry);
  void socket_action(curl_socket_t fd, int flags);
  void collect_finished();
  // Closes the multi handle (and with it the pooled connections), the watches and the timer.
  void close_all();

  std::shared_ptr<CoreLoop> loop_;
  const bool caller_loop_;
  bool shut_down_ = false;
  CURLM* multi_ = nullptr;
  // curl's timer. curl moves it on nearly every call (0 to start a transfer, the connect and request
  // time-outs, none once idle), and re-arming a timer of the event loop costs a system call each
  // time (timerfd_settime), which costs more than the rest of a short exchange. So the time curl wants
  // is only recorded: a time-out of 0 is a posted handler, and the timer is moved only when curl
  // wants an earlier time than it is set to; when it fires early it is set again for curl's time.
  std::optional<asio::steady_timer> timer_;  // reset when the pool closes
  std::optional<asio::steady_timer::time_point> curl_deadline_;  // when curl wants its time-out call
  std::optional<asio::steady_timer::time_point> armed_;          // when timer_ fires
  std::uint64_t arm_generation_ = 0;  // a fired wait of an earlier setting of timer_ is stale
  bool kick_posted_ = false;
  bool start_posted_ = false;  // start_soon's call into curl is posted
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketEntry>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::vector<std::shared_ptr<Transfer>> heads_;  // heads waiting for the end of curl's call
  bool in_curl_ = false;  // inside a call into curl: callbacks must not call curl again
  // Handles of finished transfers, reset, for the next ones: making one costs more than the rest of
  // setting up a short exchange.
  std::vector<CURL*> spare_easy_;
  // A shared pool keeps as many idle connections as the largest limit of the clients using it.
  bool shared_ = false;
  std::optional<long> max_idle_;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
 public:
  Transfer(std::shared_ptr<ClientCore> c, std::shared_ptr<const ClientSettings> s)
      : core(std::move(c)), settings(std::move(s)) {}
  ~Transfer() {
    // The curl handle goes back to its pool on the pool's loop, like everything else of curl's (the
    // transfer is no longer in the multi handle: a running transfer is held by its pool).
    auto release = [core = core, easy = easy, headers = header_list, resolve = resolve_list] {
      if (easy) core->give_back(easy);
      if (headers) curl_slist_free_all(headers);
      if (resolve) curl_slist_free_all(resolve);
    };
    if (core->loop().here()) {
      release();
    } else {
      core->post(release);
    }
  }

  std::shared_ptr<ClientCore> core;
  std::shared_ptr<const ClientSettings> settings;  // the settings of the client that sent it
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string body;
  std::string url_text;  // the URL as it was understood, credentials included
  std::string redacted_url() const { return redact_url(url_text); }
  char errbuf[CURL_ERROR_SIZE] = {};
  AddressPolicy policy;
  std::optional<UrlValidationError> refused;
  std::string refused_address;

  bool in_multi = false;
  bool abandoned = false;
  bool head_done = false;
  unsigned block_status = 0;
  http::Headers headers;

  std::deque<std::string> pieces;
  std::size_t queued = 0;
  bool take_all = false;  // the waiting reader takes every queued piece at once
  // The waiting reader takes the rest of the body whole (read_all): the pieces are gathered here,
  // without pausing, and handed over once, when the body has ended or is over `whole_limit` bytes.
  bool whole = false;
  std::size_t whole_limit = 0;
  bool paused = false;
  bool finished = false;
  std::optional<TransportError> failure;
  bool failure_reported = false;

  Waiter<HeadSignature> head_waiter;
  Waiter<PieceSignature> piece_waiter;
  Waiter<WholeSignature> whole_waiter;  // send_whole: head and body together

  TransportError make_error(CURLcode code) const;
  void on_head_complete();
  void hand_over_head();
  void finish(std::optional<TransportError> error);
  void deliver();
  // For a whole-body reader: the body once it has ended, or the failure that ended it (TooLarge past
  // the limit); nothing while it goes on.
  std::optional<BodyResult> take_whole();
  bool gathering() const { return whole && (piece_waiter || whole_waiter); }
  // Room for a whole body: its announced length when that is within the reader's limit.
  std::size_t expected_size(std::size_t at_least) const;

  static size_t on_header(char* data, size_t size, size_t n, void* self);
  static size_t on_write(char* data, size_t size, size_t n, void* self);
};

// --- the client core ---

std::shared_ptr<ClientCore> ClientCore::create(std::optional<long> max_idle_connections) {
  // The core is destroyed on the engine thread, where its curl handles and sockets live.
  return std::shared_ptr<ClientCore>(new ClientCore(engine_loop(), false, max_idle_connections), [](ClientCore* c) {
    asio::post(engine_io(), [c] { delete c; });
  });
}

std::shared_ptr<ClientCore> ClientCore::on_caller_loop(std::shared_ptr<CoreLoop> loop) {
  // Destroyed wherever its last user lets it go: by then the loop's shutdown has closed it.
  std::shared_ptr<ClientCore> core(new ClientCore(std::move(loop), true, std::nullopt));
  core->shared_ = true;
  return core;
}

const std::shared_ptr<ClientCore>& ClientCore::shared(const AddressPolicy& policy) {
  // One pool per address rule: a connection is only reused by requests under the rules that checked
  // (or trusted) the address it was opened to.
  struct Pools {
    std::mutex mutex;
    std::shared_ptr<ClientCore> pools[3];
  };
  static Pools* all = new Pools;  // never destroyed: the pools live as long as the process
  std::lock_guard lock(all->mutex);
  auto& pool = all->pools[rule_index(policy)];
  if (!pool) {
    pool = std::shared_ptr<ClientCore>(new ClientCore(engine_loop(), false, std::nullopt), [](ClientCore*) {});
    pool->shared_ = true;
  }
  return pool;
}

ClientCore::ClientCore(std::shared_ptr<CoreLoop> loop, bool caller_loop, std::optional<long> max_idle_connections)
    : loop_(std::move(loop)), caller_loop_(caller_loop), max_idle_(max_idle_connections) {
  curl_ready();
  timer_.emplace(loop_->io());
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::on_timer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  if (max_idle_) curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, *max_idle_);
}

ClientCore::~ClientCore() {
  // No transfer is running (each holds the core). A pool of a caller loop was closed by the loop's
  // shutdown; any other is destroyed on the engine thread.
  if (!shut_down_) close_all();
}

CURL* ClientCore::take_easy() {
  if (spare_easy_.empty()) return curl_easy_init();
  CURL* easy = spare_easy_.back();
  spare_easy_.pop_back();
  return easy;
}

void ClientCore::give_back(CURL* easy) {
  // As many as the pool keeps connections, about as many as run at once.
  const std::size_t keep = static_cast<std::size_t>(std::max(4L, max_idle_.value_or(4L)));
  // curl_easy_reset keeps the system error of the handle's last failure (CURLINFO_OS_ERRNO), and a
  // later failure that has none of its own would report it: such a handle is not kept.
  long os_errno = 0;
  curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
  if (shut_down_ || spare_easy_.size() >= keep || os_errno != 0) {
    curl_easy_cleanup(easy);
    return;
  }
  curl_easy_reset(easy);
  spare_easy_.push_back(easy);
}

void ClientCore::close_all() {
  for (CURL* easy : std::exchange(spare_easy_, {})) curl_easy_cleanup(easy);
  // Cleaning up closes the pooled connections through close_socket.
  in_curl_ = true;
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  in_curl_ = false;
  for (auto& [fd, entry] : sockets_) {
    // A socket of ours that curl never closed (it is gone now) is closed here, unless its number has
    // been closed and handed out again meanwhile.
    if (entry->opened_for_curl && entry->current()) ::close(fd);
    retire(*entry);
    entry->watch.reset();
  }
  sockets_.clear();
  ++arm_generation_;
  armed_.reset();
  timer_.reset();
}

void ClientCore::shut_down(std::vector<std::shared_ptr<Transfer>>& ended) {
  shut_down_ = true;
  const std::size_t first = ended.size();
  for (auto& [easy, t] : running_) ended.push_back(t);
  running_.clear();
  for (std::size_t i = first; i < ended.size(); ++i) {
    Transfer& t = *ended[i];
    in_curl_ = true;
    curl_multi_remove_handle(multi_, t.easy);
    in_curl_ = false;
    t.in_multi = false;
    t.abandoned = true;
    // What had arrived is dropped, as for any abandoned transfer; the reader gets the failure.
    t.pieces.clear();
    t.queued = 0;
    TransportError e;
    e.text = std::string(kAbandoned);
    t.finish(std::move(e));
  }
  for (auto& t : std::exchange(heads_, {})) ended.push_back(std::move(t));
  close_all();
}

curl_socket_t ClientCore::open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(transfer);
  if (purpose != CURLSOCKTYPE_IPCXN || (address->family != AF_INET && address->family != AF_INET6)) {
    return CURL_SOCKET_BAD;
  }
  asio::ip::address ip;
  if (address->family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&address->addr);
    ip = asio::ip::address_v4(ntohl(sa->sin_addr.s_addr));
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&address->addr);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(sa->sin6_addr.s6_addr, sa->sin6_addr.s6_addr + 16, bytes.begin());
    ip = asio::ip::address_v6(bytes, sa->sin6_scope_id);
  }
  if (t->policy.check) {
    auto verdict = classify_ip(ip, t->policy.allow_private);
    if (!verdict) {
      t->refused = verdict.error();
      t->refused_address = ip.to_string();
      errno = EACCES;
      return CURL_SOCKET_BAD;
    }
  }
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  auto& sockets = t->core->sockets_;
  if (auto it = sockets.find(fd); it != sockets.end()) {
    // The system handed out this number again: curl closed the descriptor of that entry by itself.
    retire(*it->second);
    sockets.erase(it);
  }
  auto entry = make_entry(fd, true, t->core->loop_->io());
  if (!entry) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  sockets[fd] = std::move(entry);
  return fd;
}

int ClientCore::close_socket(void* core, curl_socket_t fd) {
  auto* self = static_cast<ClientCore*>(core);
  if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
    retire(*it->second);
    self->sockets_.erase(it);
  }
  // curl's number, closed at curl's request: the one close it gets.
  ::close(fd);
  return 0;
}

int ClientCore::on_socket(CURL*, curl_socket_t fd, int what, void* core, void*) {
  auto* self = static_cast<ClientCore*>(core);
  std::shared_ptr<SocketEntry> entry;
  if (auto it = self->sockets_.find(fd); it != self->sockets_.end()) {
    if (it->second->current()) {
      entry = it->second;
    } else {
      // curl closed that descriptor by itself; this number is another one now.
      retire(*it->second);
      self->sockets_.erase(it);
    }
  }
  if (what == CURL_POLL_REMOVE) {
    if (!entry) return 0;
    entry->want = 0;
    if (!entry->opened_for_curl) {
      // curl closes its own descriptor after this: stop watching it now.
      retire(*entry);
      self->sockets_.erase(fd);
    }
    return 0;
  }
  if (!entry) {
    // A descriptor curl made itself.
    entry = make_entry(fd, false, self->loop_->io());
    if (!entry) return -1;
    self->sockets_[fd] = entry;
  }
  entry->want = what;
  self->watch(fd, entry);
  return 0;
}

void ClientCore::watch(curl_socket_t fd, const std::shared_ptr<SocketEntry>& entry) {
  if (!watching()) return;
  std::weak_ptr<ClientCore> weak = weak_from_this();
  for (bool read : {true, false}) {
    const int bit = read ? CURL_POLL_IN : CURL_POLL_OUT;
    bool& pending = read ? entry->read_pending : entry->write_pending;
    if (!(entry->want & bit) || pending) continue;
    pending = true;
    entry->async_wait(read, [weak, fd, entry, read, bit](const boost::system::error_code& ec) {
      (read ? entry->read_pending : entry->write_pending) = false;
      if (entry->closed) return;
      auto self = weak.lock();
      if (!self || self->shut_down_) return;
      if (ec == asio::error::operation_aborted) {
        // Stopped by quiet(); a transfer that started meanwhile needs the watch again.
        self->watch(fd, entry);
        return;
      }
      if (!(entry->want & bit)) return;
      if (!entry->current()) {
        // curl closed the descriptor by itself: its number means something else now.
        retire(*entry);
        if (auto it = self->sockets_.find(fd); it != self->sockets_.end() && it->second == entry) self->sockets_.erase(it);
        return;
      }
      self->socket_action(fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
      if (!entry->closed) self->watch(fd, entry);
    });
  }
}

int ClientCore::on_timer(CURLM*, long timeout_ms, void* core) {
  auto* self = static_cast<ClientCore*>(core);
  if (timeout_ms < 0) {
    self->curl_deadline_.reset();
    return 0;
  }
  const auto at = asio::steady_timer::clock_type::now() + std::chrono::milliseconds(timeout_ms);
  self->curl_deadline_ = at;
  if (timeout_ms == 0) {
    // Called back from the event loop (never from inside curl's call).
    if (!self->kick_posted_) {
      self->kick_posted_ = true;
      self->post([weak = self->weak_from_this()] {
        if (auto s = weak.lock()) {
          s->kick_posted_ = false;
          s->on_deadline();
        }
      });
    }
    return 0;
  }
  if (self->watching() && (!self->armed_ || at < *self->armed_)) self->arm(at);
  return 0;
}

void ClientCore::arm(asio::steady_timer::time_point at) {
  armed_ = at;
  const std::uint64_t generation = ++arm_generation_;
  timer_->expires_at(at);
  timer_->async_wait([weak = weak_from_this(), generation](const boost::system::error_code& ec) {
    if (ec) return;
    auto s = weak.lock();
    if (!s || generation != s->arm_generation_) return;
    s->armed_.reset();
    s->on_deadline();
  });
}

void ClientCore::on_deadline() {
  if (!curl_deadline_ || shut_down_) return;
  if (*curl_deadline_ > asio::steady_timer::clock_type::now()) {
    if (watching() && (!armed_ || *curl_deadline_ < *armed_)) arm(*curl_deadline_);
    return;
  }
  curl_deadline_.reset();
  socket_action(CURL_SOCKET_TIMEOUT, 0);
}

void ClientCore::socket_action(curl_socket_t fd, int flags) {
  if (shut_down_) return;
  int running = 0;
  in_curl_ = true;
  curl_multi_socket_action(multi_, fd, flags, &running);
  in_curl_ = false;
  collect_finished();
}

void ClientCore::collect_finished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode code = msg->data.result;
    auto it = running_.find(easy);
    if (it == running_.end()) continue;
    std::shared_ptr<Transfer> t = std::move(it->second);
    running_.erase(it);
    in_curl_ = true;
    curl_multi_remove_handle(multi_, easy);
    in_curl_ = false;
    t->in_multi = false;
    if (code == CURLE_OK) {
      t->finish(std::nullopt);
    } else {
      t->finish(t->make_error(code));
    }
  }
  for (auto& t : std::exchange(heads_, {})) t->hand_over_head();
  quiet();
}

void ClientCore::start_soon() {
  if (start_posted_) return;
  start_posted_ = true;
  post([weak = weak_from_this()] {
    if (auto s = weak.lock()) {
      s->start_posted_ = false;
      s->socket_action(CURL_SOCKET_TIMEOUT, 0);
    }
  });
}

void ClientCore::wake() {
  if (!caller_loop_ || running_.size() != 1) return;
  for (auto& [fd, entry] : sockets_) watch(fd, entry);
  if (curl_deadline_ && (!armed_ || *curl_deadline_ < *armed_)) arm(*curl_deadline_);
}

void ClientCore::quiet() {
  if (!caller_loop_ || !running_.empty() || shut_down_) return;
  for (auto& [fd, entry] : sockets_) {
    if (entry->closed || !(entry->read_pending || entry->write_pending)) continue;
    boost::system::error_code ec;
    entry->watch->cancel(ec);
  }
  if (armed_) {
    ++arm_generation_;
    armed_.reset();
    timer_->cancel();
  }
}

namespace {

void add_header(curl_slist*& list, std::string_view name, std::string_view value) {
  std::string line(name);
  // curl sends "Name;" as a header with an empty value ("Name:" would remove the header).
  if (value.empty()) {
    line += ';';
  } else {
    line += ": ";
    line += value;
  }
  list = curl_slist_append(list, line.c_str());
}

// The URL handed to curl: the WHATWG serialisation of an http or https URL, so that curl connects to
// the host that was judged and never guesses a scheme; none for anything else.
struct CurlUrl {
  std::string href;
  bool remote = true;  // is_remote_url
};
std::optional<CurlUrl> curl_url(const std::string& url) {
  auto parsed = parse_url(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  parsed->fragment.reset();
  return CurlUrl{parsed->href(), is_remote_url(*parsed)};
}

long to_curl_ms(std::chrono::milliseconds ms) { return static_cast<long>(std::max<std::int64_t>(1, ms.count())); }

}  // namespace

void ClientCore::start(const std::shared_ptr<Transfer>& t, HttpRequest request) {
  if (t->abandoned) return;
  if (shut_down_) {
    TransportError e;
    e.text = std::string(kAbandoned);
    t->finish(std::move(e));
    return;
  }
  const auto url = curl_url(request.url);
  // Error texts name the URL as it was understood (no tabs or line breaks), without its user-info.
  t->url_text = url ? url->href : request.url;
  // HttpClient::new_transfer has settled the request's address rules.
  t->policy = request.address_policy.value_or(AddressPolicy::checked(false));
  const ClientSettings& settings = *t->settings;
  if (shared_ && settings.max_idle_connections && (!max_idle_ || *max_idle_ < *settings.max_idle_connections)) {
    max_idle_ = settings.max_idle_connections;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, *max_idle_);
  }
  t->easy = take_easy();
  if (!t->easy) {
    TransportError e;
    e.text = "error sending request for url (" + t->redacted_url() + "): could not create a transfer";
    t->finish(std::move(e));
    return;
  }
  if (!url) {
    TransportError e;
    e.text = "error sending request for url (" + t->redacted_url() + "): not an http or https URL";
    t->finish(std::move(e));
    return;
  }
  CURL* h = t->easy;
  curl_easy_setopt(h, CURLOPT_URL, url->href.c_str());
  // A proxy from the environment is used only to reach a configured remote engine: a local engine is
  // reached directly, and a route-set endpoint must be judged by the address really connected, which
  // a proxy would hide.
  if (t->policy.check || !url->remote) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(h, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &ClientCore::open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, t.get());
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::close_socket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);

  const std::string method = text::ascii_upper(request.method);
  if (request.body) t->body = std::move(*request.body);
  if (method == "GET" && !request.body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body || method == "POST") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
  }

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers.fields()) {
    if (text::iequals_ascii(name, "content-type")) has_content_type = true;
    add_header(t->header_list, name, value);
  }
  if (request.body && !has_content_type) add_header(t->header_list, "Content-Type", "application/json");
  // No "Expect: 100-continue" round trip for larger bodies.
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, t->header_list);

  auto connect = request.connect_timeout ? request.connect_timeout : settings.connect_timeout;
  auto total = request.timeout ? request.timeout : settings.request_timeout;
  if (connect) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_curl_ms(*connect));
  if (total) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_curl_ms(*total));
  if (settings.idle_lifetime) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings.idle_lifetime->count()));
  for (const auto& entry : request.resolve) t->resolve_list = curl_slist_append(t->resolve_list, entry.c_str());
  if (t->resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, t->resolve_list);

  running_[h] = t;
  t->in_multi = true;
  wake();
  in_curl_ = true;
  CURLMcode rc = curl_multi_add_handle(multi_, h);
  in_curl_ = false;
  if (rc != CURLM_OK) {
    running_.erase(h);
    t->in_multi = false;
    quiet();
    TransportError e;
    e.text = "error sending request for url (" + t->redacted_url() + "): " + curl_multi_strerror(rc);
    t->finish(std::move(e));
    return;
  }
  // curl asks for a time-out of 0 to start the transfer: it is started now rather than on the next
  // turn of the event loop (its timer, set as well, then finds nothing to do). On a caller loop, only
  // the first transfer a turn of the loop starts is: the caller may have work of its own to do while
  // the engine answers (a batch writes the vectors of its last sub-batch). Those that later handlers of
  // the same turn start (the model details of a listing, started at once) go out together, back to
  // back, in one call into curl at the end of the turn.
  if (!caller_loop_) {
    socket_action(CURL_SOCKET_TIMEOUT, 0);
  } else if (!start_posted_) {
    socket_action(CURL_SOCKET_TIMEOUT, 0);
    start_soon();
  }
}

void ClientCore::abandon(const std::shared_ptr<Transfer>& t, bool cancelled) {
  if (t->in_multi) {
    running_.erase(t->easy);
    // Removing an unfinished transfer closes its connection instead of returning it to the pool.
    in_curl_ = true;
    curl_multi_remove_handle(multi_, t->easy);
    in_curl_ = false;
    t->in_multi = false;
    quiet();
  }
  t->abandoned = true;
  t->pieces.clear();
  t->queued = 0;
  if (!t->finished) {
    t->finished = true;
    TransportError e;
    e.text = std::string(kAbandoned);
    t->failure = std::move(e);
  }
  if (cancelled) {
    if (t->head_waiter) t->head_waiter.complete(error_code(asio::error::operation_aborted), HeadResult(HttpResponse{}));
    if (t->piece_waiter) {
      t->piece_waiter.complete(error_code(asio::error::operation_aborted), PieceResult(std::optional<std::string>{}));
    }
    if (t->whole_waiter) t->whole_waiter.complete(error_code(asio::error::operation_aborted), WholeResult(WholeReply{}));
  }
}

void ClientCore::resume(const std::shared_ptr<Transfer>& t) {
  if (!t->paused || !t->in_multi) return;
  // A whole-body reader takes everything up to its limit; other readers pull read_ahead at a time.
  if (t->whole ? t->queued > t->whole_limit : t->queued >= t->settings->read_ahead) return;
  if (in_curl_) {
    // Never call into curl from one of its callbacks: come back from the event loop.
    post([t] { t->core->resume(t); });
    return;
  }
  t->paused = false;
  in_curl_ = true;
  curl_easy_pause(t->easy, CURLPAUSE_CONT);
  in_curl_ = false;
  collect_finished();
}

// --- the transfer ---

TransportError Transfer::make_error(CURLcode code) const {
  using K = TransportError::Kind;
  TransportError e;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: e.kind = K::Timeout; break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: e.kind = K::Resolve; break;
    case CURLE_COULDNT_CONNECT: e.kind = refused ? K::Refused : K::Connect; break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED: e.kind = K::Tls; break;
    case CURLE_SEND_ERROR: e.kind = K::Send; break;
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING: e.kind = K::Receive; break;
    default: e.kind = K::Other; break;
  }
  if (e.kind == K::Connect || e.kind == K::Send || e.kind == K::Receive) {
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    e.os_errno = static_cast<int>(os_errno);
  }
  e.during_body = head_done;
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (e.kind == K::Refused) {
    e.os_errno = EACCES;
    detail = "connection to " + refused_address + " refused: " + std::string(message(*refused));
  }
  e.text = head_done ? "error reading response body: " + redact_url(detail)
                     : "error sending request for url (" + redacted_url() + "): " + redact_url(detail);
  return e;
}

void Transfer::on_head_complete() {
  head_done = true;
  // The head is handed over when curl's call returns, so that a body that ends in the same read goes
  // with it (one hand-over between the threads for a short reply instead of two).
  if (head_waiter) core->defer_head(shared_from_this());
}

void Transfer::hand_over_head() {
  if (!head_waiter) return;  // the caller left meanwhile
  HttpResponse r;
  r.transfer_ = shared_from_this();
  r.status_ = block_status;
  r.headers_ = headers;
  if (finished && !failure) {
    // Nothing more comes for this transfer: its body belongs to the reader now.
    r.ready_ = std::move(pieces);
    pieces.clear();
    queued = 0;
  }
  head_waiter.complete(error_code(), HeadResult(std::move(r)));
}

void Transfer::finish(std::optional<TransportError> error) {
  finished = true;
  if (error) failure = std::move(error);
  if (!head_done) {
    if (failure) {
      if (head_waiter) head_waiter.complete(error_code(), HeadResult(corvanti::err(*failure)));
      if (whole_waiter) whole_waiter.complete(error_code(), WholeResult(corvanti::err(*failure)));
      failure_reported = true;
    } else {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      block_status = static_cast<unsigned>(code);
      on_head_complete();
    }
  }
  deliver();
}

void Transfer::deliver() {
  if (whole_waiter) {
    auto body = take_whole();
    if (!body) return;
    const bool too_large = !*body && body->error().kind == TransportError::Kind::TooLarge;
    whole_waiter.complete(error_code(), WholeResult(WholeReply{block_status, headers, std::move(*body)}));
    // Nobody else holds the transfer: it is abandoned here (from the event loop, never inside curl).
    if (too_large) core->post([t = shared_from_this()] { t->core->abandon(t, false); });
    return;
  }
  if (!piece_waiter) return;
  if (whole) {
    if (auto body = take_whole()) {
      piece_waiter.complete(error_code(), *body ? PieceResult(std::optional<std::string>(std::move(**body)))
                                                : PieceResult(corvanti::err(std::move(*body).error())));
    }
    return;
  }
  if (!pieces.empty()) {
    std::string piece = std::move(pieces.front());
    pieces.pop_front();
    if (take_all && !pieces.empty()) {
      piece.reserve(queued);
      for (const auto& p : pieces) piece += p;
      pieces.clear();
    }
    queued = pieces.empty() ? 0 : queued - piece.size();
    piece_waiter.complete(error_code(), PieceResult(std::optional<std::string>(std::move(piece))));
    core->resume(shared_from_this());
    return;
  }
  if (!finished) return;
  if (failure && !failure_reported) {
    failure_reported = true;
    piece_waiter.complete(error_code(), PieceResult(corvanti::err(*failure)));
  } else {
    piece_waiter.complete(error_code(), PieceResult(std::optional<std::string>{}));
  }
}

std::optional<BodyResult> Transfer::take_whole() {
  if (queued > whole_limit) {
    whole = false;
    pieces.clear();
    queued = 0;
    TransportError e;
    e.kind = TransportError::Kind::TooLarge;
    e.during_body = true;
    e.text = "error reading response body: the body is longer than " + std::to_string(whole_limit) + " bytes";
    return BodyResult(corvanti::err(std::move(e)));
  }
  if (!finished) return std::nullopt;
  whole = false;
  if (failure && !failure_reported) {
    failure_reported = true;
    pieces.clear();
    queued = 0;
    return BodyResult(corvanti::err(*failure));
  }
  std::string body;
  if (!pieces.empty()) {
    body = std::move(pieces.front());
    pieces.pop_front();
    body.reserve(queued);
    for (const auto& p : pieces) body += p;
    pieces.clear();
  }
  queued = 0;
  return BodyResult(std::move(body));
}

std::size_t Transfer::expected_size(std::size_t at_least) const {
  std::size_t size = settings->read_ahead;
  if (auto length = headers.first("content-length")) {
    std::size_t n = 0;
    const auto r = std::from_chars(length->data(), length->data() + length->size(), n);
    if (r.ec == std::errc() && r.ptr == length->data() + length->size() && n <= whole_limit) size = n;
  }
  return std::max(size, at_least);
}

size_t Transfer::on_header(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  if (t->head_done) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new header block (after a 1xx reply, for instance).
    t->headers = http::Headers();
    t->block_status = 0;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
      }
      t->block_status = code;
    }
    return len;
  }
  if (line.empty()) {
    if (t->block_status >= 100 && t->block_status < 200) return len;
    t->on_head_complete();
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->headers.add(text::trim_ascii(line.substr(0, colon)), text::trim_ascii(line.substr(colon + 1)));
  }
  return len;
}

size_t Transfer::on_write(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  if (!t->head_done) t->on_head_complete();
  if (t->gathering()) {
    // Gathered into one text; over the reader's limit, the transfer stops here (the reader then
    // abandons it).
    if (t->queued + len > t->whole_limit) {
      t->queued += len;
      t->deliver();
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t->pieces.empty()) t->pieces.emplace_back().reserve(t->expected_size(len));
    t->pieces.back().append(data, len);
    t->queued += len;
    return len;
  }
  if (!t->pieces.empty() && t->queued + len > t->settings->read_ahead) {
    // The reader is behind: curl keeps these bytes and stops reading until resumed.
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->pieces.emplace_back(data, len);
  t->queued += len;
  t->deliver();
  return len;
}

// --- the pools of a caller loop ---

// The shared engine pools of one caller loop, one per address rule, as the engine thread has them for
// the process: a service of the loop's io_context, made by `run_engine_calls_on` (whose caller says
// that one thread runs the loop). Used by callers on the loop's own thread: the pools' curl work then
// runs on the caller's loop, between its other handlers, with no hand-over to the engine thread and
// back. Callers elsewhere (the blocking pool, a loop not declared so) use the engine thread's pools.
//
// When the loop's io_context is destroyed (or shut down), its handlers waiting for the pools go first,
// then every transfer still running fails and its connection is closed, and the pooled connections,
// the watches and the timers are closed, before the loop's reactor and timers go (services are shut
// down newest first: the pools make sure those exist before them). A transfer outlives its loop only
// as an ended one.
class LoopPools : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit LoopPools(asio::io_context& io)
      : service(io),
        // Made before this service, so shut down after it.
        waiters_(asio::use_service<CallerContexts>(io).state()) {
    // The reactor and the timer service, made before this service for the same reason.
    asio::posix::stream_descriptor descriptor(io);
    asio::steady_timer timer(io);
    loop_ = std::make_shared<CoreLoop>(io);
  }

  // The pools of the loop the caller is running on now, when they may be used from there; none
  // otherwise (an executor of any other kind included).
  static LoopPools* of_caller(const asio::any_io_executor& ex) {
    asio::io_context* io = nullptr;
    if (const auto* plain = ex.target<asio::io_context::executor_type>()) {
      io = &plain->context();
    } else if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      io = &strand->get_inner_executor().context();
    }
    if (!io || !asio::has_service<LoopPools>(*io)) return nullptr;
    auto& pools = asio::use_service<LoopPools>(*io);
    if (!pools.loop_->here()) return nullptr;
    return &pools;
  }

  // From the loop's own thread.
  const std::shared_ptr<ClientCore>& pool(const AddressPolicy& policy) {
    auto& pool = pools_[rule_index(policy)];
    if (!pool) pool = ClientCore::on_caller_loop(loop_);
    return pool;
  }

 private:
  void shutdown() override {
    // The loop's own waiters first (as CallerContexts would, after this service): the failures told
    // below then go only to readers on other loops.
    auto taken = take_back(*waiters_);
    // All the pools shut down inside one close of their loop: once it is closed, work handed over
    // from other threads runs at once on those threads, so no pool may still be running by then.
    // The transfers are let go after the loop's lock: the last reference to one may be all that keeps
    // its reader's coroutine, whose end hands work to these pools again.
    std::vector<std::shared_ptr<Transfer>> ended;
    loop_->close([&] {
      for (auto& pool : pools_) {
        if (pool) pool->shut_down(ended);
      }
    });
    ended.clear();
    // The handlers are destroyed here, outside every lock.
  }

  const std::shared_ptr<CallerState> waiters_;
  std::shared_ptr<CoreLoop> loop_;
  std::shared_ptr<ClientCore> pools_[3];
};

// --- initiations (caller thread) ---

template <class Signature, class Handler>
Waiter<Signature> make_waiter(Handler& handler, const std::shared_ptr<Transfer>& t) {
  // (The loop's executor value: a reader on another loop may wait after the transfer's loop has gone.)
  auto ex = asio::get_associated_executor(handler, t->core->loop().executor());
  Waiter<Signature> w(asio::any_completion_handler<Signature>(std::move(handler)), asio::any_io_executor(ex));
  // The erased handler forwards the caller's cancellation slot through a slot of its own (it takes
  // the caller's slot over), so the cancellation handler is installed on that one.
  auto slot = asio::get_associated_cancellation_slot(w.handler());
  if (slot.is_connected()) {
    std::weak_ptr<Transfer> weak = t;
    slot.assign([weak, core = t->core](asio::cancellation_type type) {
      if ((type & asio::cancellation_type::terminal) == asio::cancellation_type::none) return;
      core->post([weak] {
        if (auto tr = weak.lock()) tr->core->abandon(tr, true);
      });
    });
  }
  return w;
}

}  // namespace detail

// --- public API ---

HttpClient::HttpClient(ClientSettings settings)
    : settings_(std::make_shared<const ClientSettings>(std::move(settings))),
      core_(settings_->shared_pool ? nullptr : detail::ClientCore::create(settings_->max_idle_connections)) {}

const ClientSettings& HttpClient::settings() const { return *settings_; }

std::shared_ptr<detail::Transfer> HttpClient::new_transfer(HttpRequest& request,
                                                            const asio::any_io_executor& caller) const {
  // The request's address rules are settled here, once, while the caller waits (the shared pool is
  // chosen by them).
  if (!request.address_policy) {
    request.address_policy =
        settings_->address_rules ? settings_->address_rules(request.url) : AddressPolicy::checked(false);
  }
  if (core_) return std::make_shared<detail::Transfer>(core_, settings_);
  if (auto* loop = detail::LoopPools::of_caller(caller)) {
    return std::make_shared<detail::Transfer>(loop->pool(*request.address_policy), settings_);
  }
  return std::make_shared<detail::Transfer>(detail::ClientCore::shared(*request.address_policy), settings_);
}

asio::awaitable<corvanti::Result<HttpResponse, TransportError>> HttpClient::send(HttpRequest request) const {
  // The executor and the initiation are named locals: g++ 12 destroys some temporaries of a co_await
  // expression twice.
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  auto t = new_transfer(request, caller);
  auto initiation = [t = std::move(t)](auto handler, HttpRequest req) {
    auto waiter = detail::make_waiter<detail::HeadSignature>(handler, t);
    t->core->run([t, waiter = std::move(waiter), req = std::move(req)]() mutable {
      t->head_waiter = std::move(waiter);
      t->core->start(t, std::move(req));
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), detail::HeadSignature>(
      std::move(initiation), asio::use_awaitable, std::move(request));
}

asio::awaitable<corvanti::Result<WholeReply, TransportError>> HttpClient::send_whole(HttpRequest request,
                                                                                    std::size_t limit) const {
  // The waiting caller owns the transfer, as an HttpResponse does: when it goes away before the reply
  // is whole (its event loop destroyed with it waiting), the transfer is stopped and its connection
  // closed, instead of running on to the end of a body nobody takes.
  struct Owner {
    std::shared_ptr<detail::Transfer> t;
    ~Owner() {
      if (t) t->core->post([t = std::move(t)] { t->core->abandon(t, false); });
    }
  };
  const asio::any_io_executor caller = co_await asio::this_coro::executor;
  Owner owner{new_transfer(request, caller)};
  auto initiation = [t = owner.t, limit](auto handler, HttpRequest req) {
    auto waiter = detail::make_waiter<detail::WholeSignature>(handler, t);
    t->core->run([t, limit, waiter = std::move(waiter), req = std::move(req)]() mutable {
      t->whole_waiter = std::move(waiter);
      t->whole = true;
      t->whole_limit = limit;
      t->core->start(t, std::move(req));
    });
  };
  auto reply = co_await asio::async_initiate<decltype(asio::use_awaitable), detail::WholeSignature>(
      std::move(initiation), asio::use_awaitable, std::move(request));
  owner.t.reset();  // over: the transfer has ended, or was abandoned when it went over the limit
  co_return reply;
}

HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    abandon();
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    ready_ = std::move(other.ready_);
    other.ready_.reset();
  }
  return *this;
}

HttpResponse::~HttpResponse() { abandon(); }

void HttpResponse::abandon() {
  ready_.reset();
  if (!transfer_) return;
  // The transfer is released on its pool's loop, where its curl handle lives.
  auto& core = *transfer_->core;
  core.post([t = std::move(transfer_)] { t->core->abandon(t, false); });
  transfer_.reset();
}

asio::awaitable<corvanti::Result<std::optional<std::string>, TransportError>> HttpResponse::next_piece() {
  return next_body_part(false);
}

asio::awaitable<corvanti::Result<std::optional<std::string>, TransportError>> HttpResponse::next_data() {
  return next_body_part(true);
}

namespace detail {

// Waits on the engine thread for the next part of the body: a piece, all that has arrived
// (`take_all`), or with `whole_limit` the whole rest of the body.
asio::awaitable<PieceResult> wait_for_body(std::shared_ptr<Transfer> transfer, bool take_all,
                                           std::optional<std::size_t> whole_limit) {
  auto initiation = [t = std::move(transfer), take_all, whole_limit](auto handler) {
    auto waiter = make_waiter<PieceSignature>(handler, t);
    auto& core = *t->core;
    core.run([t, take_all, whole_limit, waiter = std::move(waiter)]() mutable {
      if (t->piece_waiter) {
        TransportError e;
        e.during_body = true;
        e.text = "error reading response body: the body is already being read";
        waiter.complete(boost::system::error_code(), PieceResult(corvanti::err(std::move(e))));
        return;
      }
      t->piece_waiter = std::move(waiter);
      t->take_all = take_all;
      if (whole_limit) {
        t->whole = true;
        t->whole_limit = *whole_limit;
      }
      t->deliver();
      t->core->resume(t);
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), PieceSignature>(std::move(initiation),
                                                                                        asio::use_awaitable);
}

}  // namespace detail

asio::awaitable<corvanti::Result<std::optional<std::string>, TransportError>> HttpResponse::next_body_part(
    bool take_all) {
  if (!transfer_) co_return std::optional<std::string>{};
  if (ready_) {
    if (ready_->empty()) co_return std::optional<std::string>{};
    std::string piece = std::move(ready_->front());
    ready_->pop_front();
    if (take_all) {
      for (const auto& p : *ready_) piece += p;
      ready_->clear();
    }
    co_return std::optional<std::string>(std::move(piece));
  }
  co_return co_await detail::wait_for_body(transfer_, take_all, std::nullopt);
}

asio::awaitable<corvanti::Result<std::string, TransportError>> HttpResponse::read_all(std::size_t limit) {
  if (!transfer_) co_return std::string();
  if (ready_) {
    std::size_t size = 0;
    for (const auto& p : *ready_) size += p.size();
    if (size > limit) {
      abandon();
      TransportError e;
      e.kind = TransportError::Kind::TooLarge;
      e.during_body = true;
      e.text = "error reading response body: the body is longer than " + std::to_string(limit) + " bytes";
      co_return corvanti::err(std::move(e));
    }
    std::string body;
    body.reserve(size);
    for (const auto& p : *ready_) body += p;
    ready_->clear();
    co_return body;
  }
  // One hand-over between the threads for the whole body, however many pieces curl delivers.
  auto body = co_await detail::wait_for_body(transfer_, true, limit);
  if (!body) {
    if (body.error().kind == TransportError::Kind::TooLarge) abandon();
    co_return corvanti::err(std::move(body).error());
  }
  co_return std::move(*body).value_or(std::string());
}

void run_engine_calls_on(asio::io_context& io) { asio::use_service<detail::LoopPools>(io); }

std::size_t open_engine_sockets() { return detail::g_open_sockets.load(); }

}  // namespace ollama::client
