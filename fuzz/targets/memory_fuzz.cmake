# The code-graph document (the stored snapshot text) and the memory routes' bodies.
corvanti_fuzz_target(memory_fuzz
  SOURCES memory_fuzz.cpp
          src/memory/graph_document.cpp
          src/path_validation/field_checks.cpp
          src/path_validation/internal_error.cpp
          src/path_validation/path_validation.cpp
          src/wire_types/json/reader.cpp
          src/wire_types/json/writer.cpp
          src/wire_types/json/decode_error.cpp
          src/wire_types/json/query.cpp
          src/common/logging.cpp
          src/common/text.cpp
          src/common/env.cpp
  LIBS ICU::uc spdlog::spdlog)
