#pragma once
// Route groups and the route table: exact (method, path) pairs, no parameters or wildcards.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

struct Route {
  std::string method;
  std::string path;
  Handler handler;
  std::optional<std::size_t> body_limit;  // replaces the application-wide limit for this route
};

// A set of routes. Each route module exports one function that returns its group; the application
// merges the groups into one table.
class Router {
 public:
  Router& route(std::string method, std::string path, Handler handler,
                std::optional<std::size_t> body_limit = std::nullopt);
  Router& get(std::string path, Handler handler) { return route("GET", std::move(path), std::move(handler)); }
  Router& post(std::string path, Handler handler, std::optional<std::size_t> body_limit = std::nullopt) {
    return route("POST", std::move(path), std::move(handler), body_limit);
  }
  Router& del(std::string path, Handler handler) { return route("DELETE", std::move(path), std::move(handler)); }

  Router& merge(Router other);

  const std::vector<Route>& routes() const { return routes_; }

  enum class Match { Found, NotFound, MethodNotAllowed };
  struct Lookup {
    Match match = Match::NotFound;
    const Route* route = nullptr;
  };
  Lookup find(std::string_view method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// The handler that serves a route table: the exact (method, path) selects the route, whose own body
// limit (if any) replaces the request's; a path that no route carries is answered 404, a known path
// with another method 405, both with an empty body and no content type.
Handler route_handler(Router router);

// A layer around a handler: gets the request and the rest of the chain, and either passes the request
// on (`co_return co_await next(req)`) or answers it itself.
using Middleware = std::function<asio::awaitable<Response>(Request&, const Handler& next)>;

// Wraps `inner` in `layer`; the result is the new outermost handler.
Handler wrap(Handler inner, Middleware layer);

// The request body limit layer: gives every request `limit` as its body limit (a route's own limit,
// applied by route_handler, replaces it).
Middleware body_limit_layer(std::size_t limit);

}  // namespace http
