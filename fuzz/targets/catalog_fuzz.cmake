# The model catalog's name rules and document reader, with the JSON engine and logging they use.
corvanti_fuzz_target(catalog_fuzz
  SOURCES catalog_fuzz.cpp
          src/model_catalog/model_catalog.cpp
          src/model_catalog/catalog_load.cpp
          src/model_catalog/catalog_text.cpp
          src/model_catalog/registry.cpp
          src/wire_types/json/reader.cpp
          src/wire_types/json/writer.cpp
          src/wire_types/json/decode_error.cpp
          src/wire_types/json/query.cpp
          src/common/logging.cpp
          src/common/text.cpp
          src/common/env.cpp
  LIBS ICU::uc spdlog::spdlog)
