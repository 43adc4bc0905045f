/*
 * Checks over real HTTP/1.1 connections that the backend refuses bad POST bodies with plain-text
 * replies before any handler runs. expect_rejections sends each case on a connection of its own.
 * expect_oversized_body_refused writes the request head by hand and reads the 413 without sending
 * any body.
 */
#include "support/rejections.hpp"

#include <gtest/gtest.h>

#include "http/message.hpp"
#include "support/http_client.hpp"

namespace test_support {

void expect_rejections(std::uint16_t port, const std::pair<std::string, std::string>& token_header,
                       const std::vector<RejectionCase>& cases) {
  for (const auto& k : cases) {
    HeaderList h{token_header};
    if (k.content_type) h.emplace_back("content-type", *k.content_type);
    Http1Connection c(port);
    auto r = c.request("POST", k.path, h, k.body);
    // ASSERT_TRUE returns from the whole function, so a case with no reply also skips every case
    // after it.
    ASSERT_TRUE(r) << k.path << " " << k.body;
    EXPECT_EQ(r->status, k.status) << k.path << " " << k.body;
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8")) << k.body;
    EXPECT_EQ(r->body, k.text) << k.path << " " << k.body;
  }
}

void expect_oversized_body_refused(std::uint16_t port, const std::pair<std::string, std::string>& token_header,
                                   std::string_view path) {
  Http1Connection c(port);
  // Only this head is sent, with expect: 100-continue and a content-length of kDefaultBodyLimit +
  // 1. The refusal can therefore rest on the declared length alone, since no body byte ever
  // follows.
  const std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nhost: 127.0.0.1\r\n" + token_header.first + ": " +
                           token_header.second + "\r\ncontent-type: application/json\r\nexpect: 100-continue\r\n" +
                           "content-length: " + std::to_string(http::kDefaultBodyLimit + 1) + "\r\n\r\n";
  ASSERT_TRUE(c.send(head));
  auto r = c.read_response();
  ASSERT_TRUE(r) << path;
  EXPECT_EQ(r->status, 413) << path;
  EXPECT_EQ(r->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8")) << path;
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded") << path;
}

}  // namespace test_support
