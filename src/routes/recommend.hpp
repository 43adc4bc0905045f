#pragma once
// GET /recommend-models: which installed model to use for each role (embedding, inline completion,
// chat and agent work) within a memory budget, with a one-line reason.
//
// The budget is the query's VRAM figure, else half its RAM figure (8192 MB when not given), or a large
// fixed budget when the engine is remote. A split setup (a small completion model beside a larger chat
// model) is preferred when memory allows; otherwise one model serves completion, chat and agent work.
// Figures are megabytes of 1,048,576 bytes in unsigned arithmetic: sums saturate, subtractions stop
// at 0. After answering, the choice goes to the shadow diagnostics, which never change the reply.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <span>
#include <string>

#include "http/router.hpp"
#include "shadow/shadow_budget.hpp"
#include "wire_types/json/record.hpp"
#include "wire_types/queries.hpp"

namespace ollama::capabilities {
struct InstalledModel;  // ollama/capabilities.hpp
}
namespace ollama::client {
class Endpoints;  // ollama/client.hpp
}

namespace routes::recommend {

inline constexpr std::uint64_t kDefaultRamMb = 8192;
inline constexpr std::uint64_t kRemoteBudgetMb = 262144;
inline constexpr std::uint64_t kSplitMinVramMb = 4097;
inline constexpr std::uint64_t kEmbedDefaultMb = 300;
inline constexpr std::uint64_t kFimCapMb = 1500;
inline constexpr std::uint64_t kLargerFimCapMb = 2200;
inline constexpr std::uint64_t kChatCapMb = 9000;
inline constexpr std::uint64_t kSmallSharedCeilingMb = 1500;
inline constexpr std::uint64_t kSharedCeilingMb = 2200;
// Completion candidates: 150 MB to 2200 MB; chat candidates: up to 9000 MB.
inline constexpr std::uint64_t kFimMinBytes = 157'286'400;
inline constexpr std::uint64_t kFimMaxBytes = 2'306'867'200;
inline constexpr std::uint64_t kChatMaxBytes = 9'437'184'000;

// The reply: one model name per role ("" when none was found) and the reason.
struct RoleModelMap {
  std::string embed;
  std::string fim;
  std::string chat;
  std::string agent;
  std::string reason;
  friend bool operator==(const RoleModelMap&, const RoleModelMap&) = default;
};

inline constexpr auto wire_record(wire_types::For<RoleModelMap>) {
  using namespace wire_types::decl;
  using R = RoleModelMap;
  return record<R>("RoleModelMap", required("embed", &R::embed), required("fim", &R::fim),
                   required("chat", &R::chat), required("agent", &R::agent), required("reason", &R::reason));
}

// The recommendation for the installed models of a local or remote engine (no engine call, no log).
// No installed model: every role empty and "No models installed" (" on remote Ollama" when remote).
RoleModelMap recommend_models(const wire_types::RecommendQuery& query, bool remote,
                              std::span<const ::ollama::capabilities::InstalledModel> installed);

// The VRAM figure the shadow diagnostics get: the query's, 0 when remote or not given.
std::uint64_t shadow_vram_mb(const wire_types::RecommendQuery& query, bool remote);

// The handler: reads the engine endpoint, lists every installed model (502 "recommend_models_failed"
// "Failed to list models: <error>" on failure), answers recommend_models, logs INFO
// "[recommend-models] <reason>" and hands the answer to the shadow diagnostics (not for an empty list).
boost::asio::awaitable<http::Response> recommend(const ::ollama::client::Endpoints& endpoints,
                                                wire_types::RecommendQuery query,
                                                shadow_budget::ShadowBudgetMode shadow_mode);

// What the route group uses of the process: the engine endpoints and the shadow budget mode that
// start-up read.
struct RecommendServices {
  const ::ollama::client::Endpoints& endpoints;
  shadow_budget::ShadowBudgetMode shadow_mode = shadow_budget::ShadowBudgetMode::Off;
};

// GET /recommend-models.
http::Router router(RecommendServices services);

}  // namespace routes::recommend
