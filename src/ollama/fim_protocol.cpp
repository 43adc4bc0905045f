#include "ollama/fim_protocol.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/text.hpp"

namespace ollama::fim_protocol {

namespace {

// ---------------------------------------------------------------------------------------------
// The prompt

// The special tokens of one family of code models: the three that frame the prompt, and the stop
// list (those three, then the family's padding, end-of-text and file separator tokens). An answer
// that carries one of them went past what the prompt asked for.
struct FimTokens {
  std::string_view prefix;
  std::string_view suffix;
  std::string_view middle;
  std::span<const std::string_view> stops;
};

// Qwen-2.5-Coder and CodeGemma read these, and every name without a family of its own gets them.
constexpr std::array<std::string_view, 8> kQwenStops = {"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>",
                                                        "<|fim_pad|>",    "<|endoftext|>",  "<|file_sep|>",
                                                        "<|repo_name|>",  "<|im_end|>"};
// StarCoder2 separates files with <file_sep> and names the repository with <repo_name>; StarCoder used
// <filename> and <reponame> for the same.
constexpr std::array<std::string_view, 9> kStarCoderStops = {
    "<fim_prefix>", "<fim_suffix>", "<fim_middle>", "<fim_pad>", "<|endoftext|>",
    "<file_sep>",   "<repo_name>",  "<filename>",   "<reponame>"};
// DeepSeek-Coder (and -V2): full-width bars and the lower one-eighth block as the word separator. The
// base models end with the end-of-sentence token, the instruct models with <|EOT|>.
constexpr std::array<std::string_view, 5> kDeepSeekStops = {
    "<｜fim▁begin｜>", "<｜fim▁hole｜>", "<｜fim▁end｜>",
    "<｜end▁of▁sentence｜>", "<|EOT|>"};
// CodeLlama: its prompt reads "<PRE> " prefix " <SUF>" suffix " <MID>" (as its tokenizer spells the
// tokens, with the blank); the infill ends with <EOT>.
constexpr std::array<std::string_view, 4> kCodeLlamaStops = {"<PRE>", "<SUF>", "<MID>", "<EOT>"};

constexpr FimTokens kQwenTokens = {"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>", kQwenStops};
constexpr FimTokens kStarCoderTokens = {"<fim_prefix>", "<fim_suffix>", "<fim_middle>", kStarCoderStops};
constexpr FimTokens kDeepSeekTokens = {kDeepSeekStops[0], kDeepSeekStops[1], kDeepSeekStops[2], kDeepSeekStops};
constexpr FimTokens kCodeLlamaTokens = {"<PRE> ", " <SUF>", " <MID>", kCodeLlamaStops};

constexpr std::array<std::string_view, 2> kPlainStops = {"\n\n\n", "\n\n"};

struct LanguageRow {
  std::string_view id;
  std::string_view header;
};

constexpr std::array<LanguageRow, 20> kLanguageHeaders = {{
    {"c", "// Language: C\n"},
    {"cs", "// Language: C#\n"},
    {"csharp", "// Language: C#\n"},
    {"cpp", "// Language: C++\n"},
    {"c++", "// Language: C++\n"},
    {"go", "// Language: Go\n"},
    {"java", "// Language: Java\n"},
    {"php", "// Language: PHP\n"},
    {"rs", "// Language: Rust\n"},
    {"rust", "// Language: Rust\n"},
    {"py", "# Language: Python\n"},
    {"python", "# Language: Python\n"},
    {"rb", "# Language: Ruby\n"},
    {"ruby", "# Language: Ruby\n"},
    {"sh", "# Language: Shell\n"},
    {"bash", "# Language: Shell\n"},
    {"shell", "# Language: Shell\n"},
    {"sql", "-- Language: SQL\n"},
    {"css", "/* Language: CSS */\n"},
    {"html", "<!-- Language: HTML -->\n"},
}};
static_assert(std::all_of(kLanguageHeaders.begin(), kLanguageHeaders.end(),
                          [](const LanguageRow& row) { return !row.id.empty() && row.header.ends_with('\n'); }));

// The tokens of the fill-in-the-middle template for a model, or none when it gets the plain template.
const FimTokens* fim_tokens(std::string_view model) {
  const std::string m = text::to_lower(model);
  if (text::contains_any(m, {"embed", "nomic"})) return nullptr;
  if (!text::contains_any(m, {"qwen", "coder", "deepseek-coder", "starcoder", "codeqwen", "codellama", "codegemma"})) {
    return nullptr;
  }
  if (m.find("deepseek") != std::string::npos) return &kDeepSeekTokens;
  if (m.find("starcoder") != std::string::npos) return &kStarCoderTokens;
  if (m.find("codellama") != std::string::npos) return &kCodeLlamaTokens;
  return &kQwenTokens;
}

// ---------------------------------------------------------------------------------------------
// Characters (UTF-8; a byte that does not start a valid character counts as one character of its own
// that is not white space)

constexpr std::string_view kFence = "```";
constexpr std::size_t kAnchorChars = 80;
constexpr std::size_t kMinAnchorBytes = 4;  // shorter anchors are not searched
constexpr std::size_t kMinOverlap = 8;
constexpr std::size_t kMaxOverlap = 120;
constexpr int kTrimPasses = 64;

constexpr std::array<std::string_view, 26> kDefinitionPrefixes = {
    "fn ",        "pub fn ",          "pub(crate) fn ", "async fn ",       "pub async fn ",
    "def ",       "async def ",       "function ",      "async function ", "export function ",
    "export async function ",         "export default ", "export class ",  "class ",
    "interface ", "struct ",          "trait ",         "impl ",           "enum ",
    "fun ",       "func ",            "public ",        "private ",        "protected ",
    "constructor(", "constructor "};

constexpr std::array<std::string_view, 10> kControlKeywords = {"if",   "for",   "while", "switch", "catch",
                                                               "with", "elif",  "match", "when",   "unless"};

constexpr std::array<std::string_view, 17> kDanglingKeywords = {
    "const", "let", "var", "function", "return", "if",      "for",    "while", "class",
    "def",   "fn",  "pub", "import",   "from",   "package", "public", "static"};

// Every table entry is spelled out (an entry left out would be an empty text, which every text
// starts with).
template <std::size_t N>
constexpr bool all_filled(const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (w.empty()) return false;
  }
  return true;
}
static_assert(all_filled(kQwenStops) && all_filled(kStarCoderStops) && all_filled(kDeepSeekStops) &&
              all_filled(kCodeLlamaStops) && all_filled(kPlainStops) && all_filled(kDefinitionPrefixes) &&
              all_filled(kControlKeywords) && all_filled(kDanglingKeywords));

constexpr std::string_view kDanglingOperators = "!%&*+-./:<=>?^|~";
constexpr std::string_view kDelimiters = ",;{}";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the valid character that starts at s[i], or 0 when none does.
std::size_t char_len_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  return text::valid_utf8_prefix(s.substr(i, len)).valid == len ? len : 0;
}

