# The readers of probe-tool output, of the engine's /api/ps reply and of the Linux system files.
corvanti_fuzz_target(probe_output_fuzz
  SOURCES probe_output_fuzz.cpp
          src/hardware/probe_output.cpp
          src/platform/system_info.cpp
          src/wire_types/json/reader.cpp
          src/wire_types/json/writer.cpp
          src/wire_types/json/decode_error.cpp
          src/common/text.cpp
  LIBS ICU::uc)
