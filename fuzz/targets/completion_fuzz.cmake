# The completion clean-up and prompt layout.
corvanti_fuzz_target(completion_fuzz
  SOURCES completion_fuzz.cpp
          src/ollama/fim_protocol.cpp
          src/common/text.cpp
  LIBS ICU::uc)
