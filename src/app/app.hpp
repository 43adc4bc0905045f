#pragma once
// Start-up and assembly of the backend: the start-up sequence, the application router with its layers,
// and the helpers that start-up and the policy start-up task use.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/router.hpp"
#include "common/env.hpp"
#include "server_core/rate_limit.hpp"

namespace ollama::capabilities {
struct InstalledTag;  // ollama/capabilities.hpp
}

namespace routes::rag {
class RagRouteState;  // routes/rag_cache.hpp
}

namespace app {

class Services;       // app/services.hpp
struct StartOptions;  // app/services.hpp

inline constexpr std::uint16_t kDefaultPort = 8787;
inline constexpr std::string_view kPortVariable = "corvanti_port";

// The port from the value of corvanti_port: an optional "+" and one or more ASCII digits (leading zeros
// allowed) up to 65535; anything else, an unset variable or one that is not valid UTF-8 gives 8787.
// 0 lets the system choose.
std::uint16_t parse_port(const env::Value& value);

// The short digests of the default models that are installed, from the engine's tag listing: for each
// entry whose ASCII-lower-cased name contains "nomic-embed", "qwen2.5-coder:1.5b" or "qwen2.5-coder:3b"
// and that has a digest, "<name as listed>:<first 12 characters of the digest>", in input order.
std::vector<std::string> default_model_digests(std::vector<ollama::capabilities::InstalledTag> models);

struct RouterOptions {
  // The rate limiter's buckets; created empty when not given (tests pass their own clock through it).
  std::shared_ptr<rate_limit::Buckets> buckets;
  // Routes merged before the product's route groups, under the same layers (tests only): a test may
  // serve a route group of its own over state it made, in place of the product's.
  http::Router extra_routes;
  // The state of the retrieval route group (query-embedding cache, single flight, worker permits);
  // a fresh one when not given. The handler keeps it alive.
  std::shared_ptr<routes::rag::RagRouteState> rag_state;
};

// The application over the process context: every route group merged into one table, wrapped in
// (outermost first) CORS, the rate limiter, the token check and the request body limit; 404 and 405
// with empty bodies. `services` must outlive the handler.
http::Handler build_router(Services& services, std::string token, RouterOptions options = {});

// The process: runs the start-up sequence and then serves until killed. Returns the exit status when
// start-up or the server fails.
int run();
// The same with start-up options other than the product's (their executor is the process's own).
int run(StartOptions start_options);

}  // namespace app
