/*
 * Turns probe-tool text and the engine's JSON reply into typed hardware facts through small
 * readers built on two helpers. output_lines splits text into views of the caller's buffer, and
 * parse_unsigned accepts only plain digits within a limit. Adapter lines become GpuCandidate
 * values whose vendor is classified from the name, and choose_gpu picks one by VRAM, preferring
 * discrete adapters. Lines are views into the given text, so that text must outlive them.
 * Unreadable input yields an empty optional, a default value or a shape value rather than an
 * error.
 */
#include "hardware/probe_output.hpp"

#include <cstdlib>
#include <limits>
#include <utility>

#include "common/text.hpp"
#include "wire_types/json/record.hpp"

namespace hardware {

namespace {

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// The text after the first occurrence of `marker`; none when it does not occur.
std::optional<std::string_view> after_marker(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + marker.size());
}

// The winner of a VRAM contest: the most VRAM, the later one of equals.
std::size_t largest_vram_last_wins(const std::vector<GpuCandidate>& list, const std::vector<std::size_t>& among) {
  // among must not be empty, since front() seeds the search; choose_gpu only passes non-empty
  // lists. Using >= lets a later equal replace the best, so VRAM 4096, 8192, 8192 picks the third.
  std::size_t best = among.front();
  for (std::size_t i : among) {
    if (list[i].vram_mb >= list[best].vram_mb) best = i;
  }
  return best;
}

}  // namespace

bool is_integrated_gpu(std::string_view name) {
  const std::string lower = text::to_lower(name);
  // For example, "Intel(R) UHD Graphics 630" is integrated through "uhd", and "AMD Radeon
  // Graphics" through "radeon graphics". The rx and pro checks look at the whole name.
  if (contains(lower, "uhd") || contains(lower, "iris") || contains(lower, "hd graphics")) return true;
  return contains(lower, "radeon graphics") && !contains(lower, "rx") && !contains(lower, "pro");
}

GpuVendor gpu_vendor(std::string_view name) {
  const std::string lower = text::to_lower(name);
  // The checks run in this order and match substrings, so a name holding words of two vendors
  // takes the earlier vendor.
  if (text::contains_any(lower, {"nvidia", "geforce", "quadro", "rtx", "gtx"})) return GpuVendor::Nvidia;
  if (contains(lower, "apple")) return GpuVendor::Apple;
  if (text::contains_any(lower, {"amd", "radeon"})) return GpuVendor::Amd;
  if (text::contains_any(lower, {"intel", "arc", "iris", "uhd"})) return GpuVendor::Intel;
  return GpuVendor::Unknown;
}

std::optional<std::string> backend_for_vendor(GpuVendor vendor) {
  switch (vendor) {
    case GpuVendor::Nvidia: return "CUDA";
    case GpuVendor::Amd:
    case GpuVendor::Intel: return "Vulkan";
    case GpuVendor::Apple: return "Metal";
    case GpuVendor::Unknown: return std::nullopt;
  }
  // Reached only for a value outside the five enumerators, which a cast could produce.
  return std::nullopt;
}

std::optional<GpuCandidate> choose_gpu(std::vector<GpuCandidate> candidates) {
  if (candidates.empty()) return std::nullopt;
  std::vector<std::size_t> discrete, all;
  // Indices rather than copies are gathered so that the winner can be moved out of the vector
  // taken by value.
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    all.push_back(i);
    if (!is_integrated_gpu(candidates[i].name) && candidates[i].vram_mb >= kDiscreteVramFloorMb) discrete.push_back(i);
  }
  // Example: "Intel UHD 630" at 1024 MB and "GeForce GTX 1650" at 4096 MB leave only the GeForce
  // discrete, and it wins with its 4096.
  if (!discrete.empty()) return std::move(candidates[largest_vram_last_wins(candidates, discrete)]);
  // Example: with only "Intel UHD 630" at 1024 and "Radeon Graphics" at 512, both compete. The UHD
  // wins and comes back with 0 VRAM.
  GpuCandidate winner = std::move(candidates[largest_vram_last_wins(candidates, all)]);
  winner.vram_mb = 0;
  return winner;
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Stopping when start reaches the end means a trailing line feed yields no empty last line.
  // "a\r\nb\n" gives "a" and "b", while "a\n\nb" gives "a", "" and "b".
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, end - start);
    // Only a carriage return directly before a line feed is dropped; the final unterminated line
    // is pushed as it stands.
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  // One leading "+" is accepted. "+" alone or an empty string gives none, as does any sign or
  // blank elsewhere, so callers trim first.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + d > max without overflowing. With max 4294967295 and the text "4294967296", v
    // is 429496729 before the last digit 6, and (max - 6) / 10 is 429496728, so the result is
    // none.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<double> parse_decimal_float(std::string_view s) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view body = s;
  // The sign is skipped only for the grammar check; strtod later reads the full text, sign
  // included.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  const std::string lower = text::ascii_lower(body);
  if (lower != "inf" && lower != "infinity" && lower != "nan") {
    std::size_t i = 0, digits = 0;
    while (i < body.size() && digit(body[i])) ++i, ++digits;
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && digit(body[i])) ++i, ++digits;
    }
    // A lone "." or an empty body has no digit and fails, while ".5" and "5." pass.
    if (digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      ++i;
      if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
      const std::size_t exponent = i;
      while (i < body.size() && digit(body[i])) ++i;
      // An "e" with no exponent digits, as in "1e" or "2e+", is rejected.
      if (i == exponent) return std::nullopt;
    }
    // Any trailing text, including blanks, rejects the whole string.
    if (i != body.size()) return std::nullopt;
  }
  // strtod reads exactly this grammar (the process keeps the "C" locale).
  const std::string copy(s);
  // strtod needs a NUL-terminated string, which a string_view does not provide, hence the copy.
  return std::strtod(copy.c_str(), nullptr);
}

