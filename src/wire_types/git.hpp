#pragma once
// Request body of the git commit route.

#include <optional>
#include <string>
#include <vector>

#include "wire_types/json/record.hpp"

namespace wire_types {

// The body of POST /git/commit. In the array form all three elements must be there.
struct GitCommitRequest {
  std::string path;  // folder of the git work tree
  std::string message;
  std::optional<std::vector<std::string>> files;  // staged first; absent: commit what is staged
  friend bool operator==(const GitCommitRequest&, const GitCommitRequest&) = default;
};

inline constexpr auto wire_record(For<GitCommitRequest>) {
  using namespace decl;
  using R = GitCommitRequest;
  return record<R>("GitCommitRequest",
                   required("path", &R::path),
                   required("message", &R::message),
                   optional("files", &R::files));
}

}  // namespace wire_types
