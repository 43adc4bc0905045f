#include "http/message.hpp"

namespace http {

asio::awaitable<corvanti::Result<std::string, BodyError>> Request::read_body() {
  if (!body) co_return std::string();
  auto source = std::move(body);
  co_return co_await source->read_all(body_limit);
}

// Room for the fields and texts a reply with a body usually ends up with: its content type and what
// the CORS layer adds on the way out.
constexpr std::size_t kReplyFields = 6;
constexpr std::size_t kReplyText = 192;

Response Response::with_body(unsigned status, std::string_view content_type, std::string body) {
  Response r(status);
  r.headers.reserve(kReplyFields, kReplyText);
  r.headers.add("content-type", content_type);  // a new reply has no fields yet
  r.body = std::move(body);
  return r;
}

}  // namespace http
