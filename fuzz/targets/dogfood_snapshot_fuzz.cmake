# The reader of the stored dogfood tally, with the readiness assessment and status objects built on it.
corvanti_fuzz_target(dogfood_snapshot_fuzz
  SOURCES dogfood_snapshot_fuzz.cpp
          src/policy/dogfood_snapshot.cpp
          src/policy/dogfood_readiness.cpp
          src/policy/policy_dogfood.cpp
          src/policy/policy_4gb.cpp
          src/policy/state_files.cpp
          src/wire_types/json/reader.cpp
          src/wire_types/json/writer.cpp
          src/wire_types/json/decode_error.cpp
          src/wire_types/json/query.cpp
          src/common/logging.cpp
          src/common/text.cpp
          src/common/env.cpp
  LIBS ICU::uc spdlog::spdlog)
