#pragma once
// The query-string records (read with decode_query, decode.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "wire_types/json/record.hpp"

namespace wire_types {

// GET and DELETE /history.
struct HistoryQuery {
  std::string project;
  std::optional<std::string> conv_id;
};
inline constexpr auto wire_record(For<HistoryQuery>) {
  using namespace decl;
  using R = HistoryQuery;
  return record<R>("HistoryQuery", required("project", &R::project), optional("conv_id", &R::conv_id));
}

// GET /conversations and GET /conversations/export-all.
struct ProjectQuery {
  std::string project;
};
inline constexpr auto wire_record(For<ProjectQuery>) {
  using namespace decl;
  return record<ProjectQuery>("ProjectQuery", required("project", &ProjectQuery::project));
}

// GET /conversations/export.
struct ExportQuery {
  std::string project;
  std::string conv_id;
  std::optional<std::string> format;
};
inline constexpr auto wire_record(For<ExportQuery>) {
  using namespace decl;
  using R = ExportQuery;
  return record<R>("ExportQuery", required("project", &R::project), required("conv_id", &R::conv_id),
                   optional("format", &R::format));
}

// POST /conversations/restore: the workspace id may also come from the workspace header.
struct RestoreQuery {
  std::optional<std::string> workspace_id;
};
inline constexpr auto wire_record(For<RestoreQuery>) {
  using namespace decl;
  return record<RestoreQuery>("RestoreQuery", optional("workspace_id", &RestoreQuery::workspace_id));
}

// The retrieval routes that read their query.
struct RagQuery {
  std::optional<std::string> workspace_id;
  std::optional<std::string> path;
  std::optional<std::string> run_id;
  std::optional<std::uint64_t> after_sequence;
};
inline constexpr auto wire_record(For<RagQuery>) {
  using namespace decl;
  using R = RagQuery;
  return record<R>("RagQuery",
                   optional("workspace_id", &R::workspace_id).alias("workspaceId"),
                   optional("path", &R::path),
                   optional("run_id", &R::run_id).alias("runId"),
                   optional("after_sequence", &R::after_sequence).alias("afterSequence"));
}

// GET /git/status and GET /git/diff.
struct GitPathQuery {
  std::string path;
};
inline constexpr auto wire_record(For<GitPathQuery>) {
  using namespace decl;
  return record<GitPathQuery>("GitPathQuery", required("path", &GitPathQuery::path));
}

// GET /code-graph/load and GET /code-graph/stats.
struct WorkspaceQuery {
  std::string workspace_id;
};
inline constexpr auto wire_record(For<WorkspaceQuery>) {
  using namespace decl;
  return record<WorkspaceQuery>("WorkspaceQuery", required("workspace_id", &WorkspaceQuery::workspace_id));
}

// GET /memory/items.
struct MemoryQuery {
  std::optional<std::string> workspace_id;
  std::optional<std::string> scope;
};
inline constexpr auto wire_record(For<MemoryQuery>) {
  using namespace decl;
  using R = MemoryQuery;
  return record<R>("MemoryQuery", optional("workspace_id", &R::workspace_id), optional("scope", &R::scope));
}

// GET /recommend-models.
struct RecommendQuery {
  std::optional<std::uint64_t> vram_mb;
  std::optional<std::uint64_t> ram_mb;
  std::optional<std::string> policy;
};
inline constexpr auto wire_record(For<RecommendQuery>) {
  using namespace decl;
  using R = RecommendQuery;
  return record<R>("RecommendQuery", optional("vram_mb", &R::vram_mb), optional("ram_mb", &R::ram_mb),
                   optional("policy", &R::policy));
}

// GET /model-selection/current: the editor's model-selection settings.
struct ModelSelectionConfig {
  std::optional<std::string> chat_model;
  std::optional<std::string> fim_model;
  std::optional<std::string> agent_model;
  std::optional<std::string> request_understanding_model;
  std::optional<bool> remote_provider;
  std::optional<bool> custom_config;
  std::optional<bool> chat_manual;
  std::optional<bool> fim_manual;
  std::optional<bool> agent_manual;
  std::optional<bool> request_understanding_manual;
};
inline constexpr auto wire_record(For<ModelSelectionConfig>) {
  using namespace decl;
  using R = ModelSelectionConfig;
  return record<R>("ModelSelectionConfig",
                   optional("chat_model", &R::chat_model),
                   optional("fim_model", &R::fim_model),
                   optional("agent_model", &R::agent_model),
                   optional("request_understanding_model", &R::request_understanding_model),
                   optional("remote_provider", &R::remote_provider),
                   optional("custom_config", &R::custom_config),
                   optional("chat_manual", &R::chat_manual),
                   optional("fim_manual", &R::fim_manual),
                   optional("agent_manual", &R::agent_manual),
                   optional("request_understanding_manual", &R::request_understanding_manual));
}

// POST /ollama-url and POST /embed-ollama-url.
struct ForceQuery {
  bool force = false;
};
inline constexpr auto wire_record(For<ForceQuery>) {
  using namespace decl;
  return record<ForceQuery>("ForceQuery", defaulted("force", &ForceQuery::force));
}

}  // namespace wire_types