// The number of bytes of the character at s[i] (1 for a byte that starts none).
std::size_t char_step(std::string_view s, std::size_t i) { return std::max<std::size_t>(1, char_len_at(s, i)); }

// Where the character that ends at `end` (> 0) starts.
std::size_t char_start_before(std::string_view s, std::size_t end) {
  std::size_t b = end - 1;
  while (b > 0 && end - b < 4 && is_continuation(static_cast<unsigned char>(s[b]))) --b;
  return char_len_at(s, b) == end - b ? b : end - 1;
}

bool is_ascii_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// True when the character at s[i], `len` bytes long, is white space.
bool is_space_char(std::string_view s, std::size_t i, std::size_t len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return is_ascii_space(c);
  if (len < 2) return false;
  std::size_t j = i;
  return text::is_unicode_whitespace(text::next_code_point(s, j));
}

// The length of the white-space character at s[i]; 0 when it is none.
std::size_t space_len_at(std::string_view s, std::size_t i) {
  const std::size_t len = char_len_at(s, i);
  return len > 0 && is_space_char(s, i, len) ? len : 0;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = space_len_at(s, i);
    if (len == 0) break;
    i += len;
  }
  return s.substr(i);
}

std::size_t trimmed_end(std::string_view s, std::size_t end) {
  while (end > 0) {
    const std::size_t b = char_start_before(s, end);
    if (!is_space_char(s, b, end - b)) break;
    end = b;
  }
  return end;
}

std::string_view trim_end(std::string_view s) { return s.substr(0, trimmed_end(s, s.size())); }

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The first `count` characters of s.
std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < s.size(); ++n) i += char_step(s, i);
  return s.substr(0, std::min(i, s.size()));
}

bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool is_ascii_alnum_or_underscore(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_valid_utf8(std::string_view s) { return text::valid_utf8_prefix(s).end == text::Utf8Prefix::End::Complete; }

std::size_t count_byte(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

// The first occurrence of `needle` in `hay` (linear in the worst case).
std::size_t find_text(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return 0;
  const void* at = ::memmem(hay.data(), hay.size(), needle.data(), needle.size());
  return at == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(at) - hay.data());
}

// ---------------------------------------------------------------------------------------------
// Lines

// Calls f(line) for each line of s until f returns false.
template <class F>
void for_each_line(std::string_view s, F f) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t lf = s.find('\n', pos);
    std::string_view line = lf == std::string_view::npos ? s.substr(pos) : s.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (lf == std::string_view::npos) return;
    pos = lf + 1;
  }
}

// The last line of a text that does not end in a line feed.
std::string_view last_line(std::string_view s) {
  const std::size_t lf = s.rfind('\n');
  std::string_view line = lf == std::string_view::npos ? s : s.substr(lf + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The text joined again from its lines with "\n" (each carriage return before a line feed removed),
// for a text that does not end in a line feed. True when anything changed.
bool rejoin_lines(std::string& s) {
  if (s.find("\r\n") == std::string::npos) return false;
  std::size_t out = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    s[out++] = s[i];
  }
  s.resize(out);
  return true;
}

// ---------------------------------------------------------------------------------------------
// The steps of the clean-up

// The special tokens of the model's family: those the answer starts with are dropped (with the white
// space before them: CodeLlama's tokens read back with the blank they are spelled with, " <MID>"), and
// the answer ends before the next one, where the engine's stop list would have ended it.
void cut_at_markers(std::string_view& t, std::span<const std::string_view> markers) {
  for (bool dropped = !markers.empty(); dropped;) {
    dropped = false;
    for (std::string_view marker : markers) {
      const std::string_view rest = trim_start(t);
      if (rest.starts_with(marker)) {
        t = rest.substr(marker.size());
        dropped = true;
      }
    }
  }
  std::size_t end = t.size();
  for (std::string_view marker : markers) end = std::min(end, find_text(t.substr(0, end), marker));
  t = t.substr(0, end);
}

// Steps 1 and 2: the opening fence line, and everything from the first closing fence.
void remove_fences(std::string_view& t) {
  if (t.starts_with(kFence)) {
    const std::size_t lf = t.find('\n');
    if (lf != std::string_view::npos) t.remove_prefix(lf + 1);
  }
  const std::size_t fence = t.find(kFence);
  if (fence != std::string_view::npos) t = t.substr(0, fence);
}

// The first line of the suffix that is not blank, its trailing carriage returns removed, cut to
// its first 80 characters.
std::string_view suffix_anchor(std::string_view s) {
  std::string_view anchor;
  for_each_line(s, [&](std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim(line).empty()) return true;
    anchor = first_chars(line, kAnchorChars);
    return false;
  });
  return anchor;
}

// Step 3: the text the engine repeated from after the cursor.
void remove_suffix_repeat(std::string_view& t, std::string_view suffix) {
  if (suffix.empty() || t.empty()) return;
  std::string_view s = suffix;
  while (!s.empty() && s.front() == '\r') s.remove_prefix(1);
  if (s.empty()) return;

  const std::string_view anchor = suffix_anchor(s);
  if (anchor.size() >= kMinAnchorBytes) {
    const std::size_t p = find_text(t, anchor);
    if (p != std::string_view::npos && p > 0) {
      t = trim_end(t.substr(0, p));
      return;
    }
  }

  const std::size_t m = std::min(t.size(), s.size());
  if (m < kMinOverlap) return;
  for (std::size_t k = std::min(m, kMaxOverlap); k >= kMinOverlap; --k) {
    // A length that ends inside a character of the suffix never matches.
    if (k < s.size() && is_continuation(static_cast<unsigned char>(s[k]))) continue;
    if (t.ends_with(s.substr(0, k))) {
      t = trim_end(t.substr(0, t.size() - k));
      return;
    }
  }
}

// The first bytes of the definition prefixes.
constexpr std::array<bool, 256> kDefinitionStarts = [] {
  std::array<bool, 256> t{};
  for (std::string_view prefix : kDefinitionPrefixes) t[static_cast<unsigned char>(prefix.front())] = true;
  return t;
}();

