#pragma once
// Shared pieces of the streaming benchmarks: chat reply lines for the engine stand-in, time stamps
// carried through a stream, and small statistics.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/engine_standin.hpp"

namespace bench_support {

using namespace std::chrono_literals;

// `lines` chat reply lines ("tok<n> "), `per_write` of them in each write of the stand-in.
inline std::vector<test_support::BodyWrite> line_writes(std::size_t lines, std::size_t per_write) {
  std::vector<test_support::BodyWrite> writes;
  std::string batch;
  for (std::size_t i = 0; i < lines; ++i) {
    batch += test_support::chat_line("tok" + std::to_string(i % 100) + " ") + "\n";
    if ((i + 1) % per_write == 0 || i + 1 == lines) {
      writes.push_back({0ms, std::move(batch)});
      batch.clear();
    }
  }
  return writes;
}

// The marker that the stand-in replaces by the time of the write (Reply::stamp_marker); a line's
// content is "<t" + kStamp + ">".
inline constexpr std::string_view kStamp = "@STAMP@";

inline std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The stamps found in a text ("<t" followed by the decimal time), each measured against `at`, in
// microseconds.
inline void collect_stamps(std::string_view text, std::int64_t at, std::vector<double>& out_us) {
  for (std::size_t p = text.find("<t"); p != std::string_view::npos; p = text.find("<t", p + 2)) {
    std::int64_t v = 0;
    for (std::size_t i = p + 2; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
    out_us.push_back(static_cast<double>(at - v) / 1000.0);
  }
}

inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

inline double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

}  // namespace bench_support
