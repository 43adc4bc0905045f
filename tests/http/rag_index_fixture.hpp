#pragma once
// The fixture of the index routes' end-to-end tests: the retrieval routes' fixture with runs that the
// machine's load never pauses, an event-stream reader, and helpers to write workspace files, start,
// follow and cancel runs and read their replies.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/rag_fixture.hpp"
#include "rag_indexer/index_progress.hpp"
#include "rag_indexer/index_registry.hpp"

namespace rag_e2e {

using rag_indexer::IndexJobState;
using rag_indexer::IndexProgressSnapshot;
using test_support::Http1Connection;
using wire_types::JsonValue;

// The snapshots of an event stream, read as they come.
class EventReader {
 public:
  EventReader(std::uint16_t port, const test_support::HeaderList& headers, const std::string& target)
      : conn_(port) {
    conn_.send_request("GET", target, headers);
    head_ = conn_.read_head();
  }
  const std::optional<test_support::HttpResponse>& head() const { return head_; }

  // The next piece of the stream: an event's snapshot, a keep-alive (nothing, keep_alive true) or
  // the end (nothing, ended true).
  std::optional<IndexProgressSnapshot> next(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    for (;;) {
      const auto end = buffer_.find("\n\n");
      if (end != std::string::npos) {
        std::string piece = buffer_.substr(0, end + 2);
        buffer_.erase(0, end + 2);
        raw_.push_back(piece);
        if (piece == ":\n\n") {
          ++keep_alives_;
          continue;
        }
        const std::string prefix = "event: snapshot\ndata: ";
        EXPECT_TRUE(piece.starts_with(prefix)) << piece;
        auto snap = rag_indexer::read_snapshot_text(piece.substr(prefix.size(), piece.size() - prefix.size() - 2));
        EXPECT_TRUE(snap.ok()) << piece;
        if (!snap) return std::nullopt;
        return std::move(snap).value();
      }
      auto chunk = conn_.read_chunk(timeout);
      if (!chunk || chunk->empty()) {
        ended_ = chunk.has_value();
        return std::nullopt;
      }
      buffer_ += *chunk;
    }
  }
  // Every snapshot up to the end of the stream.
  std::vector<IndexProgressSnapshot> all(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<IndexProgressSnapshot> out;
    while (auto s = next(timeout)) out.push_back(*s);
    return out;
  }
  bool ended() const { return ended_; }
  int keep_alives() const { return keep_alives_; }
  const std::vector<std::string>& raw() const { return raw_; }
  Http1Connection& connection() { return conn_; }

 private:
  Http1Connection conn_;
  std::optional<test_support::HttpResponse> head_;
  std::string buffer_;
  std::vector<std::string> raw_;
  bool ended_ = false;
  int keep_alives_ = 0;
};

inline std::string file_text(const std::string& tag, int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) out += tag + " line " + std::to_string(i) + "\n";
  return out;
}

struct RagIndex : RagRoutes {
  // The machine's load never pauses these runs: a test machine busy with other work would hold them
  // back for as long as it stays busy.
  void adjust_backend(test_support::TestBackend::Options& o) const override {
    o.embeddings = test_support::never_busy_embeddings();
  }
  routes::rag::RagRouteOptions route_options() const override {
    auto o = RagRoutes::route_options();
    o.events_keep_alive = keep_alive;
    return o;
  }
  std::chrono::milliseconds keep_alive{std::chrono::seconds(15)};

  void write(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(project) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }

  std::string start_body(const std::string& extra = {}) const {
    return "{\"workspace_id\":" + json_quote(id) + ",\"excludes\":[],\"policy_version\":\"v1\"" + extra + "}";
  }
  HttpResponse start(const std::string& extra = {}) { return post("/rag/index/start", start_body(extra)); }
  HttpResponse status(const std::string& query = {}) { return get("/rag/index/status?workspace_id=" + id + query); }
  HttpResponse cancel(const std::string& extra = {}) {
    return post("/rag/index/cancel", "{\"workspace_id\":" + json_quote(id) + extra + "}");
  }
  EventReader events(const std::string& query = {}) {
    return EventReader(backend->port(), api->headers(), "/rag/index/events?workspace_id=" + id + query);
  }

  // The live job's snapshot, from the registry.
  std::shared_ptr<rag_indexer::IndexJob> job() { return backend->services().stores.index_jobs().find(id); }
  IndexProgressSnapshot latest() {
    auto j = job();
    return j ? j->latest() : IndexProgressSnapshot{};
  }
  // Waits for the registered job's terminal snapshot.
  IndexProgressSnapshot until_ended(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    EXPECT_TRUE(test_support::eventually([&] { return job() && rag_indexer::is_terminal(latest().state); }, limit))
        << rag_indexer::state_wire_name(latest().state);
    return latest();
  }
  // A full run to its end: the terminal snapshot.
  IndexProgressSnapshot run_to_end(const std::string& extra = {}) {
    auto r = start(extra);
    EXPECT_EQ(r.status, 200) << r.body;
    return until_ended();
  }

  std::int64_t manifest_rows(const std::string& path) {
    return count("SELECT COUNT(*) FROM rag_index_manifest WHERE workspace_id = " + sql_text(id) +
                 " AND path = " + sql_text(path));
  }
  std::int64_t chunks_of(const std::string& path) {
    return count("SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = " + sql_text(id) + " AND path = " + sql_text(path));
  }
  std::vector<std::string> embedded_texts() const {
    std::vector<std::string> out;
    for (const auto& r : engine.requests_to("/api/embed")) {
      auto body = wire_types::decode_document<JsonValue>(r.body);
      if (!body || !body->find("input") || !body->find("input")->is_array()) continue;
      for (const auto& t : body->find("input")->as_array()) out.push_back(t.as_string());
    }
    return out;
  }
  static JsonValue parse(const HttpResponse& r) { return test_support::HistoryClient::json(r); }
  static std::string text_of(const JsonValue& v, const char* key) {
    const JsonValue* m = v.find(key);
    return m && m->is_string() ? m->as_string() : std::string("<none>");
  }
  static std::uint64_t uint_of(const JsonValue& v, const char* key) {
    const JsonValue* m = v.find(key);
    return m && m->is_uint() ? m->as_uint() : UINT64_MAX;
  }
};

}  // namespace rag_e2e
