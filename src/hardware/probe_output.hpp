#pragma once
// The pure rules of hardware detection: reading what the probe tools print (nvidia-smi, rocm-smi,
// PowerShell, wmic), classifying display adapters and choosing one, and reading the engine's
// /api/ps reply. No process is started and nothing is logged here; the probes (hardware.hpp) run the
// tools and hand their output to these readers.
//
// Tool output is text decoded lossily from the child's bytes (invalid UTF-8 replaced by U+FFFD), so
// every reader takes valid UTF-8. Lines end at a line feed, one carriage return before it removed;
// text after the last line feed is the last line (an empty rest is no line). Trimmed means Unicode
// White_Space removed at both ends. An unsigned number is ASCII digits, optionally after one "+", that
// fit the target width.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire_types/json/json_value.hpp"

namespace hardware {

// ---- display adapters ------------------------------------------------------------------------------

enum class GpuVendor { Nvidia, Amd, Intel, Apple, Unknown };

// One adapter offered to the choice.
struct GpuCandidate {
  std::string name;
  std::uint64_t vram_mb = 0;
  GpuVendor vendor = GpuVendor::Unknown;
  friend bool operator==(const GpuCandidate&, const GpuCandidate&) = default;
};

// The VRAM a discrete adapter needs to count as usable.
inline constexpr std::uint64_t kDiscreteVramFloorMb = 2048;

// On the Unicode lower-cased name: contains "uhd", "iris" or "hd graphics", or contains
// "radeon graphics" and neither "rx" nor "pro".
bool is_integrated_gpu(std::string_view name);
// On the Unicode lower-cased name, the first match wins: "nvidia", "geforce", "quadro", "rtx", "gtx"
// -> Nvidia; "apple" -> Apple; "amd", "radeon" -> Amd; "intel", "arc", "iris", "uhd" -> Intel.
GpuVendor gpu_vendor(std::string_view name);
// Nvidia "CUDA"; Amd and Intel "Vulkan"; Apple "Metal"; Unknown none.
std::optional<std::string> backend_for_vendor(GpuVendor vendor);
// The discrete adapters (not integrated, at least 2048 MB) compete: the most VRAM wins, the later one
// of equals. When none qualifies, every adapter competes the same way and the winner comes back with
// its VRAM set to 0. An empty list gives none.
std::optional<GpuCandidate> choose_gpu(std::vector<GpuCandidate> candidates);

// ---- reading tool output ---------------------------------------------------------------------------

// The lines of a tool's output.
std::vector<std::string_view> output_lines(std::string_view text);
// An unsigned number no larger than `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                            std::uint64_t max = UINT64_MAX);

// A decimal floating-point number: an optional sign, then "inf", "infinity" or "nan" (any letter
// case), or digits with an optional "." (at least one digit in all) and an optional exponent; no
// blanks. A value beyond the range becomes infinity (or 0).
std::optional<double> parse_decimal_float(std::string_view text);

// Total RAM in bytes: the first line whose trimmed text is a number (PowerShell), or the first line
// beginning with "TotalPhysicalMemory=" whose trimmed rest is one (wmic).
std::optional<std::uint64_t> ram_bytes_from_powershell(std::string_view output);
std::optional<std::uint64_t> ram_bytes_from_wmic(std::string_view output);

struct NvidiaGpu {
  std::string name;
  std::uint64_t vram_mb = 0;
  friend bool operator==(const NvidiaGpu&, const NvidiaGpu&) = default;
};
// `--query-gpu=name,memory.total --format=csv,noheader,nounits`: the first line only, split at every
// ","; the trimmed first piece is the name, the trimmed second piece the MiB figure.
std::optional<NvidiaGpu> nvidia_gpu_from_csv(std::string_view output);
// `--query-gpu=driver_version --format=csv,noheader`: "CUDA {} (driver {})" from the trimmed first
// line; none when there is no line or it is blank.
std::optional<std::string> nvidia_driver_from_output(std::string_view output);

// `--query-gpu=name,memory.total,memory.used --format=csv,noheader,nounits` for the VRAM status:
struct NvidiaStatusLine {
  enum class Shape {
    NoLine,          // no output line: go to the next tool
    FewerPieces,     // fewer than three pieces: ask the two-column query instead
    Unreadable,      // a number did not read: go to the next tool
    Read,
  };
  Shape shape = Shape::NoLine;
  std::string name;
  std::uint64_t total_mb = 0;
  std::uint64_t used_mb = 0;
};
NvidiaStatusLine nvidia_status_from_csv(std::string_view output);

struct RocmCard {
  std::optional<std::string> name;  // the last "Card series:" of the output
  std::uint64_t vram_mb = 0;        // the last "VRAM Total Memory (B):" that reads; 0 without one
};
// `--showproductname --showmeminfo vram`. The markers are found anywhere in a line (the tool puts a
// device prefix such as "GPU[0]\t\t: " before them); the rest of the line after a marker, trimmed,
// is its value.
RocmCard rocm_card_from_output(std::string_view output);
// `--showversion`: "ROCm {}" from the first line that contains "Driver version" (its text after the
// first ":" that follows the marker, up to the next ":", trimmed); "ROCm" without such a line.
std::string rocm_driver_from_output(std::string_view output);

// The registry script's lines "description,bytes": split at the first ","; the trimmed description and
// a trimmed byte count other than 0; other lines are skipped. In output order.
std::vector<GpuCandidate> registry_candidates(std::string_view output);
// `Win32_VideoController ... Name`: the first line whose trimmed text is not empty.
std::optional<std::string> adapter_name_from_cim(std::string_view output);
// wmic `Name,AdapterRAM /value` records (blank lines between them); an AdapterRAM of 4094 to 4096 MB
// (the ceiling of its 32-bit field) counts as not reported (0).
std::vector<GpuCandidate> wmic_video_candidates(std::string_view output);

// CPU clock in MHz: the first line whose trimmed text is an unsigned 32-bit number (PowerShell).
std::optional<std::uint32_t> cpu_clock_from_powershell(std::string_view output);
// wmic: the first line beginning with "MaxClockSpeed=" decides alone.
struct WmicClock {
  bool decided = false;                // a MaxClockSpeed= line was there
  std::optional<std::uint32_t> mhz;    // its value, when it read
};
WmicClock cpu_clock_from_wmic(std::string_view output);

// ---- the engine's /api/ps reply --------------------------------------------------------------------

// The sum of each element's "size_vram" when the element is an object and the member is a
// non-negative JSON integer (written without fraction or exponent); everything else adds nothing.
// The sum stops at the largest 64-bit value.
std::uint64_t sum_size_vram(const wire_types::JsonArray& models);
// The loaded VRAM in MB from a reply body: none when it is not one JSON value or has no "models"
// array; otherwise sum_size_vram of it shifted right by 20.
std::optional<std::uint64_t> loaded_vram_from_reply(std::string_view body);

}  // namespace hardware
