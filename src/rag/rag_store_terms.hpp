#pragma once
// The full-text side of the search: the terms of a query text and the FTS5 match expression built
// from them.
//
// A term is a run of term characters (Unicode Alphabetic, the number categories Nd, Nl and No, "_" and
// "-") of at least two UTF-8 bytes, quoted so that FTS5 reads it as a phrase. Since a quote is never a
// term character, a term cannot end its quotes early: the expression holds only quoted terms joined by
// " OR ", whatever the query text. No case folding, no de-duplication, no stop words.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rag_store {

// The most terms the search takes from a query text.
inline constexpr std::size_t kMaxFtsTerms = 12;

// True for a term character.
bool is_term_char(char32_t cp);

// The quoted terms of a text, one at a time and in text order. Bytes that are not valid UTF-8 separate
// terms. The text must outlive the object.
class FtsQueryTokens {
 public:
  explicit FtsQueryTokens(std::string_view text) : text_(text) {}
  // The next term in double quotes, or nothing at the end of the text.
  std::optional<std::string> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

inline FtsQueryTokens fts_query_tokens(std::string_view text) { return FtsQueryTokens(text); }

// The first 12 terms joined with " OR "; empty when the text holds no term.
std::string fts_match_expression(std::string_view query_text);

}  // namespace rag_store
