// The frame of the retrieval routes end to end: the fourteen paths with one method each, the retired
// upsert, the restore route's own body limit, and the query string's reader.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/backend.hpp"
#include "support/http_client.hpp"
#include "support/rejections.hpp"

namespace {

using test_support::HeaderList;
using test_support::Http1Connection;

// One route under test: the single method its path accepts, paired with the path the requests go
// to.
struct Path {
  const char* method;
  const char* path;
};

// Fourteen routes: ten POST and four GET. The first test walks all of them; the body-limit test
// keeps only the POST ones.
constexpr Path kPaths[] = {
    {"POST", "/rag/search"},  {"POST", "/rag/upsert"},       {"POST", "/rag/delete"},       {"POST", "/rag/rename"},
    {"POST", "/rag/chunks"},  {"POST", "/rag/index/start"},  {"GET", "/rag/index/status"},  {"GET", "/rag/index/events"},
    {"GET", "/rag/mtimes"},   {"GET", "/rag/mtime"},         {"POST", "/rag/index/cancel"}, {"POST", "/rag/reset"},
    {"POST", "/rag/backup"},  {"POST", "/rag/restore"},
};

class RagFrame : public ::testing::Test {
 protected:
  // Every request carries the token and a JSON content type, so POST bodies of "{}" get past the
  // content-type check and only the method or the body decides the answer.
  HeaderList json_headers() const { return {backend_.token_header(), {"content-type", "application/json"}}; }

  // The tests send dozens of requests in loops; with rate limiting they could be refused with a
  // status the assertions do not expect.
  test_support::TestBackend backend_{test_support::never_rate_limited()};
};

TEST_F(RagFrame, EveryPathHasOneMethodAndAnswersNoOther) {
  for (const Path& p : kPaths) {
    for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
      // Of the four methods tried, the route's own is skipped, so each path gets three requests
      // that must each answer 405 with an empty body.
      if (std::string_view(method) == p.method) continue;
      Http1Connection c(backend_.port());
      auto r = c.request(method, p.path, json_headers(), "{}");
      ASSERT_TRUE(r) << method << " " << p.path;
      EXPECT_EQ(r->status, 405) << method << " " << p.path;
      EXPECT_EQ(r->body, "") << method << " " << p.path;
    }
    // The route itself is there: its decoding (or handler) answers, never the router's 404 or 405.
    Http1Connection c(backend_.port());
    // POST routes get "{}" and GET routes an empty body, so the reply comes from the route's own
    // decoding or handler.
    auto r = c.request(p.method, p.path, json_headers(), std::string_view(p.method) == "POST" ? "{}" : "");
    ASSERT_TRUE(r) << p.path;
    EXPECT_NE(r->status, 404) << p.path;
    EXPECT_NE(r->status, 405) << p.path;
    // HEAD is answered by the GET routes, with the head of the GET reply and no body.
    const bool get = std::string_view(p.method) == "GET";
    // workspace_id=unknown gives the GET routes a query they can decode, so GET and HEAD reach the
    // same handler.
    const std::string target = std::string(p.path) + "?workspace_id=unknown";
    // The full GET reply is fetched only for GET routes, on the same connection the HEAD then
    // uses.
    auto full = get ? c.request("GET", target, json_headers()) : std::nullopt;
    // Only the head is read back, because a HEAD reply carries no body. The POST routes answer
    // HEAD with 405.
    ASSERT_TRUE(c.send_request("HEAD", target, json_headers())) << p.path;
    auto head = c.read_head();
    ASSERT_TRUE(head) << p.path;
    if (get) {
      ASSERT_TRUE(full) << p.path;
      EXPECT_EQ(head->status, full->status) << p.path;
      // HEAD must declare the GET body's length: a 37-byte GET body means a content-length of
      // "37".
      EXPECT_EQ(head->header("content-length"), std::optional<std::string>(std::to_string(full->body.size()))) << p.path;
    } else {
      EXPECT_EQ(head->status, 405) << p.path;
    }
    // No body followed the head: the connection serves the next request.
    auto next = c.request(p.method, p.path, json_headers(), get ? "" : "{}");
    ASSERT_TRUE(next) << p.path;
    EXPECT_EQ(next->status, r->status) << p.path;
  }
}

// "[]" and "null" are answered 410 too, so any well-formed JSON is enough. The content type and
// the JSON syntax are still checked first, giving 415 or 400 before the 410.
TEST_F(RagFrame, UpsertIsRetiredWhateverItIsSent) {
  const std::string retired =
      R"({"code":"rag_upsert_retired","error":"External /rag/upsert is retired. Indexing is backend-owned via POST /rag/index/start."})";
  for (const char* body : {"{}", "[]", "null", R"({"workspace_id":"w","chunks":[1,2,3]})"}) {
    Http1Connection c(backend_.port());
    auto r = c.request("POST", "/rag/upsert", json_headers(), body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 410) << body;
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r->body, retired) << body;
  }
  test_support::expect_rejections(
      backend_.port(), backend_.token_header(),
      {{"/rag/upsert", std::nullopt, "{}", 415, std::string(test_support::kExpectJson)},
       {"/rag/upsert", "text/plain", "{}", 415, std::string(test_support::kExpectJson)},
       {"/rag/upsert", "application/json", "{", 400,
        std::string(test_support::kJsonSyntax) + "EOF while parsing an object at line 1 column 1"},
       {"/rag/upsert", "application/json", "", 400,
        std::string(test_support::kJsonSyntax) + "EOF while parsing a value at line 1 column 0"}});
}

