#pragma once
// A connection pool of the engine client (internal to http_client.cpp and its parts): one curl multi
// handle driven by the event loop it runs on, its sockets watched there and its timer kept there.

#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ollama/curl_socket_watch.hpp"
#include "ollama/engine_loop.hpp"
#include "ollama/http_client.hpp"

namespace ollama::client::detail {

class Transfer;

// The pool of a request's address rules among a set of shared pools: a connection is only reused by
// requests under the rules that checked (or trusted) the address it was opened to.
inline std::size_t rule_index(const AddressPolicy& policy) { return !policy.check ? 0 : policy.allow_private ? 1 : 2; }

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

}  // namespace ollama::client::detail
