#pragma once
// The fixture of the retrieval routes' end-to-end tests: the backend on port 0 (rate limiter that never
// refuses) with a route-group state the test can look into, the engine stand-in as the engine
// endpoint, one registered workspace (a temporary folder with a project inside and a folder outside
// it), a private temporary directory for the staged backup files, and rag.db seeded through the
// store's own writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/embed_fixture.hpp"
#include "ollama/client.hpp"
#include "rag/rag_store.hpp"
#include "rag/rag_store_records.hpp"
#include "routes/rag_cache.hpp"
#include "server_core/engine_permit.hpp"
#include "app/services.hpp"
#include "support/backend.hpp"
#include "support/engine_standin.hpp"
#include "support/history_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/wait.hpp"
#include "wire_types/json/json_value.hpp"
#include "wire_types/json/record.hpp"

namespace rag_e2e {

namespace fs = std::filesystem;
using test_support::HttpResponse;
using test_support::json_quote;
using test_support::Reply;

// The fake clock of the query cache.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  routes::rag::CacheClock::time_point now() const {
    return routes::rag::CacheClock::time_point{} + std::chrono::hours(1) + std::chrono::milliseconds(ms->load());
  }
  void advance(std::chrono::milliseconds d) const { *ms += d.count(); }
};

using embed_e2e::gate_idle;  // the gate and the engine permit as nobody holds them

// The "input" text of a recorded /api/embed request.
inline std::string embed_input(const test_support::RecordedRequest& r) {
  auto body = wire_types::decode_document<wire_types::JsonValue>(r.body);
  if (!body || !body->is_object() || !body->find("input") || !body->find("input")->is_string()) return {};
  return body->find("input")->as_string();
}

// An /api/embed answer of exactly these vectors (JSON text of "embeddings").
inline Reply embeddings_reply(const std::string& json) {
  return Reply::json(200, R"({"model":"m","embeddings":)" + json + "}");
}

// JSON text of one vector.
inline std::string vector_json(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out + "]";
}

struct RagRoutes : ::testing::Test {
  test_support::ScopedEnv env;
  test_support::TempDir tmp;  // TMPDIR of the backend's staged files
  test_support::EngineStandin engine;
  FakeClock clock;
  std::shared_ptr<routes::rag::RagRouteState> state;
  std::unique_ptr<test_support::TestBackend> backend;
  test_support::TempDir dir;
  std::unique_ptr<test_support::HistoryClient> api;
  std::string root, project, outside, id;

  // A test may change these before SetUp runs.
  virtual routes::rag::RagRouteOptions route_options() const {
    routes::rag::RagRouteOptions o;
    o.clock = [c = clock] { return c.now(); };
    return o;
  }

  // A test may add to the backend's options (index timings, for instance).
  virtual void adjust_backend(test_support::TestBackend::Options&) const {}

  void SetUp() override {
    env.unset("CORVANTI_MUTATE_CLIENTS");
    env.unset("EMBED_OLLAMA_URL");
    env.set("TMPDIR", tmp.path().string());
    env.set("OLLAMA_URL", engine.base_url());  // what the backend's start-up reads
    state = std::make_shared<routes::rag::RagRouteState>(route_options());
    auto options = test_support::never_rate_limited();
    options.rag_state = state;
    adjust_backend(options);
    backend = std::make_unique<test_support::TestBackend>(std::move(options));
    engine.forget_requests();  // what the backend's start-up asked of the engine
    api = std::make_unique<test_support::HistoryClient>(backend->port(), backend->token());
    fs::create_directories(dir.path() / "ws" / "project" / "src");
    fs::create_directories(dir.path() / "outside");
    root = fs::canonical(dir.path() / "ws").string();
    project = root + "/project";
    outside = fs::canonical(dir.path() / "outside").string();
    id = api->register_workspace({root});
    ASSERT_FALSE(id.empty());
    api->set_workspace(id);
  }

  void TearDown() override {
    // Every path gives back what it took, and no staged file stays behind.
    EXPECT_TRUE(test_support::eventually([&] { return gate_idle(*backend); }));
    EXPECT_TRUE(test_support::eventually([&] { return state->worker_permits()->available_permits() == 2; }));
    EXPECT_TRUE(test_support::eventually([&] { return staged_files().empty(); })) << staged_files().size() << " staged files left";
    backend->stop();
  }

