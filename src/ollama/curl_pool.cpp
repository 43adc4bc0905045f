#include "ollama/curl_pool.hpp"

#include <boost/asio/ip/address.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "ollama/curl_transfer.hpp"
#include "ollama/url.hpp"

namespace ollama::client::detail {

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

}  // namespace ollama::client::detail