bool starts_definition(std::string_view u) {
  if (u.empty() || !kDefinitionStarts[static_cast<unsigned char>(u.front())]) return false;
  for (std::string_view prefix : kDefinitionPrefixes) {
    if (u.starts_with(prefix)) return true;
  }
  return false;
}

// Step 4: after a line that closes a block, the first line that starts a new definition ends the text.
std::string cut_at_next_definition(std::string_view t) {
  // Fewer than two lines: unchanged.
  const std::size_t first_lf = t.find('\n');
  if (first_lf == std::string_view::npos || first_lf + 1 == t.size()) return std::string(t);
  std::string out;
  out.reserve(t.size());
  std::int64_t depth = 0;
  bool block_closed = false;
  bool first = true;
  for_each_line(t, [&](std::string_view line) {
    if (block_closed && !line.empty()) {
      const std::string_view u = trim_start(line);
      const bool comment = u.empty() || u.starts_with("//") || u.starts_with("#") || u.starts_with("*");
      if (!comment && (starts_definition(u) || looks_like_signature(u))) return false;
    }
    if (!first) out.push_back('\n');
    out.append(line);
    if (!line.empty()) {
      const std::size_t closes = count_byte(line, '}');
      depth += static_cast<std::int64_t>(count_byte(line, '{')) - static_cast<std::int64_t>(closes);
      if (closes > 0 && depth <= 0) {
        depth = 0;
        if (!first) block_closed = true;
      }
    }
    first = false;
    return true;
  });
  return out;
}

// Step 5, in place.
void trim_in_place(std::string& s) {
  s.resize(trimmed_end(s, s.size()));
  s.erase(0, s.size() - trim_start(s).size());
}

// Step 6: while the text ends in the middle of a statement, cut its last line after its last
// delimiter, or drop that line.
void trim_incomplete_tail(std::string& t) {
  bool joined = false;  // once joining the lines changes nothing, it never will again
  for (int pass = 0;; ++pass) {
    if (t.empty() || !looks_incomplete(t) || pass == kTrimPasses) return;
    // t has no white space at its end here.
    const std::size_t before = t.size();
    if (!joined) joined = !rejoin_lines(t);
    const std::size_t lf = t.rfind('\n');
    const std::size_t line_start = lf == std::string::npos ? 0 : lf + 1;
    const std::string_view line = std::string_view(t).substr(line_start);
    const std::size_t delimiter = line.find_last_of(kDelimiters);
    if (!line.empty() && delimiter != std::string_view::npos) {
      const std::size_t cut = trimmed_end(t, line_start + delimiter + 1);
      if (cut > 0 && cut < before) {
        t.resize(cut);
        if (!looks_incomplete(t)) return;
        continue;
      }
    }
    if (lf == std::string::npos) {
      t.clear();
      return;
    }
    t.resize(trimmed_end(t, lf));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The prompt

std::string language_header(std::string_view language) {
  for (const auto& row : kLanguageHeaders) {
    if (row.id == language) return std::string(row.header);
  }
  std::string header = "// Language: ";
  header.append(language);
  header.push_back('\n');
  return header;
}

FimPrompt build_prompt(std::string_view model, std::string_view prefix, std::string_view suffix,
                       std::string_view language) {
  const std::string header = language_header(language);
  FimPrompt p;
  const FimTokens* tokens = fim_tokens(model);
  p.is_fim = tokens != nullptr;
  if (tokens != nullptr) {
    p.template_id = kFimTemplateId;
    p.prompt.reserve(tokens->prefix.size() + header.size() + prefix.size() + tokens->suffix.size() + suffix.size() +
                     tokens->middle.size());
    p.prompt.append(tokens->prefix).append(header).append(prefix).append(tokens->suffix).append(suffix).append(
        tokens->middle);
    p.stop.assign(tokens->stops.begin(), tokens->stops.end());
  } else {
    p.template_id = kPlainTemplateId;
    p.prompt.reserve(header.size() + prefix.size() + suffix.size());
    p.prompt.append(header).append(prefix).append(suffix);
    p.stop.assign(kPlainStops.begin(), kPlainStops.end());
  }
  return p;
}

std::span<const std::string_view> fim_markers(std::string_view model) {
  const FimTokens* tokens = fim_tokens(model);
  return tokens == nullptr ? std::span<const std::string_view>() : tokens->stops;
}

// ---------------------------------------------------------------------------------------------
// The clean-up

std::string clean_completion(std::string_view completion, std::string_view suffix) {
  return clean_completion(completion, suffix, {});
}

std::string clean_completion(std::string_view completion, std::string_view suffix,
                             std::span<const std::string_view> markers) {
  if (!is_valid_utf8(completion) || !is_valid_utf8(suffix)) {
    return clean_completion(text::from_utf8_lossy(completion), text::from_utf8_lossy(suffix), markers);
  }
  std::string_view t = completion;
  cut_at_markers(t, markers);
  remove_fences(t);
  remove_suffix_repeat(t, suffix);
  std::string out = cut_at_next_definition(t);
  trim_in_place(out);
  trim_incomplete_tail(out);
  return out;
}

bool looks_incomplete(std::string_view text) {
  const std::string_view t = trim_end(text);
  if (t.empty()) return false;
  for (std::string_view keyword : kDanglingKeywords) {
    if (t == keyword) return true;
    if (t.size() > keyword.size() && t.ends_with(keyword) &&
        !is_ascii_alnum_or_underscore(static_cast<unsigned char>(t[t.size() - keyword.size() - 1]))) {
      return true;
    }
  }
  const char last = t.back();
  if (kDanglingOperators.find(last) != std::string_view::npos || last == '(' || last == '[') return true;
  const std::string_view line = last_line(t);
  // One branch-free pass (the line may be long), in blocks whose counts fit a byte.
  std::size_t double_quotes = 0, single_quotes = 0, open = 0, close = 0, open_square = 0, close_square = 0;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t end = std::min(line.size(), i + 255);
    std::uint8_t dq = 0, sq = 0, op = 0, cl = 0, os = 0, cs = 0;
    for (; i < end; ++i) {
      const char c = line[i];
      dq = static_cast<std::uint8_t>(dq + (c == '"'));
      sq = static_cast<std::uint8_t>(sq + (c == '\''));
      op = static_cast<std::uint8_t>(op + (c == '('));
      cl = static_cast<std::uint8_t>(cl + (c == ')'));
      os = static_cast<std::uint8_t>(os + (c == '['));
      cs = static_cast<std::uint8_t>(cs + (c == ']'));
    }
    double_quotes += dq;
    single_quotes += sq;
    open += op;
    close += cl;
    open_square += os;
    close_square += cs;
  }
  if (double_quotes % 2 == 1 || single_quotes % 2 == 1) return true;
  if (close >= open && close_square >= open_square) return false;
  return !ends_with_delimiter(line);
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  const auto first = static_cast<unsigned char>(text.front());
  if (!(is_word_char(first) && !(first >= '0' && first <= '9'))) return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return is_word_char(static_cast<unsigned char>(c)); });
}

