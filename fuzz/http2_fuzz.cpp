// Fuzz target for the HTTP/2 frame path: the bytes after the connection preface go to the server's
// HTTP/2 connection (nghttp2 and our callbacks, streams, bodies, trailers, resets, GOAWAY). No input may
// end the process, hang the connection or leak.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_http::run_connection(fuzz_http::Protocol::Http2,
                            std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
