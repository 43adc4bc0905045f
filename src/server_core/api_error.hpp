/*
 * Defines Code, a named API error code paired with the status it normally carries; the table of
 * every such code; and ApiError, the value a failed handler returns. A Code converts implicitly to
 * its text, so it fits wherever a code string is taken. The ApiError constructor that takes a Code
 * copies both its text and its status. into_response then turns an ApiError into the JSON reply.
 * Routes either pass a table entry or give an explicit status together with a code string.
 */
#pragma once
// The one error value that route handlers return when a request fails, its JSON reply, and the table
// of the codes the API answers.

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.hpp"

namespace api_error {

// A code that the API answers, with the status of every error reply that carries it (none where that
// status depends on the failure). Reads as its text wherever a std::string_view is taken.
struct Code {
  // This is sent as written, so letter case differs between entries, and a constant's C++ name
  // need not match its text.
  std::string_view text;
  // Empty for codes whose status is chosen per failure, such as embed_error; ApiError's Code
  // constructor asserts that it is set.
  std::optional<std::uint16_t> status;

  // Because the conversion is implicit, a table entry can be passed to bad_request, conflict or
  // the status-first constructor.
  constexpr operator std::string_view() const noexcept { return text; }  // NOLINT(implicit)
};

// Every code the API answers: the "code" of an error reply, or its "error" where a reply carries no
// "code". Some also name the end of an index run or an entry of a list inside a reply. By name.
namespace code {
// Entries are kept in byte order of their C++ names. A new entry needs either a status or
// std::nullopt; with std::nullopt it can only go through the status-first ApiError constructor.
inline constexpr Code artifacts_too_many{"artifacts_too_many", 400};
// backup_empty, backup_too_large and backup_not_sqlite are the three refusals of
// routes::sqlite_upload::refusal, all at 400.
inline constexpr Code backup_empty{"backup_empty", 400};
inline constexpr Code backup_not_sqlite{"backup_not_sqlite", 400};
inline constexpr Code backup_too_large{"backup_too_large", 400};
inline constexpr Code changed_path_invalid{"changed_path_invalid", 400};
inline constexpr Code changed_path_not_file{"changed_path_not_file", 400};
inline constexpr Code changed_path_outside_roots{"changed_path_outside_roots", 400};
inline constexpr Code changed_paths_requires_incremental{"changed_paths_requires_incremental", 400};
inline constexpr Code chat_failed{"chat_failed", 502};
inline constexpr Code code_graph_delete_failed{"code_graph_delete_failed", 400};
inline constexpr Code code_graph_load_failed{"code_graph_load_failed", 400};
inline constexpr Code code_graph_persist_failed{"code_graph_persist_failed", 400};
inline constexpr Code code_graph_stats_failed{"code_graph_stats_failed", 400};
inline constexpr Code conversation_create_failed{"conversation_create_failed", 500};
inline constexpr Code conversation_delete_failed{"conversation_delete_failed", 500};
inline constexpr Code conversation_export_failed{"conversation_export_failed", 500};
inline constexpr Code conversation_rename_failed{"conversation_rename_failed", 500};
inline constexpr Code conversation_set_active_failed{"conversation_set_active_failed", 500};
inline constexpr Code conversations_auto_archive_failed{"conversations_auto_archive_failed", 500};
inline constexpr Code conversations_auto_delete_failed{"conversations_auto_delete_failed", 500};
inline constexpr Code conversations_backup_failed{"conversations_backup_failed", 500};
inline constexpr Code conversations_backup_read_failed{"conversations_backup_read_failed", 500};
inline constexpr Code conversations_backup_response{"conversations_backup_response", 500};
inline constexpr Code conversations_export_failed{"conversations_export_failed", 500};
inline constexpr Code conversations_list_failed{"conversations_list_failed", 500};
inline constexpr Code conversations_restore_failed{"conversations_restore_failed", 400};
inline constexpr Code conversations_restore_write_failed{"conversations_restore_write_failed", 500};
inline constexpr Code conversations_wipe_failed{"conversations_wipe_failed", 500};
inline constexpr Code delete_failed{"delete_failed", 502};
inline constexpr Code diagnostics_fix_retired{"diagnostics_fix_retired", 410};
inline constexpr Code disk_space_failed{"disk_space_failed", 502};
inline constexpr Code embed_busy{"embed_busy", 429};
// The text is upper case, unlike the constant's name; only the text reaches the reply, so renaming
// the constant changes nothing on the wire.
inline constexpr Code embed_cancelled{"EMBED_CANCELLED", 499};
inline constexpr Code embed_dimension_too_large{"embed_dimension_too_large", 400};
inline constexpr Code embed_empty{"embed_empty", 500};
// embed_error, embed_failed and embed_http_failed carry no status. Each must go through the
// status-first constructor with the status of the failure at hand. The Code constructor would
// assert, or in an NDEBUG build quietly answer 500.
inline constexpr Code embed_error{"embed_error", std::nullopt};
inline constexpr Code embed_failed{"embed_failed", std::nullopt};
inline constexpr Code embed_http_failed{"embed_http_failed", std::nullopt};
inline constexpr Code embed_model_missing{"embed_model_missing", 502};
inline constexpr Code embed_ollama_url_busy{"EMBED_OLLAMA_URL_BUSY", 409};
inline constexpr Code embed_parse_failed{"embed_parse_failed", 500};
inline constexpr Code embed_queue_full{"EMBED_QUEUE_FULL", 429};
inline constexpr Code embed_runner_dead{"embed_runner_dead", 500};
inline constexpr Code embed_runtime_unavailable{"embed_runtime_unavailable", 503};
inline constexpr Code embed_singleflight_failed{"embed_singleflight_failed", 500};
inline constexpr Code embed_singleflight_timeout{"embed_singleflight_timeout", 504};
inline constexpr Code embedding_identity_invalid{"embedding_identity_invalid", 400};
inline constexpr Code exclude_pattern_invalid{"exclude_pattern_invalid", 400};
inline constexpr Code excludes_required{"excludes_required", 400};
inline constexpr Code full_target_residency_not_proven{"FULL_TARGET_RESIDENCY_NOT_PROVEN", 409};
inline constexpr Code generation_in_progress{"GENERATION_IN_PROGRESS", 429};
inline constexpr Code git_diff_failed{"git_diff_failed", 500};
inline constexpr Code git_failed{"git_failed", 500};
inline constexpr Code git_status_failed{"git_status_failed", 500};
inline constexpr Code history_clear_failed{"history_clear_failed", 500};
inline constexpr Code history_load_failed{"history_load_failed", 500};
inline constexpr Code history_save_failed{"history_save_failed", 500};
inline constexpr Code hybrid_offload_detected{"HYBRID_OFFLOAD_DETECTED", 409};
inline constexpr Code inconclusive_not_persisted{"inconclusive_not_persisted", 400};
inline constexpr Code index_job_already_active{"index_job_already_active", 409};
inline constexpr Code index_job_not_found{"index_job_not_found", 404};
inline constexpr Code index_job_persist_failed{"index_job_persist_failed", 500};
inline constexpr Code index_mode_invalid{"index_mode_invalid", 400};
inline constexpr Code index_policy_limits_invalid{"index_policy_limits_invalid", 400};
// index_snapshot_invalid and index_status_failed likewise leave their status to the caller.
inline constexpr Code index_snapshot_invalid{"index_snapshot_invalid", std::nullopt};
inline constexpr Code index_status_failed{"index_status_failed", std::nullopt};
inline constexpr Code interactive_preempt{"INTERACTIVE_PREEMPT", 429};
inline constexpr Code invalid_chat_body{"invalid_chat_body", 400};
inline constexpr Code invalid_days{"invalid_days", 400};
inline constexpr Code invalid_embed_model{"invalid_embed_model", 400};
inline constexpr Code invalid_model{"invalid_model", 400};
inline constexpr Code invalid_role{"invalid_role", 400};
inline constexpr Code invalid_workload_role{"invalid_workload_role", 400};
inline constexpr Code memory_import_failed{"memory_import_failed", 400};
inline constexpr Code memory_list_failed{"memory_list_failed", 400};
inline constexpr Code memory_reset_failed{"memory_reset_failed", 400};
inline constexpr Code memory_upsert_failed{"memory_upsert_failed", 400};
inline constexpr Code model_required{"MODEL_REQUIRED", 409};
inline constexpr Code mutate_confirm_required{"MUTATE_CONFIRM_REQUIRED", 403};
// ollama_pressure is another entry with no status of its own.
inline constexpr Code ollama_pressure{"ollama_pressure", std::nullopt};
inline constexpr Code ollama_url_busy{"OLLAMA_URL_BUSY", 409};
inline constexpr Code path_outside_roots{"path_outside_roots", 400};
inline constexpr Code path_required{"path_required", 400};
inline constexpr Code persist_failed{"persist_failed", 500};
inline constexpr Code policy_id_mismatch{"policy_id_mismatch", 400};
inline constexpr Code policy_off{"policy_off", 404};
inline constexpr Code policy_version_required{"policy_version_required", 400};
inline constexpr Code ps_failed{"ps_failed", 502};
inline constexpr Code ps_parse_failed{"ps_parse_failed", 502};
inline constexpr Code pull_failed{"pull_failed", 502};
inline constexpr Code pull_parse_failed{"pull_parse_failed", 502};
inline constexpr Code query_required{"query_required", 400};
inline constexpr Code query_too_large{"query_too_large", 400};
inline constexpr Code queue_wait_exceeded{"QUEUE_WAIT_EXCEEDED", 503};
inline constexpr Code rag_backup_failed{"rag_backup_failed", 500};
inline constexpr Code rag_backup_response{"rag_backup_response", 500};
inline constexpr Code rag_chunks_failed{"rag_chunks_failed", 500};
inline constexpr Code rag_delete_failed{"rag_delete_failed", 400};
inline constexpr Code rag_identity_failed{"rag_identity_failed", 500};
inline constexpr Code rag_identity_parse_failed{"rag_identity_parse_failed", 500};
inline constexpr Code rag_mtime_failed{"rag_mtime_failed", 500};
inline constexpr Code rag_mtimes_failed{"rag_mtimes_failed", 500};
inline constexpr Code rag_rename_failed{"rag_rename_failed", 400};
inline constexpr Code rag_reset_failed{"rag_reset_failed", 400};
inline constexpr Code rag_restore_failed{"rag_restore_failed", 400};
inline constexpr Code rag_search_failed{"rag_search_failed", 500};
inline constexpr Code rag_status_failed{"rag_status_failed", 500};
inline constexpr Code rag_upsert_retired{"rag_upsert_retired", 410};
inline constexpr Code recommend_model_failed{"recommend_model_failed", 500};
inline constexpr Code recommend_models_failed{"recommend_models_failed", 502};
inline constexpr Code reindex_required{"reindex_required", 409};
inline constexpr Code remote_capability_unproven{"REMOTE_CAPABILITY_UNPROVEN", 409};
inline constexpr Code remote_handshake_not_remote{"remote_handshake_not_remote", 400};
inline constexpr Code remote_handshake_rejected{"remote_handshake_rejected", 400};
inline constexpr Code resource_plan_rejected{"RESOURCE_PLAN_REJECTED", 409};
inline constexpr Code root_ids_invalid{"root_ids_invalid", 400};
inline constexpr Code root_path_invalid{"root_path_invalid", 400};
inline constexpr Code root_path_not_registered{"root_path_not_registered", 400};
inline constexpr Code roots_empty{"roots_empty", 400};
inline constexpr Code runtime_telemetry_unavailable{"RUNTIME_TELEMETRY_UNAVAILABLE", 503};
// This carries 200, so an ApiError built from it replies with a success status while the body
// still has the code and error keys.
inline constexpr Code server_side_auto_qualify_disabled{"server_side_auto_qualify_disabled", 200};
inline constexpr Code stale_resource_plan{"STALE_RESOURCE_PLAN", 409};
inline constexpr Code tokenize_failed{"tokenize_failed", 502};
inline constexpr Code tokenize_parse_failed{"tokenize_parse_failed", 502};
inline constexpr Code too_many_changed_paths{"too_many_changed_paths", 400};
inline constexpr Code too_many_excludes{"too_many_excludes", 400};
inline constexpr Code too_many_residents{"too_many_residents", 400};
inline constexpr Code unsupported_schema{"unsupported_schema", 400};
inline constexpr Code validation_failed{"validation_failed", 400};
inline constexpr Code warmup_failed{"warmup_failed", 502};
inline constexpr Code workspace_id_required{"workspace_id_required", 400};
// The workspace handlers pass workspace_invalidate_failed and workspace_register_failed through
// the Code constructor, so both must keep a status.
inline constexpr Code workspace_invalidate_failed{"workspace_invalidate_failed", 400};
inline constexpr Code workspace_not_registered{"workspace_not_registered", 400};
inline constexpr Code workspace_register_failed{"workspace_register_failed", 400};
inline constexpr Code workspace_roots_empty{"workspace_roots_empty", 400};
}  // namespace code

// A default-constructed value is a 500 reply whose code and error are empty strings.
struct ApiError {
  std::uint16_t status = 500;
  // An owned copy of the text it is given, so the value outlives both the table view and any
  // temporary the caller passed.
  std::string code;
  std::string message;
  // Left unset, the key is absent from the reply; false is still written when set.
  std::optional<bool> retryable;

