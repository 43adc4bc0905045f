#pragma once
// Request decoding for route handlers, and JSON replies: the HTTP side of the JSON engine
// (wire_types/json), which itself knows nothing of requests and replies.
//
// Every route group registers its handlers in one style: a handler receives its decoded body (or
// query), and the request when it needs headers, and returns the reply. The body or query is decoded
// before the handler runs; a request that does not decode never reaches it.
//
//   asio::awaitable<http::Response> invalidate(http::Request& req, InvalidateRequest body);
//   asio::awaitable<http::Response> list(HistoryQuery query);
//   group.post("/workspaces/invalidate", http::with_json_body<InvalidateRequest>(invalidate));
//   group.get("/history", http::with_query<HistoryQuery>(list));
//
// Handlers that read the body themselves (a restore upload, say) decode it with decode_body:
//
//   auto body = co_await http::decode_body<RegisterRequest>(req);
//   if (!body) co_return body.error().into_response();
//   co_return http::json_reply(reply_record);
//
// A request that does not decode is answered with a plain-text Rejection, never with the JSON error
// shape: 415 (content type), 413 / 400 (body not buffered), 400 (syntax or end of input), 422 (data),
// 400 (query string).

#include <optional>
#include <type_traits>
#include <utility>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "http/message.hpp"
#include "wire_types/json/decode_error.hpp"
#include "wire_types/json/query.hpp"
#include "wire_types/json/record.hpp"

namespace http {

// A request refused before its handler runs: a status and one line of text.
struct Rejection {
  unsigned status = 400;
  std::string text;

  // The reply (content-type "text/plain; charset=utf-8"); also logs the TRACE event
  // "rejecting request" with the status and the text.
  Response into_response() const;
};

// True when the content-type header names JSON: application/json or application/<x>+json, any letter
// case, parameters allowed (application/json+xml is not JSON); the value must be visible ASCII and
// parse as a media type.
bool is_json_content_type(const Headers& headers);

// The rejection of a body that failed to decode: 400 for syntax and end-of-input errors, 422 for data
// errors, with the error's text.
Rejection body_rejection(const wire_types::DecodeError& error);

// Checks the content type, then buffers the body under the request's body limit.
boost::asio::awaitable<corvanti::Result<std::string, Rejection>> read_json_body(Request& req);

// Decodes a buffered body (only its first JSON value is read).
template <class T>
corvanti::Result<T, Rejection> decode_body_bytes(std::string_view bytes) {
  auto decoded = wire_types::decode_json<T>(bytes);
  if (!decoded) return corvanti::err(body_rejection(decoded.error()));
  return corvanti::Result<T, Rejection>(std::move(decoded).value());
}

// The body is decoded in place of a copy where it can be: a large text of the body's value may keep
// the body's own buffer.
template <class T>
boost::asio::awaitable<corvanti::Result<T, Rejection>> decode_body(Request& req) {
  auto body = co_await read_json_body(req);
  if (!body) co_return corvanti::err(std::move(body).error());
  auto decoded = wire_types::decode_json_taking<T>(body.value());
  if (!decoded) co_return corvanti::err(body_rejection(decoded.error()));
  co_return corvanti::Result<T, Rejection>(std::move(decoded).value());
}

// Decodes the query text of the request URL (none when the URL has no "?").
template <class T>
corvanti::Result<T, Rejection> decode_query(const std::optional<std::string>& query) {
  static_assert(wire_types::RecordOps<T>::query_syntax, "every field of a query record needs a query value syntax");
  T out{};
  std::string message;
  const std::string_view text = query ? std::string_view(*query) : std::string_view();
  if (!wire_types::read_query(wire_types::RecordOps<T>::info, text, &out, message)) {
    return corvanti::err(Rejection{400, "Failed to deserialize query string: " + message});
  }
  return corvanti::Result<T, Rejection>(std::move(out));
}

// A reply whose body is the compact JSON of `value` (content-type "application/json"); a writing
// failure answers 500 in plain text with the failure's message.
template <class T>
Response json_reply(const T& value, unsigned status = 200) {
  auto text = wire_types::to_compact(value);
  if (!text) return Response::text(500, std::move(text.error().message));
  return Response::json(status, std::move(text).value());
}

// The same, for a large value whose written size the caller can estimate (`reserve_bytes`).
template <class T>
Response json_reply_reserving(const T& value, std::size_t reserve_bytes, unsigned status = 200) {
  auto text = wire_types::to_compact(value, reserve_bytes);
  if (!text) return Response::text(500, std::move(text.error().message));
  return Response::json(status, std::move(text).value());
}

namespace detail {

// Calls `f` with the request and the decoded value, or with the value alone.
template <class T, class F>
boost::asio::awaitable<Response> call_decoded(F& f, Request& req, T value) {
  if constexpr (std::is_invocable_v<F&, Request&, T&&>) {
    co_return co_await f(req, std::move(value));
  } else {
    co_return co_await f(std::move(value));
  }
}

// Coroutines that take the handler by value, so that it lives in their frame.
template <class T, class F>
boost::asio::awaitable<Response> serve_json_body(F f, Request& req) {
  auto body = co_await decode_body<T>(req);
  if (!body) co_return body.error().into_response();
  co_return co_await call_decoded<T>(f, req, std::move(body).value());
}

template <class T, class F>
boost::asio::awaitable<Response> serve_query(F f, Request& req) {
  auto query = decode_query<T>(req.query);
  if (!query) co_return query.error().into_response();
  co_return co_await call_decoded<T>(f, req, std::move(query).value());
}

}  // namespace detail

// The route handler that decodes the JSON body as `T`, then runs `f(req, body)` or `f(body)`.
template <class T, class F>
Handler with_json_body(F f) {
  return [f = std::move(f)](Request& req) { return detail::serve_json_body<T>(f, req); };
}

// The route handler that decodes the query text as `T`, then runs `f(req, query)` or `f(query)`.
template <class T, class F>
Handler with_query(F f) {
  return [f = std::move(f)](Request& req) { return detail::serve_query<T>(f, req); };
}

}  // namespace http
