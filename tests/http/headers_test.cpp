// Header fields: lookups without regard to case, order, replacing and removing fields, and views taken
// from the fields themselves being added again while the fields' room grows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"

namespace {

using namespace std::string_literals;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Copies the fields out in stored order, with names in the case they were added with, for
// comparing whole lists.
Pairs pairs_of(const http::Headers& h) {
  Pairs out;
  for (const auto& [name, value] : h.fields()) out.emplace_back(name, value);
  return out;
}

// Built with add, so repeated names stay separate fields.
http::Headers headers_from(const Pairs& fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

TEST(Headers, LookupsIgnoreCaseAndFindTheFirstOfAName) {
  // Two fields share a name in different case; lookups must return the first one's value, "1".
  const http::Headers h = headers_from({{"Content-Type", "a"}, {"x-two", "1"}, {"X-Two", "2"}, {"empty", ""}});
  struct Case {
    std::string_view name;
    std::optional<std::string_view> first;
  };
  // A prefix, a longer name, an empty name and an absent name match nothing, while an empty value
  // is still found.
  const Case cases[] = {
      {"content-type", "a"}, {"CONTENT-TYPE", "a"}, {"x-two", "1"}, {"X-TWO", "1"}, {"empty", ""},
      {"content-typ", std::nullopt}, {"content-typee", std::nullopt}, {"", std::nullopt}, {"x-three", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.first(c.name), c.first) << c.name;
    EXPECT_EQ(h.contains(c.name), c.first.has_value()) << c.name;
  }
  EXPECT_EQ(h.size(), 4u);
  // Stored names keep the case they were added with, even when a lookup ignores it.
  EXPECT_EQ(h.fields()[2].name, "X-Two");
  EXPECT_EQ(h.fields()[2].value, "2");
}

TEST(Headers, FirstVisibleRefusesControlBytes) {
  // Accepted: printable ASCII, space, tab and the empty value; refused: NUL, other bytes below
  // 0x20, DEL and every byte from 0x80 up, UTF-8 included; one such byte at either end of a long
  // value is enough.
  const struct {
    std::string value;
    bool visible;
  } cases[] = {{"plain text", true}, {"tab\there", true}, {"", true}, {"nul\0x"s, false}, {"del\x7f", false},
               {"line\nbreak", false}, {"\xc3\xa9", false}, {" ~", true}, {"\x1f", false}, {"\x80", false},
               {"\xff", false}, {std::string(100, 'a') + "\x01", false}, {"\x01" + std::string(100, 'a'), false},
               {std::string(100, '~'), true}};
  for (const auto& c : cases) {
    http::Headers h;
    h.add("x-corvanti-client", c.value);
    EXPECT_EQ(h.first_visible("X-Corvanti-Client").has_value(), c.visible) << c.value;
    // first still returns the raw value, bytes and all; only first_visible filters it. The "s"
    // literal keeps the embedded NUL in the value.
    EXPECT_EQ(h.first("x-corvanti-client"), std::optional<std::string_view>(c.value));
  }
}

TEST(Headers, SetAndRemoveKeepTheOrderOfTheOthers) {
  // In the self-referencing cases the argument is a view into the very field set removes, with a
  // value long enough to live in heap storage, and the result must still carry that text.
  const struct {
    const char* what;
    Pairs before;
    void (*change)(http::Headers&);
    Pairs after;
  } cases[] = {
      {"set replaces every field of the name with one at the end",
       {{"a", "1"}, {"B", "2"}, {"A", "3"}, {"c", "4"}},
       [](http::Headers& h) { h.set("a", "9"); },
       {{"B", "2"}, {"c", "4"}, {"a", "9"}}},
      {"set of a new name adds it", {{"a", "1"}}, [](http::Headers& h) { h.set("b", "2"); }, {{"a", "1"}, {"b", "2"}}},
      {"remove drops every field of the name",
       {{"a", "1"}, {"b", "2"}, {"A", "3"}},
       [](http::Headers& h) { h.remove("A"); },
       {{"b", "2"}}},
      {"remove of a missing name changes nothing", {{"a", "1"}}, [](http::Headers& h) { h.remove("b"); }, {{"a", "1"}}},
      {"set with a value of a field it replaces",
       {{"x", "kept value, long enough to live outside any small-string buffer"}, {"y", "2"}},
       [](http::Headers& h) { h.set("x", *h.first("x")); },
       {{"y", "2"}, {"x", "kept value, long enough to live outside any small-string buffer"}}},
      {"set with a name taken from a field", {{"Name", "1"}}, [](http::Headers& h) { h.set(h.fields()[0].name, "2"); },
       {{"Name", "2"}}},
      {"clear, then fields again",
       {{"a", "1"}, {"b", "2"}},
       [](http::Headers& h) {
         // Headers stay usable after clear.
         h.clear();
         h.add("c", "3");
       },
       {{"c", "3"}}},
  };
  for (const auto& c : cases) {
    http::Headers h = headers_from(c.before);
    c.change(h);
    EXPECT_EQ(pairs_of(h), c.after) << c.what;
  }
}

TEST(Headers, AddingAFieldsOwnTextWhileTheRoomGrows) {
  // Each add copies the value of the first field; the room for the texts grows many times meanwhile, so
  // the value read must be the one from before the growth.
  http::Headers h;
  const std::string first(100, 'v');
  h.add("first", first);
  for (int i = 0; i < 64; ++i) {
    // Name and value are both views into the first field's own text.
    h.add(*h.first("first"), *h.first("first"));
    ASSERT_EQ(h.fields()[h.size() - 1].name, first) << i;
    ASSERT_EQ(h.fields()[h.size() - 1].value, first) << i;
  }
  EXPECT_EQ(h.size(), 65u);
  EXPECT_EQ(h.first("first"), std::optional<std::string_view>(first));
}

TEST(Headers, TextsHoldEveryAddedFieldUntilCleared) {
  http::Headers h = headers_from({{"a", "1"}, {"bb", "22"}});
  // texts holds each added name followed by its value, in the order added: "a"+"1"+"bb"+"22".
  EXPECT_EQ(h.texts(), "a1bb22");
  h.remove("a");
  EXPECT_EQ(h.texts(), "a1bb22");  // a removed field's text stays
  h.clear();
  // Only clear drops the texts.
  EXPECT_EQ(h.texts(), "");
  EXPECT_TRUE(h.empty());
}

TEST(Headers, CopiesAndMovesKeepTheirFields) {
  // The 300-character value is too long for a small-string buffer, so the copy and the move must
  // carry heap-held text.
  http::Headers h = headers_from({{"short", "s"}, {"long", std::string(300, 'l')}});
  const http::Headers copy = h;
  http::Headers moved = std::move(h);
  const http::Headers* both[] = {&copy, &moved};
  for (const http::Headers* each : both) {
    EXPECT_EQ(pairs_of(*each), (Pairs{{"short", "s"}, {"long", std::string(300, 'l')}}));
  }
  // Adding to the moved-into headers leaves the copy at two fields, so the two are independent.
  moved.add("more", "m");
  EXPECT_EQ(copy.size(), 2u);
  EXPECT_EQ(moved.size(), 3u);
}

}  // namespace
