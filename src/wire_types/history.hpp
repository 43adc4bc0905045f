#pragma once
// Request bodies of the history and conversation routes. No field is defaulted, so the array form
// always needs one element per field. The project path, role, content and `days` are judged by the
// routes.

#include <cstdint>
#include <optional>
#include <string>

#include "wire_types/json/record.hpp"

namespace wire_types {

// The body of POST /history: one message to append.
struct HistoryRequest {
  std::string project;
  std::string role;
  std::string content;
  std::optional<std::string> conv_id;  // not given: the route picks the conversation
  friend bool operator==(const HistoryRequest&, const HistoryRequest&) = default;
};

inline constexpr auto wire_record(For<HistoryRequest>) {
  using namespace decl;
  using R = HistoryRequest;
  return record<R>("HistoryRequest",
                   required("project", &R::project),
                   required("role", &R::role),
                   required("content", &R::content),
                   optional("conv_id", &R::conv_id));
}

// The body of POST /conversations/wipe-all (a body, despite its name).
struct ConvQuery {
  std::string project;
  friend bool operator==(const ConvQuery&, const ConvQuery&) = default;
};

inline constexpr auto wire_record(For<ConvQuery>) {
  using namespace decl;
  return record<ConvQuery>("ConvQuery", required("project", &ConvQuery::project));
}

// The body of POST /conversations.
struct CreateConvRequest {
  std::string project;
  std::optional<std::string> title;
  friend bool operator==(const CreateConvRequest&, const CreateConvRequest&) = default;
};

inline constexpr auto wire_record(For<CreateConvRequest>) {
  using namespace decl;
  using R = CreateConvRequest;
  return record<R>("CreateConvRequest",
                   required("project", &R::project),
                   optional("title", &R::title));
}

// The body of POST /conversations/delete.
struct DeleteConvRequest {
  std::string project;
  std::string conv_id;
  friend bool operator==(const DeleteConvRequest&, const DeleteConvRequest&) = default;
};

inline constexpr auto wire_record(For<DeleteConvRequest>) {
  using namespace decl;
  using R = DeleteConvRequest;
  return record<R>("DeleteConvRequest",
                   required("project", &R::project),
                   required("conv_id", &R::conv_id));
}

// The body of POST /conversations/active.
struct SetActiveConvRequest {
  std::string project;
  std::string conv_id;
  friend bool operator==(const SetActiveConvRequest&, const SetActiveConvRequest&) = default;
};

inline constexpr auto wire_record(For<SetActiveConvRequest>) {
  using namespace decl;
  using R = SetActiveConvRequest;
  return record<R>("SetActiveConvRequest",
                   required("project", &R::project),
                   required("conv_id", &R::conv_id));
}

// The body of POST /conversations/rename.
struct RenameConvRequest {
  std::string project;
  std::string conv_id;
  std::string title;
  friend bool operator==(const RenameConvRequest&, const RenameConvRequest&) = default;
};

inline constexpr auto wire_record(For<RenameConvRequest>) {
  using namespace decl;
  using R = RenameConvRequest;
  return record<R>("RenameConvRequest",
                   required("project", &R::project),
                   required("conv_id", &R::conv_id),
                   required("title", &R::title));
}

// The body of POST /conversations/auto-archive: archive conversations older than `days` days.
struct AutoArchiveRequest {
  std::string project;
  std::uint32_t days = 0;  // 0 is refused by the route
  friend bool operator==(const AutoArchiveRequest&, const AutoArchiveRequest&) = default;
};

inline constexpr auto wire_record(For<AutoArchiveRequest>) {
  using namespace decl;
  using R = AutoArchiveRequest;
  return record<R>("AutoArchiveRequest",
                   required("project", &R::project),
                   required("days", &R::days));
}

// The body of POST /conversations/auto-delete: delete conversations older than `days` days.
struct AutoDeleteRequest {
  std::string project;
  std::uint32_t days = 0;  // 0 is refused by the route
  friend bool operator==(const AutoDeleteRequest&, const AutoDeleteRequest&) = default;
};

inline constexpr auto wire_record(For<AutoDeleteRequest>) {
  using namespace decl;
  using R = AutoDeleteRequest;
  return record<R>("AutoDeleteRequest",
                   required("project", &R::project),
                   required("days", &R::days));
}

}  // namespace wire_types
