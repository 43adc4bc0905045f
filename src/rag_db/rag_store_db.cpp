#include "rag_db/rag_store_db.hpp"

#include <system_error>
#include <utility>

#include "common/env.hpp"
#include "common/sqlite_backup.hpp"

namespace rag_store {

const char* const kSchemaBatch = R"sql(CREATE TABLE IF NOT EXISTS rag_chunks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  workspace_id TEXT NOT NULL,
  path TEXT NOT NULL,
  root_id TEXT,
  relative_path TEXT,
  language TEXT,
  start_line INTEGER NOT NULL,
  end_line INTEGER NOT NULL,
  content TEXT NOT NULL,
  mtime REAL,
  embed_dim INTEGER NOT NULL,
  embedding BLOB NOT NULL,
  UNIQUE(workspace_id, path, start_line, end_line)
);
CREATE INDEX IF NOT EXISTS idx_rag_ws ON rag_chunks(workspace_id);
CREATE INDEX IF NOT EXISTS idx_rag_ws_path ON rag_chunks(workspace_id, path);
CREATE INDEX IF NOT EXISTS idx_rag_ws_root_id ON rag_chunks(workspace_id, root_id, id);
CREATE INDEX IF NOT EXISTS idx_rag_ws_mtime_path ON rag_chunks(workspace_id, path, mtime);
CREATE VIRTUAL TABLE IF NOT EXISTS rag_chunks_fts USING fts5(
  content,
  path,
  content='rag_chunks',
  content_rowid='id'
);
CREATE TABLE IF NOT EXISTS memory_items (
  scope TEXT NOT NULL,
  id TEXT NOT NULL,
  kind TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  use_count INTEGER NOT NULL,
  conversation_id TEXT,
  PRIMARY KEY (scope, id),
  UNIQUE (scope, key)
);
CREATE INDEX IF NOT EXISTS idx_memory_scope_used ON memory_items(scope, last_used_at);
CREATE TABLE IF NOT EXISTS graph_snapshots (
  workspace_id TEXT PRIMARY KEY,
  project_path TEXT NOT NULL,
  built_at INTEGER NOT NULL,
  file_count INTEGER NOT NULL,
  symbol_count INTEGER NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS rag_embedding_identity (
  workspace_id TEXT PRIMARY KEY,
  identity_json TEXT NOT NULL,
  identity_key TEXT NOT NULL,
  dimension INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS rag_index_manifest (
  workspace_id TEXT NOT NULL,
  path TEXT NOT NULL,
  root_id TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  mtime_ns INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  chunk_hash TEXT NOT NULL,
  chunk_count INTEGER NOT NULL,
  last_status TEXT NOT NULL,
  policy_version TEXT NOT NULL,
  policy_fingerprint TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, path)
);
CREATE INDEX IF NOT EXISTS idx_rag_manifest_workspace ON rag_index_manifest(workspace_id, updated_at);
CREATE TABLE IF NOT EXISTS rag_index_jobs (
  workspace_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  state TEXT NOT NULL,
  snapshot_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (workspace_id, run_id)
);
)sql";

const char* const kTriggerBatch = R"sql(CREATE TRIGGER IF NOT EXISTS rag_chunks_ai AFTER INSERT ON rag_chunks BEGIN
  INSERT INTO rag_chunks_fts(rowid, content, path) VALUES (new.id, new.content, new.path);
END;
CREATE TRIGGER IF NOT EXISTS rag_chunks_ad AFTER DELETE ON rag_chunks BEGIN
  INSERT INTO rag_chunks_fts(rag_chunks_fts, rowid, content, path)
  VALUES('delete', old.id, old.content, old.path);
END;
CREATE TRIGGER IF NOT EXISTS rag_chunks_au AFTER UPDATE ON rag_chunks BEGIN
  INSERT INTO rag_chunks_fts(rag_chunks_fts, rowid, content, path)
  VALUES('delete', old.id, old.content, old.path);
  INSERT INTO rag_chunks_fts(rowid, content, path) VALUES (new.id, new.content, new.path);
END;
)sql";

std::filesystem::path database_path() {
  std::filesystem::path base = ".";
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto value = env::get_utf8(name).text()) {
      base = *value;
      break;
    }
  }
  return base / ".corvanti" / "rag.db";
}

