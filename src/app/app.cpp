/*
 * Builds and runs the backend process. run creates one single-threaded event loop per logical
 * processor and runs start_and_serve on the first loop, on the calling thread. start_and_serve
 * awaits the start-up sequence, reads the access token, builds the handler with build_router and
 * serves it on the loopback address at the port taken from the environment. build_router feeds
 * each route group adapters whose lambdas hold references into Services, so the Services object
 * must outlive the handler; start_and_serve keeps it in its own frame while it serves.
 * default_model_digests and parse_port are standalone helpers.
 */
#include "app/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

#include "app/services.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "hardware/hardware.hpp"
#include "http/server.hpp"
#include "ollama/capabilities.hpp"
#include "ollama/client.hpp"
#include "platform/allocator.hpp"
#include "rag_indexer/index_job_ops.hpp"
#include "resource_planning/remote_handshake.hpp"
#include "resource_planning/resource_plan_snapshot.hpp"
#include "routes/chat.hpp"
#include "routes/conversations.hpp"
#include "routes/embed.hpp"
#include "routes/git.hpp"
#include "routes/graph.hpp"
#include "routes/health.hpp"
#include "routes/history.hpp"
#include "routes/memory.hpp"
#include "routes/model_selection.hpp"
#include "routes/ollama.hpp"
#include "routes/rag.hpp"
#include "routes/recommend.hpp"
#include "routes/runtime.hpp"
#include "routes/workspaces.hpp"
#include "server_core/concurrency_limiter.hpp"
#include "server_core/local_auth.hpp"

namespace app {

namespace asio = boost::asio;

// Takes an optional leading plus and then only decimal digits. A value that is not text, is empty
// after the plus, holds any other character or exceeds 65535 gives kDefaultPort. For example
// "+8080" gives 8080, "80a" gives the default, and "0" gives 0.
std::uint16_t parse_port(const env::Value& value) {
  if (!value.is_text()) return kDefaultPort;
  std::string_view s = value.bytes;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultPort;
  std::uint32_t port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultPort;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after every digit keeps the value at most 65535 before each multiply, so it peaks
    // at 655359 and never overflows 32 bits; "70000" is rejected at its fifth digit.
    if (port > 65535) return kDefaultPort;
  }
  return static_cast<std::uint16_t>(port);
}

// Keeps the input order and any duplicates. It emits "name:digest-prefix" only for tags that have
// a digest and whose lower-cased name contains one of the three substrings, so "Qwen2.5-Coder:3B"
// matches, while a matching tag without a digest is skipped.
std::vector<std::string> default_model_digests(std::vector<ollama::capabilities::InstalledTag> models) {
  static constexpr std::string_view kDefaults[] = {"nomic-embed", "qwen2.5-coder:1.5b", "qwen2.5-coder:3b"};
  std::vector<std::string> out;
  for (auto& model : models) {
    const std::string lower = text::ascii_lower(model.name);
    const bool wanted = std::any_of(std::begin(kDefaults), std::end(kDefaults),
                                    [&](std::string_view d) { return lower.find(d) != std::string::npos; });
    if (!wanted || !model.digest) continue;
    const std::string& digest = *model.digest;
    // The first 12 characters (not bytes).
    std::size_t end = 0;
    // Each call moves end past one code point, so an ASCII digest "abcdef0123456789" stops at end
    // 12 and yields "abcdef012345". A shorter digest stops at its own length.
    for (int i = 0; i < 12 && end < digest.size(); ++i) text::next_code_point(digest, end);
    // The min clamps end to the digest's size before the substring is taken.
    out.push_back(model.name + ":" + digest.substr(0, std::min(end, digest.size())));
  }
  return out;
}

