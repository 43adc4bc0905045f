#include "ollama/http_client.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <string>
#include <utility>

#include "ollama/caller_handoff.hpp"
#include "ollama/curl_pool.hpp"
#include "ollama/curl_socket_watch.hpp"
#include "ollama/curl_transfer.hpp"
#include "ollama/loop_pools.hpp"

// The client's own side (HttpClient, HttpResponse: the initiations on the caller's thread) over its
// parts: engine_loop (the engine I/O thread and the loop each pool runs on), caller_handoff (the
// completions handed back to the callers' executors), curl_socket_watch (the watches of curl's
// descriptors), curl_pool (a connection pool: a curl multi handle on its loop), curl_transfer (one
// request on its pool) and loop_pools (the pools of the loops declared with run_engine_calls_on).

namespace ollama::client {

namespace detail {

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
