#pragma once
// The HTTP/1.1 request parser: Beast's parser for the syntax, with the request head going straight into
// our own Request fields and the body into a buffer that the caller gives.
//
// One budget of `field_budget` bytes covers the header block, every chunk extension and the trailer
// section of a request: past it, parsing fails with `header_limit`. Trailer fields are counted and
// dropped (nothing reads them). The parser never throws for any input: its callbacks only copy into
// storage of our own, and a failure to allocate ends the parse with an error.
//
// Feeding: `feed(bytes, ec)` returns how many bytes were consumed (drop them from the input even when
// `ec` is set). `need_more` asks for more input; `need_buffer` means the body buffer is full (give a new
// one with `body_buffer` and feed again). The head is parsed on its own: the first `feed` that returns
// without error has completed it (the body, if any, follows with `eager` feeding).

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.hpp"

namespace http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  using error_code = boost::beast::error_code;

  // `fields` lends its room (its fields are dropped) to the fields of the request.
  explicit RequestParser(std::size_t field_budget, Headers fields = {});

  std::size_t feed(std::string_view bytes, error_code& ec);

  // The request head, once is_header_done().
  std::string& method() { return method_; }
  std::string& target() { return target_; }
  unsigned version() const { return version_; }
  Headers& headers() { return headers_; }

  // Where the next body bytes go.
  void body_buffer(char* data, std::size_t size) {
    body_data_ = data;
    body_room_ = size;
  }
  // What is left of the body buffer.
  std::size_t body_room() const { return body_room_; }
  // What is left of the field budget.
  std::size_t budget_left() const { return budget_ - used_; }

 private:
  bool charge(std::size_t n, error_code& ec);
  std::size_t take_body(boost::beast::string_view data, error_code& ec);

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  const std::size_t budget_;
  std::size_t used_ = 0;
  std::size_t consumed_ = 0;  // bytes fed so far
  bool head_done_ = false;
  std::string method_;
  std::string target_;
  unsigned version_ = 11;
  Headers headers_;
  char* body_data_ = nullptr;
  std::size_t body_room_ = 0;
};

}  // namespace http::detail
