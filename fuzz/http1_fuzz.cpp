// Fuzz target for the HTTP/1.1 request path: the request parser (heads, bodies by length and chunked,
// chunk extensions, trailers, the shared header budget, pipelining, upgrades) as the server's connection
// code drives it. No input may end the process, hang the connection or leak.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_http::run_connection(fuzz_http::Protocol::Http1,
                            std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
