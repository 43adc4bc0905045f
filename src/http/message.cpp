#include "http/message.hpp"

namespace http {

asio::awaitable<corvanti::Result<std::string, BodyError>> Request::read_body() {
  if (!body) co_return std::string();
  auto source = std::move(body);
  co_return co_await source->read_all(body_limit);
}

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
  Response r(status);
  r.headers.add("content-type", std::move(content_type));  // a new reply has no fields yet
  r.body = std::move(body);
  return r;
}

}  // namespace http