std::optional<std::uint64_t> ram_bytes_from_powershell(std::string_view output) {
  for (auto line : output_lines(output)) {
    // Lines that are not a number, such as headers or blanks, are skipped rather than ending the
    // search.
    if (auto v = parse_unsigned(text::trim(line))) return v;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> ram_bytes_from_wmic(std::string_view output) {
  constexpr std::string_view kKey = "TotalPhysicalMemory=";
  for (auto line : output_lines(output)) {
    // The key must start the raw, untrimmed line.
    if (!line.starts_with(kKey)) continue;
    if (auto v = parse_unsigned(text::trim(line.substr(kKey.size())))) return v;
  }
  return std::nullopt;
}

std::optional<NvidiaGpu> nvidia_gpu_from_csv(std::string_view output) {
  auto lines = output_lines(output);
  if (lines.empty()) return std::nullopt;
  const std::string_view line = lines.front();
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(comma + 1);
  // The second piece ends at the next comma, so extra columns are ignored. "RTX 4090, 24564" gives
  // the name "RTX 4090" and 24564 MB.
  const std::string_view second = rest.substr(0, rest.find(','));
  auto vram = parse_unsigned(text::trim(second));
  if (!vram) return std::nullopt;
  return NvidiaGpu{std::string(text::trim(line.substr(0, comma))), *vram};
}

std::optional<std::string> nvidia_driver_from_output(std::string_view output) {
  auto lines = output_lines(output);
  if (lines.empty()) return std::nullopt;
  const std::string_view driver = text::trim(lines.front());
  if (driver.empty()) return std::nullopt;
  // The one version fills both places: "550.54" gives "CUDA 550.54 (driver 550.54)".
  std::string out = "CUDA ";
  out += driver;
  out += " (driver ";
  out += driver;
  out += ')';
  return out;
}

NvidiaStatusLine nvidia_status_from_csv(std::string_view output) {
  NvidiaStatusLine r;
  auto lines = output_lines(output);
  // Empty output keeps the default NoLine shape.
  if (lines.empty()) return r;
  std::vector<std::string_view> pieces;
  std::string_view line = lines.front();
  for (;;) {
    const std::size_t comma = line.find(',');
    // A piece is taken even when no comma follows. A line without commas gives one piece, and
    // "a,b," gives three with the last one empty, which then reads as Unreadable.
    pieces.push_back(line.substr(0, comma));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  if (pieces.size() < 3) {
    r.shape = NvidiaStatusLine::Shape::FewerPieces;
    return r;
  }
  auto total = parse_unsigned(text::trim(pieces[1]));
  auto used = parse_unsigned(text::trim(pieces[2]));
  if (!total || !used) {
    r.shape = NvidiaStatusLine::Shape::Unreadable;
    return r;
  }
  r.shape = NvidiaStatusLine::Shape::Read;
  r.name = std::string(text::trim(pieces[0]));
  r.total_mb = *total;
  r.used_mb = *used;
  return r;
}

RocmCard rocm_card_from_output(std::string_view output) {
  RocmCard card;
  for (auto line : output_lines(output)) {
    // Each match overwrites the earlier one, so with several devices the last listed value wins,
    // for each field separately.
    if (auto rest = after_marker(line, "Card series:")) card.name = std::string(text::trim(*rest));
    if (auto rest = after_marker(line, "VRAM Total Memory (B):")) {
      // Bytes become MiB by a right shift of 20, truncating: 17163091968 gives 16368.
      if (auto bytes = parse_unsigned(text::trim(*rest))) card.vram_mb = *bytes >> 20;
    }
  }
  return card;
}

std::string rocm_driver_from_output(std::string_view output) {
  for (auto line : output_lines(output)) {
    auto rest = after_marker(line, "Driver version");
    if (!rest) continue;
    std::string_view version;
    // "Driver version: 6.1.0" gives "ROCm 6.1.0", and text after a second colon is cut off.
    // Without a colon after the marker the version stays empty.
    if (const std::size_t colon = rest->find(':'); colon != std::string_view::npos) {
      version = rest->substr(colon + 1);
      version = version.substr(0, version.find(':'));
    }
    return "ROCm " + std::string(text::trim(version));
  }
  return "ROCm";
}

std::vector<GpuCandidate> registry_candidates(std::string_view output) {
  std::vector<GpuCandidate> out;
  for (auto line : output_lines(output)) {
    const std::size_t comma = line.find(',');
    if (comma == std::string_view::npos) continue;
    auto bytes = parse_unsigned(text::trim(line.substr(comma + 1)));
    // A zero byte count skips the line, but a count under 1 MiB is kept and shifts to 0 MB.
    if (!bytes || *bytes == 0) continue;
    std::string name(text::trim(line.substr(0, comma)));
    const GpuVendor vendor = gpu_vendor(name);
    out.push_back(GpuCandidate{std::move(name), *bytes >> 20, vendor});
  }
  return out;
}

std::optional<std::string> adapter_name_from_cim(std::string_view output) {
  for (auto line : output_lines(output)) {
    const std::string_view name = text::trim(line);
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

std::vector<GpuCandidate> wmic_video_candidates(std::string_view output) {
  std::vector<GpuCandidate> out;
  std::optional<std::string> name;
  std::optional<std::uint64_t> ram_mb;
  // emit dereferences name, so every call site checks it first. It resets name so that the same
  // adapter is not emitted twice.
  auto emit = [&] {
    std::uint64_t vram = ram_mb.value_or(0);
    // Example: AdapterRAM=4293918720 shifts to 4095 and is treated as unreported.
    if (vram >= 4094 && vram <= 4096) vram = 0;
    const GpuVendor vendor = gpu_vendor(*name);
    out.push_back(GpuCandidate{std::move(*name), vram, vendor});
    name.reset();
  };
  constexpr std::string_view kName = "Name=";
  constexpr std::string_view kRam = "AdapterRAM=";
  for (auto raw : output_lines(output)) {
    const std::string_view line = text::trim(raw);
    // A blank line closes a record: its adapter is emitted and both fields are cleared, so an
    // AdapterRAM never carries into the next record.
    if (line.empty()) {
      if (name) emit();
      name.reset();
      ram_mb.reset();
    } else if (line.size() > 4 && line.starts_with(kName)) {
      // A second Name= with no blank line before it starts a new record, and the previous adapter
      // is emitted with whatever AdapterRAM it had.
      if (name) {
        emit();
        ram_mb.reset();
      }
      const std::string_view value = text::trim(line.substr(kName.size()));
      if (!value.empty()) name = std::string(value);
    } else if (line.size() >= 11 && line.starts_with(kRam)) {
      // An AdapterRAM that does not read leaves any earlier value of the record in place.
      if (auto bytes = parse_unsigned(text::trim(line.substr(kRam.size())))) ram_mb = *bytes >> 20;
    }
  }
  // Output that does not end in a blank line still emits its last adapter.
  if (name) emit();
  return out;
}

std::optional<std::uint32_t> cpu_clock_from_powershell(std::string_view output) {
  for (auto line : output_lines(output)) {
    // Limiting the parse to the uint32 maximum makes the cast exact; a larger number is skipped
    // like any other text.
    if (auto v = parse_unsigned(text::trim(line), std::numeric_limits<std::uint32_t>::max())) {
      return static_cast<std::uint32_t>(*v);
    }
  }
  return std::nullopt;
}

WmicClock cpu_clock_from_wmic(std::string_view output) {
  constexpr std::string_view kKey = "MaxClockSpeed=";
  for (auto line : output_lines(output)) {
    if (!line.starts_with(kKey)) continue;
    WmicClock r;
    // decided is set even when the value does not read, so the caller can tell an unreadable
    // MaxClockSpeed from a missing one.
    r.decided = true;
    if (auto v = parse_unsigned(text::trim(line.substr(kKey.size())), std::numeric_limits<std::uint32_t>::max())) {
      r.mhz = static_cast<std::uint32_t>(*v);
    }
    return r;
  }
  return {};
}

std::uint64_t sum_size_vram(const wire_types::JsonArray& models) {
  std::uint64_t total = 0;
  for (const auto& m : models) {
    const wire_types::JsonValue* v = m.find("size_vram");
    if (!v || !v->is_uint()) continue;
    // On overflow the sum saturates at the 64-bit maximum instead of wrapping, and further
    // elements keep it there.
    if (__builtin_add_overflow(total, v->as_uint(), &total)) total = std::numeric_limits<std::uint64_t>::max();
  }
  return total;
}

std::optional<std::uint64_t> loaded_vram_from_reply(std::string_view body) {
  auto value = wire_types::decode_document<wire_types::JsonValue>(body);
  if (!value) return std::nullopt;
  const wire_types::JsonValue* models = value->find("models");
  if (!models || !models->is_array()) return std::nullopt;
  // Bytes become MiB by a right shift: 5368709120 gives 5120. An empty models array gives 0, not
  // none.
  return sum_size_vram(models->as_array()) >> 20;
}

}  // namespace hardware
