corvanti_fuzz_target(reader_fuzz
  SOURCES reader_fuzz.cpp
          src/wire_types/json/reader.cpp
          src/wire_types/json/writer.cpp
          src/wire_types/json/decode_error.cpp
          src/wire_types/json/float_rows.cpp
          src/wire_types/documents.cpp
          src/wire_types/json/query.cpp
          src/common/text.cpp
  LIBS ICU::uc
  INCLUDE_TESTS)
