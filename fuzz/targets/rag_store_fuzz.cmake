# The retrieval database's parsers of stored and outside texts, and the restore checks' judgement of a
# backup's values (against an in-memory SQLite database).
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
          src/common/sqlite.cpp
          src/common/sqlite_restore_checks.cpp
          src/common/text.cpp
  LIBS ICU::uc SQLite::SQLite3 Threads::Threads
  OPTIONS -ffp-contract=off)
