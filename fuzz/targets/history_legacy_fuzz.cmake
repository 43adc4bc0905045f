# The readers of the older JSON history of a project (index and JSON-lines conversation files).
corvanti_fuzz_target(history_legacy_fuzz
  SOURCES history_legacy_fuzz.cpp
          src/history/legacy_reader.cpp
          src/wire_types/json/reader.cpp
          src/wire_types/json/writer.cpp
          src/wire_types/json/decode_error.cpp
          src/common/text.cpp
  LIBS ICU::uc)