TEST_F(RagFrame, RestoreTakesBodiesUpTo64MiBWhereTheOtherRoutesStopAt16MiB) {
  // 20 MiB is 20,971,520 bytes: above the 16 MiB cap of the other routes and below restore's 64
  // MiB.
  const std::string twenty_mib(20u << 20, 'x');
  for (const Path& p : kPaths) {
    if (std::string_view(p.method) != "POST") continue;
    Http1Connection c(backend_.port());
    auto r = c.request("POST", p.path, json_headers(), twenty_mib, std::chrono::seconds(30));
    ASSERT_TRUE(r) << p.path;
    if (std::string_view(p.path) == "/rag/restore") {
      // 20 MiB of 'x' is not valid JSON, so restore rejects it in some other way. Only the 413 is
      // ruled out.
      EXPECT_NE(r->status, 413) << r->body;
    } else {
      EXPECT_EQ(r->status, 413) << p.path;
      EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded") << p.path;
    }
  }
  // One byte over 64 MiB, declared up front: refused before the body is read.
  Http1Connection c(backend_.port());
  HeaderList h = json_headers();
  // 64 MiB + 1 is 67,108,865. With expect: 100-continue no body is sent, so the 413 rests on the
  // declared length alone.
  h.emplace_back("content-length", std::to_string((64u << 20) + 1));
  h.emplace_back("expect", "100-continue");
  ASSERT_TRUE(c.send_request("POST", "/rag/restore", h));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

  // The same limit for a body sent in chunks, without a declared length: 20 MiB reach the handler
  // (no confirmation: 403), one byte over 64 MiB is refused while it is read.
  const std::string piece(1u << 20, 'x');
  for (const std::size_t size : {std::size_t{20u << 20}, std::size_t{(64u << 20) + 1}}) {
    Http1Connection chunked(backend_.port());
    HeaderList ch = json_headers();
    ch.emplace_back("transfer-encoding", "chunked");
    std::string body;
    // Chunks are at most 1 MiB, each behind its size in hex. 64 MiB + 1 becomes 64 chunks of
    // "100000" and a last one of "1".
    for (std::size_t sent = 0; sent < size;) {
      const std::size_t n = std::min(piece.size(), size - sent);
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      body.append(size_line).append(piece, 0, n).append("\r\n");
      sent += n;
    }
    // The zero-size chunk ends the body. Without it, the 20 MiB case would never reach the
    // handler.
    body += "0\r\n\r\n";
    ASSERT_TRUE(chunked.send_request("POST", "/rag/restore", ch));
    chunked.send(body);  // the server may stop reading once it has refused
    // Sending and reading up to 64 MiB can be slow, so the reply gets 60 s.
    auto answer = chunked.read_response(std::chrono::seconds(60));
    ASSERT_TRUE(answer) << size;
    if (size == (20u << 20)) {
      EXPECT_EQ(answer->status, 403) << answer->body;
    } else {
      EXPECT_EQ(answer->status, 413) << answer->body;
      EXPECT_EQ(answer->body, "Failed to buffer the request body: length limit exceeded");
    }
  }
}

TEST_F(RagFrame, TheQueryStringIsReadBeforeTheHandlerRuns) {
  const std::string prefix = "Failed to deserialize query string: ";
  // Giving the camelCase alias next to the snake_case field counts as a duplicate of the
  // snake_case field. A literal '+' reads as a space under form encoding, so "+5" fails while
  // "%2B5" decodes to "+5" and passes. 18446744073709551615 is the largest unsigned 64-bit value;
  // one more overflows.
  struct Case {
    std::string target;
    std::string text;  // empty: the query decodes (the handler answers)
  } cases[] = {
      {"/rag/mtimes?workspace_id=a&workspace_id=b", prefix + "duplicate field `workspace_id`"},
      {"/rag/mtimes?workspace_id=a&workspaceId=a", prefix + "duplicate field `workspace_id`"},
      {"/rag/mtime?path=a&path=b", prefix + "duplicate field `path`"},
      {"/rag/index/status?run_id=a&runId=b", prefix + "duplicate field `run_id`"},
      {"/rag/index/events?after_sequence=1&afterSequence=2", prefix + "duplicate field `after_sequence`"},
      {"/rag/index/events?after_sequence=+5", "bad"},
      {"/rag/index/events?after_sequence=-5", "bad"},
      {"/rag/index/events?after_sequence=", "bad"},
      {"/rag/index/events?after_sequence=1.5", "bad"},
      {"/rag/index/events?after_sequence=18446744073709551616", "bad"},
      {"/rag/index/events?after_sequence=%2B5", ""},
      {"/rag/index/events?after_sequence=18446744073709551615", ""},
      {"/rag/mtimes?workspaceId=a&other=1&x", ""},
  };
  for (const Case& k : cases) {
    Http1Connection c(backend_.port());
    // Only the token is sent: these GET requests carry no body, so no content type is needed.
    auto r = c.request("GET", k.target, {backend_.token_header()});
    ASSERT_TRUE(r) << k.target;
    if (k.text.empty()) {
      // A decoded query reaches the handler, which may answer with any status for these
      // workspaces. The only check is that the text/plain reply of the query reader is absent.
      EXPECT_NE(r->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8"))
          << k.target << ": " << r->body;
    } else {
      EXPECT_EQ(r->status, 400) << k.target;
      EXPECT_EQ(r->header("content-type"), std::optional<std::string>("text/plain; charset=utf-8")) << k.target;
      // For "bad" cases the serde-style detail text is not pinned, only the status, the content
      // type and the prefix.
      if (k.text != "bad") {
        EXPECT_EQ(r->body, k.text) << k.target;
      }
      EXPECT_TRUE(r->body.starts_with(prefix)) << k.target << ": " << r->body;
    }
  }
}

}  // namespace
