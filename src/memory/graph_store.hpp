#pragma once
// Code-graph snapshots: the one graph per workspace that the editor builds (symbols as nodes,
// relations as edges) and hands over, kept as a compact JSON document in the table graph_snapshots
// of rag.db and given back, summarised or deleted on request. Kinds, names, languages and counters
// belong to the client: they are stored and returned unchanged.
//
// A GraphStore works on the pool it is given and keeps nothing in memory. Persist takes the
// database's write lock before anything else and holds it through validation, serialisation and its
// one statement; delete holds it around its one statement; load and stats take no lock. No failure
// leaves a partial write: persist checks everything before it writes.
//
// Every call blocks: run it through runtime::run_blocking, never on an I/O thread. Failures are
// message texts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "rag_db/rag_store_db.hpp"
#include "memory/graph_document.hpp"

namespace graph_store {

template <class T>
using Outcome = corvanti::Result<T, std::string>;
using Done = corvanti::Status<std::string>;

class GraphStore {
 public:
  explicit GraphStore(rag_store::RagPool& db) : db_(db) {}
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  // Validates the graph and stores it as the workspace's snapshot, replacing an earlier one. The
  // workspace id is used exactly as given (only checked: 256 bytes, no NUL byte).
  Done persist_snapshot(std::string_view workspace_id, const CpgGraphDto& graph);

  // The stored graph, or none. A stored document that does not read as a graph is a failure with the
  // reader's message.
  Outcome<std::optional<CpgGraphDto>> load_snapshot(std::string_view workspace_id);

  // The summary, or none: the lengths of the stored document's "nodes" and "edges" arrays (0 when
  // the document is not an object or the value is not an array) and the row's counters. The document
  // must be well-formed JSON.
  Outcome<std::optional<GraphStats>> snapshot_stats(std::string_view workspace_id);

  // True when a snapshot was removed, false when there was none.
  Outcome<bool> delete_snapshot(std::string_view workspace_id);

 private:
  rag_store::RagPool& db_;
};

}  // namespace graph_store