namespace {

// What the model management routes reach of the process.
routes::ollama::OllamaServices ollama_services(Services& services) {
  EngineServices& engine = services.engine;
  const concurrency_limiter::EngineScheduling& scheduling = engine.scheduling;
  ::ollama::client::Endpoints& endpoints = *engine.endpoints;
  routes::ollama::OllamaServices s;
  s.get_ollama_url = [&endpoints] { return endpoints.get_ollama_url(); };
  s.set_ollama_url = [&endpoints](std::string url, bool allow_private) {
    endpoints.set_ollama_url(std::move(url), ::ollama::client::EndpointSource::route(allow_private));
  };
  s.http_client = [&endpoints]() -> const ::ollama::client::HttpClient& { return endpoints.http_client(); };
  s.probe_connection = [&endpoints] { return endpoints.probe_connection(); };
  s.list_installed_models = [&endpoints] { return ::ollama::capabilities::list_installed_models(endpoints); };
  s.generation_in_flight = [&scheduling] { return scheduling.generation_in_flight(); };
  s.limiter = [&scheduling] { return scheduling.limiter().snapshot(); };
  const std::shared_ptr<hardware::HardwareProfileCache> cache = engine.hardware_cache;
  s.detect_local_hardware = [cache, &endpoints] { return hardware::detect_local_hardware(*cache, endpoints); };
  s.inference_profile = [cache, &endpoints] { return hardware::inference_profile(*cache, endpoints); };
  s.clear_hardware_cache = [cache] { return hardware::clear_hardware_cache(*cache); };
  s.clear_capability_snapshot = [&snapshots = engine.capability_snapshots] { snapshots.clear(); };
  s.clear_accepted_handshake = [&handshakes = engine.handshakes] { handshakes.clear_accepted(); };
  s.resolver = engine.resolver;
  s.shadow_mode = services.settings.shadow_mode;
  return s;
}

// The query embedding's admission: the interactive class, never cancelled.
asio::awaitable<embed_traffic::AcquireResult> admit_query_embedding(embed_traffic::EmbedTrafficGate& gate) {
  const embed_traffic::NeverCancelled never;
  co_return co_await gate.acquire(embed_traffic::EmbedTrafficClass::InteractiveQuery, never);
}

// What the retrieval routes reach of the process.
routes::rag::RagServices rag_services(StoreServices& stores, EngineServices& engine, routes::rag::RagRouteState& state) {
  const concurrency_limiter::EngineScheduling& scheduling = engine.scheduling;
  embed_traffic::EmbedTrafficGate& embed_gate = engine.embed_gate;
  ::ollama::client::Endpoints& endpoints = *engine.endpoints;
  rag_indexer::IndexJobServices jobs{stores.index_jobs(), stores.workspaces(), stores.index_snapshots(),
                                     stores.index_runs()};
  // The five callback members start empty here and are each filled in below.
  routes::rag::RagServices s{stores.rag_db(), stores.workspaces(), std::move(jobs), state, {}, {}, {}, {}, {}};
  s.admit_query_embedding = [&embed_gate] { return admit_query_embedding(embed_gate); };
  s.embed_endpoint = [&endpoints] { return endpoints.get_embed_ollama_url(); };
  s.http_client = [&endpoints]() -> const ::ollama::client::HttpClient& { return endpoints.http_client(); };
  s.generation_in_flight = [&scheduling] { return scheduling.generation_in_flight(); };
  s.embed_runtime_ready = [&endpoints] { return rag_indexer::embed_runtime_ready(endpoints); };
  return s;
}

}  // namespace

// Uses the caller's rate-limit buckets when given, otherwise fresh ones. Routes merge onto
// options.extra_routes in the order shown. A request passes CORS first, then the rate limit, then
// the token check and then the body limit before it reaches a route, so a request without a valid
// token is counted against the rate limit but never has its body size checked.
http::Handler build_router(Services& services, std::string token, RouterOptions options) {
  auto buckets = options.buckets ? options.buckets : std::make_shared<rate_limit::Buckets>();

  http::Router routes = std::move(options.extra_routes);
  // The route groups, merged in this order.
  routes.merge(
      routes::health::router({services.engine.cpu_load, services.engine.hardware_cache, services.engine.endpoints}));
  routes.merge(routes::chat::router(
      {services.engine.capability_snapshots, *services.engine.endpoints, services.engine.scheduling}));
  routes.merge(routes::history::router({services.stores.history(), services.stores.workspaces()}));
  routes.merge(routes::conversations::router({services.stores.history(), services.stores.workspaces()}));
  routes.merge(routes::ollama::router(ollama_services(services)));
  routes.merge(routes::recommend::router({*services.engine.endpoints, services.settings.shadow_mode}));
  routes.merge(
      routes::model_selection::router(*services.policy, {*services.engine.endpoints, *services.engine.hardware_cache}));
  routes.merge(routes::embed::router({services.engine.embed_gate, *services.engine.endpoints,
                                      services.engine.embed_batches.call_time_limit(),
                                      services.engine.embed_batches.batch_time_limit()},
                                     services.engine.scheduling, services.engine.resolver));
  routes.merge(routes::git::router(services.stores.workspaces()));
  routes.merge(routes::runtime::router({services.engine.capability_snapshots, services.engine.limiter}));
  // The retrieval routes' own state lives as long as the handler.
  auto rag_state = options.rag_state ? options.rag_state : std::make_shared<routes::rag::RagRouteState>();
  routes.merge(routes::workspaces::router({services.stores.workspaces(), services.stores.index_jobs(),
                                           [rag_state] { rag_state->invalidate_query_cache(); }}));
  // rag_services keeps only a reference to *rag_state, which is why the returned handler below
  // also captures rag_state.
  routes.merge(routes::rag::router(rag_services(services.stores, services.engine, *rag_state)));
  routes.merge(routes::memory::router({services.stores.memory(), services.stores.workspaces()}));
  routes.merge(routes::graph::router({services.stores.graph(), services.stores.workspaces()}));

  // Each layer wraps everything before it: CORS, added last, is the outermost.
  http::Handler app = http::route_handler(std::move(routes));
  app = http::wrap(std::move(app), http::body_limit_layer(http::kDefaultBodyLimit));
  app = http::wrap(std::move(app), local_auth::require_token(std::move(token)));
  app = http::wrap(std::move(app), rate_limit::middleware(std::move(buckets)));
  app = http::wrap(std::move(app), local_auth::cors_layer());
  // Capturing rag_state keeps the retrieval route state alive exactly as long as any copy of the
  // handler.
  return [app = std::move(app), rag_state](http::Request& req) { return app(req); };
}

