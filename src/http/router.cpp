#include "http/router.hpp"

#include <memory>

namespace http {

Router& Router::route(std::string method, std::string path, Handler handler,
                      std::optional<std::size_t> body_limit) {
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler), body_limit});
  return *this;
}

Router& Router::merge(Router other) {
  for (auto& r : other.routes_) routes_.push_back(std::move(r));
  return *this;
}

Router::Lookup Router::find(std::string_view method, std::string_view path) const {
  Lookup result;
  for (const auto& r : routes_) {
    if (r.path != path) continue;
    if (r.method == method) return Lookup{Match::Found, &r};
    result.match = Match::MethodNotAllowed;
  }
  return result;
}

Handler route_handler(Router router) {
  auto table = std::make_shared<const Router>(std::move(router));
  return [table](Request& req) -> asio::awaitable<Response> {
    const Router::Lookup found = table->find(req.method, req.path);
    switch (found.match) {
      case Router::Match::Found:
        if (found.route->body_limit) req.body_limit = *found.route->body_limit;
        co_return co_await found.route->handler(req);
      case Router::Match::MethodNotAllowed:
        co_return Response::empty(405);
      case Router::Match::NotFound:
        break;
    }
    co_return Response::empty(404);
  };
}

Middleware body_limit_layer(std::size_t limit) {
  return [limit](Request& req, const Handler& next) {
    req.body_limit = limit;
    return next(req);
  };
}

Handler wrap(Handler inner, Middleware layer) {
  return [inner = std::move(inner), layer = std::move(layer)](Request& req) { return layer(req, inner); };
}

}  // namespace http
