// The retrieval routes that change stored data (the edits and restore) when their client goes away:
// a store job that has started runs to its end and its change stands, while what follows it (the
// query-cache invalidation, the reply) belongs to the request and is skipped; a request abandoned
// while it still waits for a worker permit changes nothing. The handlers run on an event loop of the
// test, cancelled the way the server cancels a handler whose client left, over the backend's rag.db.

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <thread>

#include "http/rag_fixture.hpp"
#include "routes/rag.hpp"
#include "support/async_test.hpp"

namespace {

using namespace rag_e2e;
namespace asio = boost::asio;

// A request body that is there at once.
struct FixedBody : http::BodySource {
  explicit FixedBody(std::string b) : bytes(std::move(b)) {}
  asio::awaitable<corvanti::Result<std::string, http::BodyError>> read_all(std::size_t) override { co_return bytes; }
  std::string bytes;
};

struct Abandoned : RagRoutes {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread loop{[this] { io.run(); }};
  std::unique_ptr<routes::rag::RagServices> services;

  void SetUp() override {
    RagRoutes::SetUp();
    auto& stores = backend->services().stores;
    rag_indexer::IndexJobServices jobs{stores.index_jobs(), stores.workspaces(), stores.index_snapshots(),
                                       stores.index_runs()};
    auto& engine = backend->services().engine;
    services.reset(new routes::rag::RagServices{stores.rag_db(), stores.workspaces(), std::move(jobs), *state,
                                                engine.embed_gate, *engine.endpoints});
  }
  void TearDown() override {
    work.reset();
    loop.join();
    RagRoutes::TearDown();
  }

  // A confirmed request of the fixture's workspace, with `body` as its raw body.
  std::shared_ptr<http::Request> request(std::string body = {}) const {
    auto req = std::make_shared<http::Request>();
    req->method = "POST";
    req->headers.add("x-corvanti-workspace", id);
    req->headers.add("x-corvanti-confirm", "1");
    req->body_limit = http::kRestoreBodyLimit;
    req->body = std::make_shared<FixedBody>(std::move(body));
    return req;
  }

  void cache_something() {
    auto cache = state->lock_query_cache();
    routes::rag::query_cache_insert(*cache, "k", std::make_shared<const std::vector<float>>(2, 1.0f), 8);
  }
  std::size_t cached() { return state->query_cache_counters().entries; }
  std::int64_t rows_of(const std::string& path) {
    return count("SELECT COUNT(*) FROM rag_chunks WHERE workspace_id = " + sql_text(id) + " AND path = " + sql_text(path));
  }

  // Emits the cancellation on the loop and returns once it has been emitted.
  void leave(asio::cancellation_signal& signal) {
    std::atomic<bool> emitted{false};
    asio::post(io, [&] {
      signal.emit(asio::cancellation_type::terminal);
      emitted = true;
    });
    ASSERT_TRUE(test_support::eventually([&] { return emitted.load(); }));
  }
};

// One route: how to start its handler on a request, and whether its change has been made.
struct Case {
  const char* route;
  std::function<asio::awaitable<http::Response>(Abandoned&, http::Request&)> start;
  std::function<bool(Abandoned&)> changed;
};

std::vector<Case> cases() {
  using wire_types::RagQuery;
  return {
      {"/rag/delete",
       [](Abandoned& t, http::Request& req) {
         return routes::rag::delete_(*t.services, req, routes::rag::DeleteRequest{t.id, {t.file("a.rs")}});
       },
       [](Abandoned& t) { return t.rows_of(t.file("a.rs")) == 0; }},
      {"/rag/rename",
       [](Abandoned& t, http::Request& req) {
         wire_types::RenameRequest body;
         body.workspace_id = t.id;
         body.old_path = t.file("a.rs");
         body.new_path = t.file("moved.rs");
         return routes::rag::rename(*t.services, req, std::move(body));
       },
       [](Abandoned& t) { return t.rows_of(t.file("moved.rs")) == 3; }},
      {"/rag/reset",
       [](Abandoned& t, http::Request& req) {
         return routes::rag::reset(*t.services, req, wire_types::WorkspaceBody{t.id});
       },
       [](Abandoned& t) { return t.chunk_rows(t.id) == 0; }},
      {"/rag/restore",
       [](Abandoned& t, http::Request& req) {
         RagQuery query;
         query.workspace_id = t.id;
         return routes::rag::restore(*t.services, req, std::move(query));
       },
       // The backup holds a.rs only, not b.rs.
       [](Abandoned& t) { return t.rows_of(t.file("b.rs")) == 0 && t.rows_of(t.file("a.rs")) == 3; }},
  };
}

std::vector<rag_store::RagChunkIn> three_chunks() {
  return {RagRoutes::chunk(1, "one"), RagRoutes::chunk(11, "two"), RagRoutes::chunk(21, "three")};
}

TEST_F(Abandoned, AJobThatHasStartedRunsToItsEndButItsRequestNoLongerEmptiesTheCache) {
  put(file("a.rs"), three_chunks());
  auto file_reply = post("/rag/backup", "{}");
  ASSERT_EQ(file_reply.status, 200);
  const std::string backup_file = file_reply.body;

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.route);
    exec("DELETE FROM rag_chunks");
    put(file("a.rs"), three_chunks());
    put(file("b.rs"), three_chunks());
    cache_something();