namespace {

// The start-up sequence after logging; ends only when start-up or the server fails, with the exit status.
asio::awaitable<int> start_and_serve(asio::io_context& io, std::vector<asio::any_io_executor> workers,
                                     StartOptions start_options) {
  const auto log = logging::get("main");

  start_options.executor = io.get_executor();
  StartResult started = co_await start_up(start_options);
  // A failed start-up ends the coroutine with its error as the exit status, before any token is
  // read or any port is bound.
  if (!started) co_return started.error();
  std::unique_ptr<Services> services = std::move(started).value();

  std::string token = local_auth::token_from_env();  // ends the process when there is none
  http::Handler application = build_router(*services, std::move(token));

  const std::uint16_t port = parse_port(env::get_utf8(kPortVariable));
  // The server listens only on the loopback interface.
  const asio::ip::tcp::endpoint address(asio::ip::address_v4::loopback(), port);
  log->info("Corvanti backend listening on http://127.0.0.1:{}", port);

  // The worker executors are handed to the server, which spreads the accepted connections over the
  // loops.
  auto server = http::Server::bind(io, address, std::move(application), std::move(workers));
  if (!server) {
    std::string line = "Error: " + server.error().message + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    co_return 1;
  }
  co_await server.value()->serve();
  // serve only returns when the server stops, and that is always reported as a failure.
  co_return 1;
}

}  // namespace

int run() { return run(StartOptions{}); }

// The order matters: SIGPIPE is ignored and the allocator is set up before any worker thread
// starts. Every path back to the caller stops all the loops and joins every worker thread.
int run(StartOptions start_options) {
  // Writing to a closed pipe or connection must fail with EPIPE, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Large request bodies go back to the system when they are freed (before any other thread starts).
  platform::allocator::return_large_blocks_to_the_system();
  // One worker thread per logical processor, each running an event loop of its own: connections are
  // spread over them, so that they do not contend for one shared loop. The first loop also runs the
  // start-up sequence and the listener, on the main thread.
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::any_io_executor> executors;
  // Keeps the loops running while they have nothing to do.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  std::vector<std::thread> workers;
  auto stop_loops = [&loops] {
    for (auto& loop : loops) loop->stop();
  };
  try {
    for (unsigned i = 0; i < threads; ++i) {
      // A concurrency hint of 1 tells Asio that only one thread will run this loop.
      loops.push_back(std::make_unique<asio::io_context>(1));
      // Each loop is run by its one thread: the engine calls of its handlers run on it.
      ollama::client::run_engine_calls_on(*loops.back());
      executors.push_back(loops.back()->get_executor());
      keep.push_back(asio::make_work_guard(*loops.back()));
    }
    // Worker threads start from index 1, because loop 0 is run later by the calling thread.
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&loops, i] { loops[i]->run(); });
  } catch (const std::exception& e) {
    // If building the loops fails part way, the threads already started are stopped and joined
    // before returning 1.
    stop_loops();
    for (auto& w : workers) w.join();
    const std::string line = std::string("Failed building the Runtime: ") + e.what() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  asio::io_context& io = *loops.front();

  // The status stays 1 when the logging subscriber cannot be installed, because the server is then
  // never started.
  int exit_status = 1;
  if (!logging::install()) {
    std::fputs("Unable to install global subscriber\n", stderr);
  } else {
    // The completion handler turns an escaped exception into an error line and status 1. It then
    // stops every loop, which makes io.run below return and lets the worker threads finish.
    asio::co_spawn(io, start_and_serve(io, executors, std::move(start_options)), [&](std::exception_ptr e, int status) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          std::string line = std::string("Error: ") + ex.what() + "\n";
          std::fwrite(line.data(), 1, line.size(), stderr);
        } catch (...) {
          std::fputs("Error: unknown failure\n", stderr);
        }
        status = 1;
      }
      exit_status = status;
      stop_loops();
    });
    io.run();
  }
  // Stopping again covers the path where logging failed and the completion handler never ran.
  stop_loops();
  for (auto& w : workers) w.join();
  // Flushes every open output stream so that error lines written to stderr are not lost at exit.
  std::fflush(nullptr);
  return exit_status;
}

}  // namespace app