bool ends_with_delimiter(std::string_view line) {
  const std::string_view t = trim_end(line);
  return !t.empty() && kDelimiters.find(t.back()) != std::string_view::npos;
}

bool looks_like_signature(std::string_view u) {
  const std::size_t open = u.find('(');
  if (open == std::string_view::npos) return false;
  const std::size_t close = u.find(')', open + 1);
  if (close == std::string_view::npos) return false;
  const std::string_view rest = trim(u.substr(close + 1));
  if (!rest.empty() && rest.front() != '{') return false;
  const std::string_view head = trim_end(u.substr(0, open));

  // The last white-space character of the head.
  std::size_t space_at = std::string_view::npos, space_len = 0;
  for (std::size_t i = 0; i < head.size();) {
    const std::size_t len = space_len_at(head, i);
    if (len > 0) {
      space_at = i;
      space_len = len;
      i += len;
    } else {
      i += char_step(head, i);
    }
  }
  if (space_at == std::string_view::npos) {
    for (std::string_view keyword : kControlKeywords) {
      if (text::iequals_ascii(head, keyword)) return false;
    }
    return is_identifier(head);
  }
  const std::string_view before = trim(head.substr(0, space_at));
  const std::string_view name = trim(head.substr(space_at + space_len));
  if (before.empty() || name.empty() || !is_identifier(name)) return false;
  // A word of `before` (a maximal run of ASCII letters, digits, "_" and "$") that is an identifier.
  for (std::size_t i = 0; i < before.size();) {
    if (!is_word_char(static_cast<unsigned char>(before[i]))) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < before.size() && is_word_char(static_cast<unsigned char>(before[end]))) ++end;
    if (is_identifier(before.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

}  // namespace ollama::fim_protocol
