#pragma once
// Request bodies of the runtime routes: admission, planning, resident models and the remote handshake.
// Role and preference texts, keep-alive values and limits are judged by the routes, not here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wire_types/json/record.hpp"

namespace wire_types {

// The body of POST /runtime/admit: may one model run now, and how.
struct AdmitRequest {
  std::string model;
  std::optional<std::string> role;
  std::optional<std::string> execution_preference;
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::uint32_t> maximum_proven_context_tokens;
  std::optional<JsonValue> options;
  std::optional<bool> hardware_aware;  // decoded and type-checked only
  std::optional<std::string> plan_id;
  friend bool operator==(const AdmitRequest&, const AdmitRequest&) = default;
};

inline constexpr auto wire_record(For<AdmitRequest>) {
  using namespace decl;
  using R = AdmitRequest;
  return record<R>("AdmitRequest",
                   required("model", &R::model),
                   defaulted("role", &R::role),
                   defaulted("execution_preference", &R::execution_preference),
                   defaulted("num_ctx", &R::num_ctx),
                   defaulted("maximum_proven_context_tokens", &R::maximum_proven_context_tokens),
                   defaulted("options", &R::options),
                   defaulted("hardware_aware", &R::hardware_aware),
                   defaulted("plan_id", &R::plan_id));
}

// The body of POST /runtime/plan; every field may be left out.
struct PlanRequest {
  std::optional<std::string> model;
  std::optional<std::string> role;
  std::optional<std::string> execution_preference;
  std::optional<std::uint32_t> num_ctx;
  std::optional<bool> strict;         // the route takes "not given" as true
  std::optional<bool> force_refresh;  // the route takes "not given" as false
  friend bool operator==(const PlanRequest&, const PlanRequest&) = default;
};

inline constexpr auto wire_record(For<PlanRequest>) {
  using namespace decl;
  using R = PlanRequest;
  return record<R>("PlanRequest",
                   defaulted("model", &R::model),
                   defaulted("role", &R::role),
                   defaulted("execution_preference", &R::execution_preference),
                   defaulted("num_ctx", &R::num_ctx),
                   defaulted("strict", &R::strict),
                   defaulted("force_refresh", &R::force_refresh));
}

// One model the client wants kept loaded.
struct ResidentDesired {
  std::string model;
  std::optional<JsonValue> keep_alive;
  std::optional<std::uint32_t> num_ctx;
  std::optional<std::string> role;
  std::optional<std::string> plan_id;
  friend bool operator==(const ResidentDesired&, const ResidentDesired&) = default;
};

inline constexpr auto wire_record(For<ResidentDesired>) {
  using namespace decl;
  using R = ResidentDesired;
  return record<R>("ResidentDesired",
                   required("model", &R::model),
                   defaulted("keep_alive", &R::keep_alive),
                   defaulted("num_ctx", &R::num_ctx),
                   defaulted("role", &R::role),
                   defaulted("plan_id", &R::plan_id));
}

// The body of POST /runtime/residents; the route refuses more than 8 entries.
struct ResidentsRequest {
  std::vector<ResidentDesired> desired;  // null is refused
  std::optional<std::string> execution_preference;
  std::optional<bool> unload_others;
  friend bool operator==(const ResidentsRequest&, const ResidentsRequest&) = default;
};

inline constexpr auto wire_record(For<ResidentsRequest>) {
  using namespace decl;
  using R = ResidentsRequest;
  return record<R>("ResidentsRequest",
                   defaulted("desired", &R::desired),
                   defaulted("execution_preference", &R::execution_preference),
                   defaulted("unload_others", &R::unload_others));
}

// The body of POST /runtime/remote-handshake: a signed capability statement. `payload` is the
// statement's JSON text exactly as decoded from the JSON string; the signature is checked over it.
struct RemoteHandshakeRequest {
  std::string payload;
  std::string signature;
  friend bool operator==(const RemoteHandshakeRequest&, const RemoteHandshakeRequest&) = default;
};

inline constexpr auto wire_record(For<RemoteHandshakeRequest>) {
  using namespace decl;
  using R = RemoteHandshakeRequest;
  return record<R>("RemoteHandshakeRequest",
                   required("payload", &R::payload),
                   required("signature", &R::signature));
}

}  // namespace wire_types
