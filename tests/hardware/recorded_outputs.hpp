/*
 * Keeps verbatim tool outputs, with their carriage returns, blank lines and banners, as constants
 * that the probe tests record as command output; each is the exact text a probe parses, so
 * changing one byte can change what the tests expect.
 */
#pragma once
// Outputs of the probe tools as they print them, for the probe tests (and the seeds of the probe-output
// fuzz target, which reads every raw string literal of this file).

#include <string_view>

namespace recorded {

// Two GPU lines; the probe reads only the first.
inline constexpr std::string_view kNvidiaTwoGpus = R"(NVIDIA GeForce RTX 3060, 12288
NVIDIA GeForce GTX 1050, 4096
)";
// The memory field is [N/A], so the line does not read.
inline constexpr std::string_view kNvidiaNotAvailable = R"(NVIDIA GeForce RTX 3060, [N/A]
)";
inline constexpr std::string_view kNvidiaDriver = R"(551.86
)";
// Used 7000 MB exceeds the total of 6138 MB, so free is floored at 0.
inline constexpr std::string_view kNvidiaStatusOverfull = R"(NVIDIA RTX A2000, 6138, 7000
)";

// 17163091968 bytes / 1048576 = 16368 MB, and the tab-separated Card series line gives the Navi 21
// name.
inline constexpr std::string_view kRocmCard = R"(

========================= ROCm System Management Interface =========================
=================================== Product Info ===================================
GPU[0]		: Card series: 		Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]
GPU[0]		: Card model: 		0x73bf
GPU[0]		: Card vendor: 		Advanced Micro Devices, Inc. [AMD/ATI]
====================================================================================
================================== Memory Usage (Bytes) ==================================
GPU[0]		: VRAM Total Memory (B): 17163091968
GPU[0]		: VRAM Total Used Memory (B): 1048576
====================================================================================
=============================== End of ROCm SMI Log ================================
)";
// Memory without a Card series line gives no GPU.
inline constexpr std::string_view kRocmMemoryOnly = R"(GPU[0]		: VRAM Total Memory (B): 17163091968
)";
inline constexpr std::string_view kRocmVersion = R"(========================= ROCm System Management Interface =========================
========================= Version of System Component ==========================
Driver version: 6.3.6
====================================================================================
)";
// There is no Driver version line, so the label is ROCm alone.
inline constexpr std::string_view kRocmVersionWithoutDriver = R"(========================= ROCm System Management Interface =========================
ROCm-SMI version: 2.3.1
)";

// 17179869184 bytes / 1048576 = 16384 MB.
inline constexpr std::string_view kPowershellRam = "17179869184\r\n";
// wmic ends its lines with \r\r\n and pads with blank lines; the value gives the same 16384 MB.
inline constexpr std::string_view kWmicRam = "\r\r\nTotalPhysicalMemory=17179869184\r\r\n\r\r\n";
inline constexpr std::string_view kPowershellClock = "3600\r\n3600\r\n";
// The unreadable first value decides, so the readable 3600 after it is never used.
inline constexpr std::string_view kWmicClockBadFirst = "MaxClockSpeed=abc\r\r\nMaxClockSpeed=3600\r\r\n";

// The zero-size Intel line is not a candidate; 12884901888 bytes are 12288 MB.
inline constexpr std::string_view kRegistry = R"(NVIDIA GeForce RTX 4070,12884901888
Intel(R) UHD Graphics,0
Intel(R) UHD Graphics 770,1073741824
)";
// The blanks around the adapter name are trimmed.
inline constexpr std::string_view kCimNames = "\r\n  Microsoft Basic Display Adapter  \r\n";
// AdapterRAM of 4095 MB in bytes (the ceiling of the 32-bit field), then an integrated adapter.
inline constexpr std::string_view kWmicVideo =
    "\r\r\n\r\r\nAdapterRAM=4293918720\r\r\nName=Some Adapter\r\r\n\r\r\n\r\r\n"
    "AdapterRAM=1073741824\r\r\nName=Intel(R) UHD Graphics 630\r\r\n\r\r\n";

}  // namespace recorded
