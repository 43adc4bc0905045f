#pragma once
// How the batch embedding service is made (embeddings/embed_service.hpp): its time limits and its
// reading of the machine's load. Start-up passes the product's values and the context's CPU-load
// readings; tests pass shorter limits or a reading of their own.

#include <chrono>
#include <functional>

namespace embed_service {

// The time limit of one engine request (both sides).
inline constexpr std::chrono::seconds kCallTimeLimit{45};
// The time limit of a whole POST /embed-batch, counted from the start of its first sub-batch.
inline constexpr std::chrono::seconds kBatchRequestTimeLimit{90};

// True while the machine is too busy for background embedding work. Must not wait.
using BusyProbe = std::function<bool()>;

struct EmbedServiceOptions {
  std::chrono::milliseconds call_time_limit = kCallTimeLimit;
  std::chrono::milliseconds batch_time_limit = kBatchRequestTimeLimit;
  // Looked at before each sub-batch of the service; required.
  BusyProbe system_busy;
};

}  // namespace embed_service
