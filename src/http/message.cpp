#include "http/message.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace http {

bool is_visible_ascii(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u <= 0x7E);
  });
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return text::iequals_ascii(f.first, name); });
}

std::optional<std::string_view> Headers::first(std::string_view name) const {
  for (const auto& f : fields_) {
    if (text::iequals_ascii(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::optional<std::string_view> Headers::first_visible(std::string_view name) const {
  auto v = first(name);
  if (!v || !is_visible_ascii(*v)) return std::nullopt;
  return v;
}

asio::awaitable<corvanti::Result<std::string, BodyError>> Request::read_body() {
  if (!body) co_return std::string();
  auto source = std::move(body);
  co_return co_await source->read_all(body_limit);
}

Response Response::with_body(unsigned status, std::string content_type, std::string body) {
  Response r(status);
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace http
