#pragma once
// Request body of the four-gigabyte policy's qualify route.

#include <optional>

#include "wire_types/documents.hpp"
#include "wire_types/json/record.hpp"

namespace wire_types {

// The body of POST /policy-4gb/qualify. Both fields may be null or left out of the object, but the
// array form needs both elements.
struct QualifyBody {
  std::optional<bool> run;  // a request to qualify on the server, which the route never does
  std::optional<StoredPolicyQualification> persist;  // a qualification to store
  friend bool operator==(const QualifyBody&, const QualifyBody&) = default;
};

inline constexpr auto wire_record(For<QualifyBody>) {
  using namespace decl;
  using R = QualifyBody;
  return record<R>("QualifyBody",
                   optional("run", &R::run),
                   optional("persist", &R::persist));
}

}  // namespace wire_types
