# The model recommendation's choice, the per-role defaults and the shadow diagnostics, with the catalog and
# the scoring they use.
corvanti_fuzz_target(recommend_fuzz
  SOURCES recommend_fuzz.cpp
          src/routes/recommend_choice.cpp
          src/shadow/shadow_budget.cpp
          src/shadow/shadow_planner.cpp
          src/model_catalog/model_catalog.cpp
          src/model_catalog/catalog_load.cpp
          src/model_catalog/catalog_text.cpp
          src/model_catalog/registry.cpp
          src/model_catalog/registry_defaults.cpp
          src/hardware/scoring.cpp
          src/hardware/probe_output.cpp
          src/wire_types/json/reader.cpp
          src/wire_types/json/writer.cpp
          src/wire_types/json/decode_error.cpp
          src/wire_types/json/query.cpp
          src/common/logging.cpp
          src/common/text.cpp
          src/common/env.cpp
  LIBS ICU::uc spdlog::spdlog Boost::headers)
