#include "rag_indexer/chunker.hpp"

#include <cstddef>
#include <cstring>
#include <deque>

namespace rag_indexer {

namespace {

struct Line {
  std::string_view text;
  std::uint64_t chars = 0;
};

std::uint64_t count_chars(std::string_view s) {
  std::uint64_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

// The lines of the text, read on demand into a window that starts at the chunk cursor: the chunker
// only ever looks at the lines of the current chunk and the one after it, so the window holds at most
// `chunk_lines` + 1 slices whatever the size of the text.
class LineWindow {
 public:
  explicit LineWindow(std::string_view text) : text_(text) {}

  // Line `index` (0-based), or null past the last line. Never asks for a line before the window.
  const Line* get(std::uint64_t index) {
    while (index >= first_ + window_.size()) {
      if (!read_next()) return nullptr;
    }
    return &window_[static_cast<std::size_t>(index - first_)];
  }

  // Forgets the lines before `index`.
  void drop_before(std::uint64_t index) {
    while (first_ < index && !window_.empty()) {
      window_.pop_front();
      ++first_;
    }
    if (window_.empty() && first_ < index) {
      // Lines never read (a long line's successor is always read first, so this only skips ahead).
      while (first_ < index && read_next()) {
        window_.pop_front();
        ++first_;
      }
    }
  }

 private:
  bool read_next() {
    if (pos_ >= text_.size()) return false;
    const char* start = text_.data() + pos_;
    const void* lf = std::memchr(start, '\n', text_.size() - pos_);
    std::size_t len;
    std::size_t next;
    if (lf) {
      len = static_cast<std::size_t>(static_cast<const char*>(lf) - start);
      next = pos_ + len + 1;
      if (len > 0 && start[len - 1] == '\r') --len;
    } else {
      len = text_.size() - pos_;  // a last line without a line feed; never empty here
      next = text_.size();
    }
    std::string_view line(start, len);
    window_.push_back(Line{line, count_chars(line)});
    pos_ = next;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t first_ = 0;
  std::deque<Line> window_;
};

// Appends the pieces of a line too long for one chunk: each the longest run of whole characters within
// both limits (at least one character), each a chunk of line `number` alone.
void cut_long_line(std::string_view line, std::uint64_t number, const IndexPolicyLimits& limits,
                   std::vector<TextChunk>& out) {
  std::size_t pos = 0;
  while (pos < line.size() && out.size() < limits.max_chunks_per_file) {
    std::size_t end = pos;
    std::uint64_t chars = 0;
    while (end < line.size()) {
      std::size_t len = 1;
      while (end + len < line.size() && (static_cast<unsigned char>(line[end + len]) & 0xC0) == 0x80) ++len;
      const bool fits = chars + 1 <= limits.max_chunk_chars && (end + len - pos) <= limits.max_chunk_bytes;
      if (!fits && chars > 0) break;
      end += len;
      ++chars;
      if (!fits) break;
    }
    out.push_back(TextChunk{std::string(line.substr(pos, end - pos)), number, number});
    pos = end;
  }
}

}  // namespace

std::vector<TextChunk> chunk_text(std::string_view text, const IndexPolicyLimits& limits) {
  std::vector<TextChunk> out;
  LineWindow lines(text);
  std::uint64_t s = 0;
  while (out.size() < limits.max_chunks_per_file) {
    lines.drop_before(s);
    const Line* first = lines.get(s);
    if (!first) break;
    if (first->text.size() > limits.max_chunk_bytes || first->chars > limits.max_chunk_chars) {
      const std::string_view long_line = first->text;
      ++s;
      cut_long_line(long_line, s, limits, out);
      continue;
    }

    std::uint64_t bytes = first->text.size();
    std::uint64_t chars = first->chars;
    std::uint64_t e = s + 1;
    for (;; ++e) {
      if (e - s >= limits.chunk_lines) break;
      const Line* next = lines.get(e);
      if (!next) break;
      if (bytes + 1 + next->text.size() > limits.max_chunk_bytes) break;
      if (chars + 1 + next->chars > limits.max_chunk_chars) break;
      bytes += 1 + next->text.size();
      chars += 1 + next->chars;
    }
    // The chunk's text, made once at its size. When its lines are as long together as the stretch of the
    // text they span, every line ended in a lone LF, and that stretch is the text itself.
    const Line* last = lines.get(e - 1);
    const char* begin = first->text.data();
    const char* end = last->text.data() + last->text.size();
    std::string chunk;
    if (static_cast<std::uint64_t>(end - begin) == bytes) {
      chunk.assign(begin, end);
    } else {
      chunk.reserve(static_cast<std::size_t>(bytes));
      chunk.append(first->text);
      for (std::uint64_t k = s + 1; k < e; ++k) {
        chunk.push_back('\n');
        chunk.append(lines.get(k)->text);
      }
    }
    out.push_back(TextChunk{std::move(chunk), s + 1, e});

    // The next cursor: the last `chunk_overlap` lines when the chunk has more, else the trailing lines
    // that fit in `overlap_chars`; when the whole chunk would fit, no overlap at all.
    const std::uint64_t o = limits.chunk_overlap > e ? 0 : e - limits.chunk_overlap;
    if (o > s) {
      s = o;
      continue;
    }
    std::uint64_t t = e;
    std::uint64_t total = 0;
    while (t > s) {
      const std::uint64_t k = t - 1;
      total += lines.get(k)->chars + (k > s ? 1 : 0);
      if (total > limits.overlap_chars) break;
      t = k;
    }
    s = t > s ? t : e;
  }
  return out;
}

}  // namespace rag_indexer
