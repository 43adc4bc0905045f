// Request bodies: the content types accepted and the rejection table (status and text of every
// refusal of a body that does not decode).

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "http/json_body.hpp"
#include "support/wire_cases.hpp"
#include "wire_types/workspaces.hpp"

namespace {

using namespace wire_test;

// ---- request bodies: the rejection table -------------------------------------------------------------

class FakeBody : public http::BodySource {
 public:
  // A FakeBody holds either a body, which read_all returns, or an error, which read_all returns in
  // its place.
  explicit FakeBody(std::string body) : body_(std::move(body)) {}
  FakeBody(http::BodyError::Kind kind, std::string text) : error_(http::BodyError{kind, std::move(text)}) {}
  // A stored error always wins. Otherwise a body longer than limit gives TooLarge with the text
  // that follows "Failed to buffer the request body: " in the rejection table. A body of exactly
  // limit bytes passes, because the test is strictly greater.
  boost::asio::awaitable<corvanti::Result<std::string, http::BodyError>> read_all(std::size_t limit) override {
    if (error_) co_return corvanti::err(*error_);
    if (body_.size() > limit) {
      http::BodyError e{http::BodyError::Kind::TooLarge, "length limit exceeded"};
      co_return corvanti::err(std::move(e));
    }
    co_return body_;
  }

 private:
  std::string body_;
  std::optional<http::BodyError> error_;
};

// Spawns decode_body on a private io_context and runs it. io.run() returns only when the coroutine
// has finished, so out holds its result by then.
template <class T>
corvanti::Result<T, http::Rejection> run_decode(http::Request& req) {
  boost::asio::io_context io;
  std::optional<corvanti::Result<T, http::Rejection>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await http::decode_body<T>(req)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Passing nullopt as content_type leaves the header out entirely, which is the missing-header case
// in ContentTypes.
http::Request json_request(std::string body, std::optional<std::string> content_type = "application/json") {
  http::Request req;
  req.method = "POST";
  if (content_type) req.headers.add("Content-Type", *content_type);
  req.body = std::make_shared<FakeBody>(std::move(body));
  return req;
}

TEST(WireBody, ContentTypes) {
  struct CtCase {
    std::optional<std::string> content_type;
    bool accepted;
  };
  // Type and subtype compare without regard to case, and a +json suffix is accepted only as the
  // last part. A trailing ';' is allowed, but a space before ';' or a parameter without '=' is
  // refused. Every refusal gives the same 415 text.
  std::vector<CtCase> cases = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"application/vnd.api+json", true},
      {"APPLICATION/VND.API+JSON; x=y", true},
      {"application/json;", true},
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/vnd.a+b+json", true},
      {"application/xml+json+xml", false},
      {"application", false},
      {"application/json ; charset=utf-8", false},
      {"application/json; charset", false},
      {"application/j\xC3\xA9son", false},
      {"/json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("<none>"));
    // Every case sends the same decodable body, so only the content type decides the outcome.
    auto req = json_request(R"({"roots":[]})", c.content_type);
    auto r = run_decode<wire_types::RegisterRequest>(req);
    if (c.accepted) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().status, 415u);
      EXPECT_EQ(r.error().text, "Expected request with `Content-Type: application/json`");
    }
  }
}

TEST(WireBody, RejectionTable) {
  struct BodyCase {
    std::shared_ptr<http::BodySource> body;
    unsigned status;
    std::string text;
  };
  // A status of 200 marks the one case expected to decode: text after the closing brace is
  // accepted and roots is read. The other cases are: one byte over kDefaultBodyLimit gives 413, a
  // transport error 400, empty input or a leading byte-order mark 400, a type mismatch 422, and a
  // cut-off body 400. Parse and type errors carry the field path and a line and column.
  std::vector<BodyCase> cases = {
      {std::make_shared<FakeBody>(R"({"roots":["a"]} garbage)"), 200, ""},
      {std::make_shared<FakeBody>(std::string(http::kDefaultBodyLimit + 1, ' ')), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {std::make_shared<FakeBody>(http::BodyError::Kind::Transport, "connection reset"), 400,
       "Failed to buffer the request body: connection reset"},
      {std::make_shared<FakeBody>(""), 400, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0"},
      {std::make_shared<FakeBody>("\xEF\xBB\xBF{}"), 400, "Failed to parse the request body as JSON: expected value at line 1 column 1"},
      {std::make_shared<FakeBody>(R"({"roots":[1]})"), 422,
       "Failed to deserialize the JSON body into the target type: roots[0]: invalid type: integer `1`, expected a string at line 1 column 11"},
      {std::make_shared<FakeBody>(R"({"roots":[)"), 400,
       "Failed to parse the request body as JSON: roots: EOF while parsing a list at line 1 column 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    http::Request req;
    // The header name is given in lower case here, unlike in json_request.
    req.headers.add("content-type", "application/json");
    req.body = c.body;
    auto r = run_decode<wire_types::RegisterRequest>(req);
    if (c.status == 200) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->roots, std::vector<std::string>{"a"});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().text, c.text);
    // The rejection turns into a plain-text reply whose status and body are the rejection's own
    // status and text.
    auto reply = r.error().into_response();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.first("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.body, c.text);
  }
}

}  // namespace
