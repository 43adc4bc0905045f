#pragma once
// rag_store: the retrieval database rag.db. Every operation is a blocking function that takes the
// database (the process's RagPool, which start-up makes, or a RagPool of a test's own) and returns its
// result or one error message; run it through runtime::run_blocking.
//
//   rag_store_db.hpp        the file, the pool, the schema, the write lock
//   rag_store_vector.hpp    stored vectors and their cosine scores
//   rag_store_identity.hpp  the embedding identity of a workspace
//   rag_store_writes.hpp    the indexer's chunk and manifest writes
//   rag_store_terms.hpp     the full-text terms of a query
//   rag_store_search.hpp    the hybrid search and its hits
//   rag_store_paths.hpp     path queries, rename, delete, reset, counts
//   rag_store_jobs.hpp      index job records and their start-up recovery
//   rag_store_backup.hpp    workspace backup and restore

#include "rag/rag_store_backup.hpp"
#include "rag_db/rag_store_db.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag/rag_store_jobs.hpp"
#include "rag/rag_store_paths.hpp"
#include "rag/rag_store_search.hpp"
#include "rag/rag_store_terms.hpp"
#include "rag/rag_store_vector.hpp"
#include "rag/rag_store_writes.hpp"