  ApiError() = default;
  // Takes any string_view code, including a Code through its conversion. In that case the status
  // given here wins and the Code's own status is ignored.
  ApiError(std::uint16_t status, std::string_view code, std::string message,
           std::optional<bool> retryable = std::nullopt)
      : status(status), code(code), message(std::move(message)), retryable(retryable) {}
  // A code of the table that always comes with one status: that status.
  ApiError(Code code, std::string message, std::optional<bool> retryable = std::nullopt)
      : ApiError(code.status.value_or(500), code.text, std::move(message), retryable) {
    // This check runs after delegation. In an NDEBUG build a code without a status therefore
    // yields 500 instead of stopping.
    assert(code.status && "this code has no status of its own: pass one");
  }

  // Status 400 with any code text; no table status is looked up or checked.
  static ApiError bad_request(std::string_view code, std::string message) {
    return ApiError{400, code, std::move(message), std::nullopt};
  }
  // Status 409, the same as the table's conflict entries such as index_job_already_active.
  static ApiError conflict(std::string_view code, std::string message) {
    return ApiError{409, code, std::move(message), std::nullopt};
  }

  // The reply: status, content-type "application/json" and the compact body
  // {"code":..,"error":..[,"retryable":..]} (keys in byte order; "retryable" only when set).
  http::Response into_response() const;
};

}  // namespace api_error
