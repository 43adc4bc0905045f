#pragma once
// Table-driven decoding checks shared by the JSON engine tests and the record tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "wire_types/json/record.hpp"

namespace wire_test {

struct Case {
  std::string body;
  std::string expected;  // "ok", or "<category>: <error text>"
};

inline const char* category_name(wire_types::Category c) {
  return c == wire_types::Category::Data ? "data" : c == wire_types::Category::Syntax ? "syntax" : "eof";
}

// "ok", or "<category>: " followed by the error's text; without the position when `with_position`
// is false (the position rules are checked once, with the engine).
template <class T>
std::string outcome(std::string_view body, bool with_position = true) {
  auto r = wire_types::decode_json<T>(body);
  if (r) return "ok";
  const auto& e = r.error();
  std::string text = std::string(category_name(e.category)) + ": ";
  if (with_position) return text + e.to_string();
  if (!e.path.only_unnamed()) text += e.path.to_string() + ": ";
  return text + e.message;
}

template <class T>
void check_table(const std::vector<Case>& cases, bool with_position = true) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(outcome<T>(c.body, with_position), c.expected);
  }
}

}  // namespace wire_test
