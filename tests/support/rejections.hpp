#pragma once
// Checks of the plain-text refusals that a route's body decoding answers before its handler runs.
//
//   test_support::expect_rejections(backend.port(), backend.token_header(), {
//       {"/chat", "text/plain", "{}", 415, std::string(test_support::kExpectJson)}, ...});
//   test_support::expect_oversized_body_refused(backend.port(), backend.token_header(), "/chat");

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

inline constexpr std::string_view kExpectJson = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kJsonSyntax = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonData = "Failed to deserialize the JSON body into the target type: ";

struct RejectionCase {
  std::string path;
  std::optional<std::string> content_type;  // none: no content-type header
  std::string body;
  int status;
  std::string text;
};

// POSTs each body (with the token header and the content type) on a fresh HTTP/1.1 connection and
// expects the status, "text/plain; charset=utf-8" and the text.
void expect_rejections(std::uint16_t port, const std::pair<std::string, std::string>& token_header,
                       const std::vector<RejectionCase>& cases);

// A POST that declares one byte more than the 16 MiB body limit (and waits for 100 Continue) is
// answered 413 "Failed to buffer the request body: length limit exceeded" before the body is sent.
void expect_oversized_body_refused(std::uint16_t port, const std::pair<std::string, std::string>& token_header,
                                   std::string_view path);

}  // namespace test_support
