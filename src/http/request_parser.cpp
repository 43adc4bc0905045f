#include "http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace http::detail {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(std::size_t field_budget, Headers fields) : budget_(field_budget), headers_(std::move(fields)) {
  headers_.clear();
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(field_budget, UINT32_MAX)));
  // Body limits are applied by the reader of the body, which knows the route's limit.
  body_limit(boost::none);
}

std::size_t RequestParser::feed(std::string_view bytes, error_code& ec) {
  std::size_t n = 0;
  try {
    n = put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  } catch (const std::exception&) {
    // Nothing of the parser's own throws; our copies of the head might fail to allocate.
    ec = bhttp::error::header_limit;
    return bytes.size();
  }
  consumed_ += n;
  if (!head_done_ && is_header_done()) {
    head_done_ = true;
    // The header block counts with its exact size, request line and line ends included.
    used_ = std::max(used_, std::min(consumed_, budget_));
  }
  return n;
}

bool RequestParser::charge(std::size_t n, error_code& ec) {
  if (n > budget_ - used_) {
    used_ = budget_;
    ec = bhttp::error::header_limit;
    return false;
  }
  used_ += n;
  return true;
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                                    error_code& ec) {
  if (!charge(method.size() + target.size() + 12, ec)) return;
  method_.assign(method.data(), method.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, boost::beast::string_view, int, error_code& ec) {
  ec = bhttp::error::bad_version;  // never called for requests
}

void RequestParser::on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value, error_code& ec) {
  // At least the colon and the line end.
  if (!charge(name.size() + value.size() + 3, ec)) return;
  if (head_done_) return;  // a trailer field: counted, not kept
  if (headers_.empty()) headers_.reserve(Headers::kTypicalFields, Headers::kTypicalText);
  headers_.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
}

void RequestParser::on_header_impl(error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) {}

std::size_t RequestParser::take_body(boost::beast::string_view data, error_code& ec) {
  const std::size_t n = std::min(data.size(), body_room_);
  if (n > 0) {
    std::memcpy(body_data_, data.data(), n);
    body_data_ += n;
    body_room_ -= n;
  }
  if (n < data.size()) ec = bhttp::error::need_buffer;
  return n;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, error_code& ec) { return take_body(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t, boost::beast::string_view extensions, error_code& ec) {
  charge(extensions.size(), ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) {
  return take_body(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace http::detail