    // A writer holds rag.db, so the job, once started, waits inside the store.
    auto writer = std::make_unique<decltype(db().checkout())>(db().checkout());
    ASSERT_TRUE(writer->ok());
    ASSERT_TRUE((*writer)->get().exec("BEGIN IMMEDIATE").ok());

    auto req = request(std::string(c.route) == "/rag/restore" ? backup_file : std::string());
    asio::cancellation_signal client;
    auto handler = test_support::spawn_task(io.get_executor(), c.start(*this, *req), client.slot());
    ASSERT_TRUE(test_support::eventually([&] { return state->worker_permits()->available_permits() == 1; }));

    // The client goes away while the job runs; then the writer lets go.
    leave(client);
    ASSERT_TRUE((*writer)->get().exec("ROLLBACK").ok());
    writer.reset();

    ASSERT_TRUE(test_support::eventually([&] { return handler->done.load(); }));
    EXPECT_TRUE(handler->aborted());
    EXPECT_TRUE(c.changed(*this));
    EXPECT_EQ(cached(), 1u);
    EXPECT_TRUE(test_support::eventually([&] { return state->worker_permits()->available_permits() == 2; }));
    EXPECT_TRUE(staged_files().empty());
  }
}

TEST_F(Abandoned, ARequestThatLeavesWhileQueuedForAPermitChangesNothing) {
  put(file("a.rs"), three_chunks());
  auto file_reply = post("/rag/backup", "{}");
  ASSERT_EQ(file_reply.status, 200);
  const std::string backup_file = file_reply.body;

  for (const Case& c : cases()) {
    SCOPED_TRACE(c.route);
    exec("DELETE FROM rag_chunks");
    put(file("a.rs"), three_chunks());
    put(file("b.rs"), three_chunks());
    cache_something();

    // Both permits are out.
    auto first = state->worker_permits()->try_acquire();
    auto second = state->worker_permits()->try_acquire();
    ASSERT_EQ(state->worker_permits()->available_permits(), 0u);

    auto req = request(std::string(c.route) == "/rag/restore" ? backup_file : std::string());
    asio::cancellation_signal client;
    auto handler = test_support::spawn_task(io.get_executor(), c.start(*this, *req), client.slot());
    ASSERT_TRUE(test_support::eventually([&] { return state->worker_permits()->waiter_count() == 1; }));
    leave(client);
    ASSERT_TRUE(test_support::eventually([&] { return handler->done.load(); }));
    EXPECT_TRUE(handler->aborted());
    EXPECT_EQ(state->worker_permits()->waiter_count(), 0u);
    first.release();
    second.release();

    EXPECT_FALSE(c.changed(*this));
    EXPECT_EQ(rows_of(file("a.rs")), 3);
    EXPECT_EQ(rows_of(file("b.rs")), 3);
    EXPECT_EQ(cached(), 1u);
    EXPECT_EQ(state->worker_permits()->available_permits(), 2u);
    EXPECT_TRUE(staged_files().empty());
  }
}

}  // namespace
