// Decoding a request body in place: decode_json_taking gives the value and the error of decode_json
// for every input, and a large text member of the decoded value keeps the body's own buffer instead of
// a copy (never a text inside a list, one with escapes, or one that is a small part of the body).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire_types/chat.hpp"
#include "wire_types/history.hpp"

namespace {

using wire_types::ChatRequest;
using wire_types::HistoryRequest;

const std::string kBig(200 * 1024, 'x');

template <class T>
std::string taking_outcome(const corvanti::Result<T, wire_types::DecodeError>& r) {
  if (!r) return "error " + r.error().to_string() + " (" + std::to_string(static_cast<int>(r.error().category)) + ")";
  return "ok " + wire_types::to_compact(*r).value();
}

// The same input through both decoders; whether the buffer of `text(decoded)` is the body's.
template <class T, class Text>
bool same_and_taken(const std::string& input, Text text) {
  const auto copied = wire_types::decode_json<T>(input);
  std::string body = input;
  const char* buffer = body.data();
  const auto taken = wire_types::decode_json_taking<T>(body);
  EXPECT_EQ(taking_outcome(taken), taking_outcome(copied)) << input.substr(0, 80);
  return taken.ok() && text(*taken) != nullptr && text(*taken)->data() == buffer;
}

const std::string* content_of(const HistoryRequest& r) { return &r.content; }

TEST(DecodeTaking, TheSameValuesAndErrorsAsACopy) {
  struct Case {
    std::string what, body;
    bool taken;
  } cases[] = {
      {"a large content", R"({"project":"/p","role":"user","content":")" + kBig + R"("})", true},
      {"blanks and unknown keys around it", " {\"x\": [1, {\"y\": \"z\"}], \"content\" : \"" + kBig + "\" , \"role\":\"user\",\"project\":\"/p\"} trailing",
       true},
      {"an escape in it", R"({"project":"/p","role":"user","content":")" + kBig + R"(\n\u00e9"})", false},
      {"an escape at its start", R"({"project":"/p","role":"user","content":"\t)" + kBig + R"("})", false},
      {"text that is not UTF-8", R"({"project":"/p","role":"user","content":")" + kBig + "\xff" + R"("})", false},
      {"a control character", R"({"project":"/p","role":"user","content":")" + kBig + "\x01" + R"("})", false},
      {"no closing quote", R"({"project":"/p","role":"user","content":")" + kBig, false},
      {"a later field of the wrong type", R"({"content":")" + kBig + R"(","project":"/p","role":5})", false},
      {"a later field missing", R"({"content":")" + kBig + R"(","project":"/p"})", false},
      {"the key twice", R"({"content":")" + kBig + R"(","project":"/p","role":"user","content":"y"})", false},
      {"a syntax error after it", R"({"content":")" + kBig + R"(","project":"/p","role":"user",})", false},
      {"a small part of the body", R"({"project":")" + kBig + kBig + R"(","role":"user","content":")" + kBig + R"("})", false},
      {"the large text is the project", R"({"project":")" + kBig + R"(","role":"user","content":"c"})", false},
      {"array form", R"(["/p","user",")" + kBig + R"(",null])", true},
      {"a small body", R"({"project":"/p","role":"user","content":"hi","conv_id":null})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_and_taken<HistoryRequest>(c.body, content_of), c.taken) << c.what;
  }
  // The optional conversation id, a member too, may take it.
  EXPECT_TRUE(same_and_taken<HistoryRequest>(R"({"project":"/p","role":"user","content":"c","conv_id":")" + kBig + R"("})",
                                             [](const HistoryRequest& r) { return r.conv_id ? &*r.conv_id : nullptr; }));
}

TEST(DecodeTaking, TextsInsideListsAreCopied) {
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":")" + kBig + R"("}]})";
  EXPECT_FALSE(same_and_taken<ChatRequest>(chat, [](const ChatRequest& r) { return &r.messages->front().content; }));
  const std::string images = R"({"model":"m","images":[")" + kBig + R"("]})";
  EXPECT_FALSE(same_and_taken<ChatRequest>(images, [](const ChatRequest& r) { return &r.images->front(); }));
  // A member beside them still takes it when it is the larger part of the body.
  const std::string prompt = R"({"model":"m","prompt":")" + kBig + kBig + R"(","images":[")" + kBig + R"("]})";
  EXPECT_TRUE(same_and_taken<ChatRequest>(prompt, [](const ChatRequest& r) { return r.prompt ? &*r.prompt : nullptr; }));
  // A value read into a list element is never moved later: every element keeps its text.
  auto list = wire_types::decode_json<ChatRequest>(chat);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->messages->front().content, kBig);
}

}  // namespace
