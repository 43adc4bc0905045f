/*
 * Builds route tables from exact (method, path) pairs and turns a table into a single handler.
 * Router keeps its routes in the order they were added, and its find scans them all. route_handler
 * moves the table into a RouteIndex, which groups route pointers by path, so a request looks up
 * its path once and then checks only that path's methods. wrap and body_limit_layer put middleware
 * around a handler, and the layer wrapped last runs first.
 */
#include "http/router.hpp"

#include <memory>
#include <unordered_map>
#include <vector>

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
    // The first route matching both method and path wins, so a duplicate pair added later is never
    // reached. Once a path has matched, the result stays MethodNotAllowed unless a later route
    // matches both.
    if (r.method == method) return Lookup{Match::Found, &r};
    result.match = Match::MethodNotAllowed;
  }
  return result;
}

namespace {

// A route table with its routes indexed by path; finds what Router::find finds.
class RouteIndex {
 public:
  explicit RouteIndex(Router router) : router_(std::move(router)) {
    // The map's string_view keys and the Route pointers point into router_'s vector. That is why
    // router_ is const and copying is deleted: the index would otherwise dangle.
    for (const Route& r : router_.routes()) by_path_[r.path].push_back(&r);
  }
  RouteIndex(const RouteIndex&) = delete;  // the index points into its own table
  RouteIndex& operator=(const RouteIndex&) = delete;
  Router::Lookup find(std::string_view method, std::string_view path) const {
    const auto it = by_path_.find(path);
    if (it == by_path_.end()) return {};
    for (const Route* r : it->second) {
      if (r->method == method) return Router::Lookup{Router::Match::Found, r};
    }
    return Router::Lookup{Router::Match::MethodNotAllowed, nullptr};
  }

 private:
  const Router router_;
  std::unordered_map<std::string_view, std::vector<const Route*>> by_path_;  // in table order
};

asio::awaitable<Response> empty_reply(unsigned status) { co_return Response::empty(status); }

}  // namespace

Handler route_handler(Router router) {
  auto table = std::make_shared<const RouteIndex>(std::move(router));
  // Not a coroutine itself: a request for a route goes straight to the route's handler.
  return [table](Request& req) -> asio::awaitable<Response> {
    const Router::Lookup found = table->find(req.method, req.path);
    switch (found.match) {
      case Router::Match::Found:
        // A route without its own limit leaves the request's current limit as it is, for example
        // one set by body_limit_layer.
        if (found.route->body_limit) req.body_limit = *found.route->body_limit;
        return found.route->handler(req);
      case Router::Match::MethodNotAllowed:
        return empty_reply(405);
      case Router::Match::NotFound:
        break;
    }
    return empty_reply(404);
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
