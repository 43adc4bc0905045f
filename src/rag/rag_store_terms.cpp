/*
 * Splits a query text into quoted terms for the full-text match. fts_match_expression pulls terms
 * one at a time from an FtsQueryTokens, which decodes UTF-8 from its saved position and asks
 * is_term_char of each code point, so a term is found only when it is asked for.
 */
#include "rag/rag_store_terms.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace rag_store {

bool is_term_char(char32_t cp) {
  // ASCII is decided without ICU; spaces and all other ASCII punctuation separate terms.
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '_' ||
           cp == '-';
  }
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<std::string> FtsQueryTokens::next() {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text_.data());
  const auto length = static_cast<std::int32_t>(text_.size());
  auto i = static_cast<std::int32_t>(pos_);
  while (i < length) {
    // Skip separators, then take one run of term characters.
    std::int32_t start = -1;
    std::int32_t end = i;
    while (i < length) {
      const std::int32_t at = i;
      UChar32 c = 0;
      U8_NEXT(bytes, i, length, c);
      const bool term = c >= 0 && is_term_char(static_cast<char32_t>(c));
      if (term) {
        if (start < 0) start = at;
        end = i;
      } else if (start >= 0) {
        break;  // the separator after the run; nothing of it belongs to the next run
      }
    }
    // The length is in bytes, so a lone "é" (two bytes) is a term while a lone "a" is dropped and
    // the scan goes on.
    if (start >= 0 && end - start >= 2) {
      pos_ = static_cast<std::size_t>(i);
      std::string term;
      term.reserve(static_cast<std::size_t>(end - start) + 2);
      term.push_back('"');
      term.append(text_.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
      term.push_back('"');
      return term;
    }
  }
  // Later calls start at the end and return nothing at once.
  pos_ = text_.size();
  return std::nullopt;
}

std::string fts_match_expression(std::string_view query_text) {
  std::string expression;
  FtsQueryTokens tokens(query_text);
  // Stops at kMaxFtsTerms even when more remain; "ab, cd" gives "\"ab\" OR \"cd\"".
  for (std::size_t n = 0; n < kMaxFtsTerms; ++n) {
    auto term = tokens.next();
    if (!term) break;
    if (n > 0) expression.append(" OR ");
    expression.append(*term);
  }
  return expression;
}

}  // namespace rag_store
