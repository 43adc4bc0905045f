#pragma once
// Runs the server's code for one connection on bytes from a fuzzer: the bytes are what a client sends
// (after which it closes its side), whatever the server answers is read and dropped. The application
// reads bodies, streams replies and answers whole ones, so every path of the connection code is met.
// A connection that is not over within a few seconds of the client's end of input is a hang: abort.

#include <string_view>

namespace fuzz_http {

enum class Protocol { Http1, Http2 };

void run_connection(Protocol protocol, std::string_view input);

}  // namespace fuzz_http
