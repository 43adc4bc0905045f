# The retrieval database's parsers of stored and outside texts (no SQLite needed).
corvanti_fuzz_target(rag_store_fuzz
  SOURCES rag_store_fuzz.cpp
          src/rag/rag_store_terms.cpp
          src/rag/rag_store_vector.cpp
          src/rag/rag_store_jobs_text.cpp
          src/rag/rag_store_identity.cpp
          src/wire_types/json/reader.cpp
          src/wire_types/json/writer.cpp
          src/wire_types/json/decode_error.cpp
          src/wire_types/documents.cpp
          src/wire_types/json/query.cpp
          src/common/text.cpp
  LIBS ICU::uc
  OPTIONS -ffp-contract=off)
