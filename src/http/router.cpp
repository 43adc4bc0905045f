#include "http/router.hpp"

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

}  // namespace http
