#pragma once
// Request bodies of the workspace routes, and the workspace-scoped bodies that several route groups
// share (WorkspaceBody, BackupBody).

#include <optional>
#include <string>
#include <vector>

#include "wire_types/json/record.hpp"

namespace wire_types {

// The body of POST /workspaces/register.
struct RegisterRequest {
  std::optional<std::string> workspace_id;
  std::vector<std::string> roots;
  friend bool operator==(const RegisterRequest&, const RegisterRequest&) = default;
};

inline constexpr auto wire_record(For<RegisterRequest>) {
  using namespace decl;
  using R = RegisterRequest;
  return record<R>("RegisterRequest",
                   defaulted("workspace_id", &R::workspace_id),
                   required("roots", &R::roots));
}

// The body of POST /workspaces/invalidate.
struct InvalidateRequest {
  std::string workspace_id;
  friend bool operator==(const InvalidateRequest&, const InvalidateRequest&) = default;
};

inline constexpr auto wire_record(For<InvalidateRequest>) {
  using namespace decl;
  using R = InvalidateRequest;
  return record<R>("InvalidateRequest", required("workspace_id", &R::workspace_id));
}

// The body of POST /code-graph/delete and POST /rag/reset.
struct WorkspaceBody {
  std::string workspace_id;
  friend bool operator==(const WorkspaceBody&, const WorkspaceBody&) = default;
};

inline constexpr auto wire_record(For<WorkspaceBody>) {
  using namespace decl;
  return record<WorkspaceBody>("WorkspaceBody", required("workspace_id", &WorkspaceBody::workspace_id));
}

// The body of POST /rag/backup and POST /conversations/backup; an absent id is refused by the route.
struct BackupBody {
  std::optional<std::string> workspace_id;
  friend bool operator==(const BackupBody&, const BackupBody&) = default;
};

inline constexpr auto wire_record(For<BackupBody>) {
  using namespace decl;
  return record<BackupBody>("BackupBody", defaulted("workspace_id", &BackupBody::workspace_id));
}

}  // namespace wire_types