  // The backend's rag.db.
  rag_store::RagPool& db() { return backend->services().stores.rag_db(); }

  // What the backup and restore routes staged in the temporary directory and left there.
  std::vector<std::string> staged_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("corvanti-stage-") || name.starts_with("corvanti-rag-")) out.push_back(name);
    }
    return out;
  }

  // ---- seeding through the store ----

  // Stores the chunks of one file of the project (`rel` below the project folder).
  void put(const std::string& path, std::vector<rag_store::RagChunkIn> chunks,
           const std::optional<wire_types::EmbedIdentityIn>& identity = rag_test::identity(),
           const std::string& workspace = {}) {
    for (auto& c : chunks) {
      c.path = path;
      c.relative_path = path.substr(root.size() + 1);
    }
    auto written = rag_store::upsert_file_chunks(db(), workspace.empty() ? id : workspace, rag_test::entry(path), chunks,
                                                 identity);
    ASSERT_TRUE(written.ok()) << (written ? "" : written.error().message);
  }
  std::string file(const std::string& rel) const { return project + "/" + rel; }
  static rag_store::RagChunkIn chunk(std::int64_t start, std::string content, std::vector<float> v = {1, 0, 0, 0}) {
    return rag_test::chunk("", start, start + 9, std::move(content), std::move(v));
  }

  // SQL run on a connection of the backend's pool.
  void exec(const std::string& sql) {
    auto conn = db().checkout();
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto done = conn->get().exec(sql);
    ASSERT_TRUE(done.ok()) << done.error().message;
  }
  std::int64_t count(const std::string& sql) {
    auto conn = db().checkout();
    EXPECT_TRUE(conn.ok());
    auto stmt = conn->get().prepare(sql);
    EXPECT_TRUE(stmt.ok()) << sql;
    if (!stmt.ok() || !stmt->step().value_or(false)) return -1;
    return stmt->int64(0).value_or(-1);
  }
  std::int64_t chunk_rows(const std::string& workspace) {
    return count("SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = " + sql_text(workspace));
  }
  static std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  // ---- requests ----

  HttpResponse post(const std::string& path, const std::string& body, const test_support::HeaderList& extra = {}) {
    return api->post(path, body, extra);
  }
  // A POST with the token, the JSON content type and only the given headers besides.
  HttpResponse raw_post(const std::string& path, const std::string& body, const test_support::HeaderList& extra) {
    test_support::HeaderList h{backend->token_header(), {"content-type", "application/json"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return api->send("POST", path, h, body);
  }
  HttpResponse get(const std::string& target, const test_support::HeaderList& extra = {}) { return api->get(target, extra); }
  static test_support::HeaderList confirm() { return {{"x-corvanti-confirm", "1"}}; }

  std::string search_body(const std::string& query, const std::string& extra = {}) const {
    return "{\"workspace_id\":" + json_quote(id) + ",\"query\":" + json_quote(query) + extra + "}";
  }
  HttpResponse search(const std::string& query, const std::string& extra = {}) {
    return post("/rag/search", search_body(query, extra));
  }

  static std::string error_body(const std::string& code, const std::string& message) {
    return "{\"code\":" + json_quote(code) + ",\"error\":" + json_quote(message) + "}";
  }
  std::string not_registered(const std::string& workspace) const {
    return "workspace '" + workspace + "' is not registered; call POST /workspaces/register first";
  }
  static std::string confirm_refusal() {
    return "{\"code\":\"MUTATE_CONFIRM_REQUIRED\",\"error\":\"Client 'anonymous' cannot mutate without confirmation; "
           "send header X-Corvanti-Confirm: 1 (or X-Corvanti-Mutate-Scope: trusted for trusted clients)\","
           "\"retryable\":true}";
  }

  // The engine answers every /api/embed with the vector given for its input text (the first unit
  // vector of four dimensions for any other text).
  void embed_vectors(std::map<std::string, std::vector<float>> vectors) {
    engine.on("/api/embed", [vectors = std::move(vectors)](const test_support::RecordedRequest& r) {
      const auto it = vectors.find(embed_input(r));
      return embeddings_reply("[" + vector_json(it == vectors.end() ? std::vector<float>{1, 0, 0, 0} : it->second) + "]");
    });
  }
  std::size_t embed_calls() const { return engine.requests_to("/api/embed").size(); }
};

}  // namespace rag_e2e
