#pragma once
// The server's bounds on what a connection may hold and for how long. The defaults are what the product
// runs with; tests shorten the times.

#include <chrono>
#include <cstddef>

namespace http {

inline constexpr std::size_t kHeaderLimit = 64 * 1024;

struct Limits {
  // A connection must send a whole request header block within this time of its first byte (or of
  // being accepted, when it sends nothing); an HTTP/2 header block must be complete this long after
  // it began. Otherwise the connection is closed.
  std::chrono::milliseconds header{std::chrono::seconds(10)};
  // An HTTP/1.1 connection idle this long between requests is closed; an HTTP/2 connection without a
  // request in progress this long gets GOAWAY.
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
  // A request body that makes no progress for this long ends as a cut body.
  std::chrono::milliseconds body{std::chrono::seconds(30)};
  // A reply (an event stream included) whose bytes the client has not taken for this long counts as
  // a client gone: its handler is cancelled and what it holds is released.
  std::chrono::milliseconds reply{std::chrono::seconds(60)};
  // When fewer descriptors than this are left, a new connection is closed as soon as it is accepted,
  // so that the engine client and the databases always find descriptors.
  std::size_t descriptor_reserve = 128;
};

}  // namespace http