sqlite::PoolSettings RagOptions::default_pool_settings() {
  sqlite::PoolSettings s;
  s.max_size = 6;
  s.min_idle.reset();
  s.connection_timeout = std::chrono::seconds(30);
  s.max_lifetime = std::chrono::seconds(1800);
  s.idle_timeout = std::chrono::seconds(600);
  s.reaper_rate = std::chrono::seconds(30);
  s.test_on_check_out = true;
  return s;
}

sqlite::Status configure_connection(sqlite::Connection& conn) {
  return conn.exec("PRAGMA journal_mode = WAL;PRAGMA busy_timeout = 30000;PRAGMA synchronous = NORMAL;"
                   "PRAGMA journal_size_limit = " + std::to_string(sqlite_backup::kJournalSizeLimit) + ";");
}

std::string pool_get_failed(std::string_view pool_error) {
  return "RAG DB pool get failed: " + std::string(pool_error);
}

Outcome<std::unique_ptr<sqlite::Pool>> open_pool(const RagOptions& options) {
  // A folder that cannot be made is reported by the opening of the connections.
  if (options.path.has_parent_path()) {
    std::error_code ignored;
    std::filesystem::create_directories(options.path.parent_path(), ignored);
  }
  const std::string path = options.path.string();
  auto built = sqlite::Pool::build(options.pool, [path]() -> sqlite::Result<sqlite::Connection> {
    auto conn = sqlite::Connection::open(path, sqlite::OpenOptions{});
    if (!conn) return conn;
    if (auto configured = configure_connection(*conn); !configured) return corvanti::err(std::move(configured).error());
    return conn;
  });
  if (!built) return corvanti::err("Failed to create RAG SQLite pool: " + built.error());
  std::unique_ptr<sqlite::Pool> pool = std::move(built).value();
  {
    auto conn = pool->get();
    if (!conn) return corvanti::err("Failed to open rag.db: " + conn.error());
    for (const char* batch : {kSchemaBatch, kTriggerBatch}) {
      if (auto done = conn->get().exec(batch); !done) {
        return corvanti::err("Failed to init RAG schema: " + done.error().message);
      }
    }
  }
  return pool;
}

std::optional<WorkspaceCounts::Counts> WorkspaceCounts::find(std::string_view workspace_id,
                                                              std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(workspace_id));
  if (it == entries_.end() || it->second.generation != generation) return std::nullopt;
  return it->second.counts;
}

void WorkspaceCounts::keep(std::string_view workspace_id, std::uint64_t generation, Counts counts) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(std::string(workspace_id));
  if (it != entries_.end()) {
    // A slow reader's older result must not push out a newer one.
    if (it->second.generation <= generation) it->second = Entry{generation, counts};
    return;
  }
  if (entries_.size() >= kMaxWorkspaces) entries_.clear();
  entries_.emplace(std::string(workspace_id), Entry{generation, counts});
}

std::size_t WorkspaceCounts::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

RagPool::RagPool(RagOptions options) : options_(std::move(options)) {}

void RagPool::notice_other_writes() {
  std::lock_guard lock(watch_mutex_);
  const auto read_version = [this]() -> std::optional<std::int64_t> {
    if (!watch_.is_open()) {
      // Never creates the file: that is the pool's opening.
      sqlite::OpenOptions o;
      o.create = false;
      o.busy_timeout_ms = 30000;
      auto opened = sqlite::Connection::open(options_.path.string(), o);
      if (!opened) return std::nullopt;
      watch_ = std::move(opened).value();
      watched_version_.reset();  // another connection's versions do not compare with the last one's
    }
    auto stmt = watch_.prepare_cached("PRAGMA data_version");
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    auto version = stmt->int64(0);
    if (!version) return std::nullopt;
    return *version;
  };
  const std::optional<std::int64_t> version = read_version();
  if (!version) {
    (void)watch_.close();
    watched_version_.reset();
    note_write();
    return;
  }
  if (watched_version_ != version) {
    watched_version_ = version;
    note_write();
  }
}

RagPool::~RagPool() = default;

Outcome<sqlite::PooledConnection> RagPool::checkout() {
  std::call_once(opened_, [this] {
    auto opened = open_pool(options_);
    if (opened) {
      pool_ = std::move(opened).value();
    } else {
      open_failure_ = std::move(opened).error();
    }
  });
  if (!pool_) return corvanti::err("RAG DB unavailable: " + open_failure_);
  auto conn = pool_->get();
  if (!conn) return corvanti::err(pool_get_failed(conn.error()));
  return std::move(conn).value();
}

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

}  // namespace rag_store
