// The whole record catalogue at a glance: for every request, engine-reply and stored-document record,
// its name, its number of fields and what an empty object, an empty array and null give.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/wire_records.hpp"
#include "wire_types/chat.hpp"
#include "wire_types/documents.hpp"
#include "wire_types/embed.hpp"
#include "wire_types/engine_replies.hpp"
#include "wire_types/git.hpp"
#include "wire_types/graph.hpp"
#include "wire_types/history.hpp"
#include "wire_types/memory.hpp"
#include "wire_types/ollama.hpp"
#include "wire_types/policy.hpp"
#include "wire_types/rag.hpp"
#include "wire_types/runtime.hpp"
#include "wire_types/workspaces.hpp"

namespace {

using namespace wire_test;

// ---- the whole catalogue: names, field counts and the leading presence classes ----------------------

// One row per record type: what an empty object, an empty array and null give. The array text holds the
// name and the number of fields; the empty array also shows the first field that the array form needs.
template <class T>
void catalogue_entry(std::string_view name, std::string_view empty_object, std::string_view empty_array) {
  // Tags every failure below with the record name, so a mismatch among the many rows of the
  // catalogue says which record type it came from.
  SCOPED_TRACE(name);
  // An empty object names the first required field the decoder reports missing, or gives "ok" when
  // no field is required.
  EXPECT_EQ(wire_test::outcome<T>("{}", false), empty_object);
  // For most rows the reported length is 0, but RegisterRequest reports 1 and UpsertBody and
  // ImportBody report 2: an empty array passes the positions before that index and stops at the
  // first one it cannot do without.
  EXPECT_EQ(wire_test::outcome<T>("[]", false), empty_array);
  // Null is rejected by every row, even by records that take both empty forms. The message is
  // built from the name argument, so that argument must match the struct's own short name, with no
  // namespace.
  EXPECT_EQ(wire_test::outcome<T>("null", false), "data: invalid type: null, expected struct " + std::string(name));
}

// Rows are grouped by family; each row is a single record type, and the two expected texts are
// compared exactly, count and singular or plural included.
TEST(WireRecords, Catalogue) {
  using namespace wire_types;
  // Chat and completion.
  catalogue_entry<ChatMessage>("ChatMessage", "data: missing field `role`",
                               "data: invalid length 0, expected struct ChatMessage with 2 elements");
  // ChatRequest's array form has 17 positions, so a positional body must line up with all of them.
  catalogue_entry<ChatRequest>("ChatRequest", "data: missing field `model`",
                               "data: invalid length 0, expected struct ChatRequest with 17 elements");
  // WarmupRequest, CompleteRequest and DiagnosticsFixRequest all lead with `model` as their first
  // required field but differ in size: 10, 13 and 10 positions.
  catalogue_entry<WarmupRequest>("WarmupRequest", "data: missing field `model`",
                                 "data: invalid length 0, expected struct WarmupRequest with 10 elements");
  // CompleteRequest's 13 positions sit between the warm-up and chat bodies.
  catalogue_entry<CompleteRequest>("CompleteRequest", "data: missing field `model`",
                                   "data: invalid length 0, expected struct CompleteRequest with 13 elements");
  // Same size as WarmupRequest; the counts alone do not tell the two apart, only the type does.
  catalogue_entry<DiagnosticsFixRequest>("DiagnosticsFixRequest", "data: missing field `model`",
                                         "data: invalid length 0, expected struct DiagnosticsFixRequest with 10 elements");
  // Engine endpoints, models and embeddings.
  catalogue_entry<SetOllamaUrlRequest>("SetOllamaUrlRequest", "data: missing field `url`",
                                       "data: invalid length 0, expected struct SetOllamaUrlRequest with 2 elements");
  // Same shape as SetOllamaUrlRequest: `url` required, two positions.
  catalogue_entry<SetEmbedOllamaUrlRequest>("SetEmbedOllamaUrlRequest", "data: missing field `url`",
                                            "data: invalid length 0, expected struct SetEmbedOllamaUrlRequest with 2 elements");
  // With one position, the message says "1 element" in the singular rather than "elements".
  catalogue_entry<PullRequest>("PullRequest", "data: missing field `model`",
                               "data: invalid length 0, expected struct PullRequest with 1 element");
  // Two distinct types share the short name DeleteRequest; both rows pass that same name, and they
  // differ only in required field and count (`model` with 1 here, `workspace_id` with 2 further
  // down).
  catalogue_entry<routes::ollama::DeleteRequest>("DeleteRequest", "data: missing field `model`",
                                                 "data: invalid length 0, expected struct DeleteRequest with 1 element");
  // Both fields are required; the empty object reports `model`, the one it finds missing first.
  catalogue_entry<TokenizeRequest>("TokenizeRequest", "data: missing field `model`",
                                   "data: invalid length 0, expected struct TokenizeRequest with 2 elements");
  // The single request needs `text` and the batch request needs `texts`; both have four positions.
  catalogue_entry<EmbedRequest>("EmbedRequest", "data: missing field `text`",
                                "data: invalid length 0, expected struct EmbedRequest with 4 elements");
  // Four positions, the same as EmbedRequest; only the required field name differs.
  catalogue_entry<EmbedBatchRequest>("EmbedBatchRequest", "data: missing field `texts`",
                                     "data: invalid length 0, expected struct EmbedBatchRequest with 4 elements");
  // Engine replies: every field defaulted, no array-form text.
  catalogue_entry<ModelDetails>("ModelDetails", "ok", "ok");
  // Takes both empty forms but still fails on null, per the check above.
  catalogue_entry<ChatStreamMessage>("ChatStreamMessage", "ok", "ok");
  // Runtime.
  catalogue_entry<AdmitRequest>("AdmitRequest", "data: missing field `model`",
                                "data: invalid length 0, expected struct AdmitRequest with 8 elements");
  // Every field has a default, so both empty forms decode.
  catalogue_entry<PlanRequest>("PlanRequest", "ok", "ok");
  // Also decodes from both empty forms; its `desired` list is then empty.
  catalogue_entry<ResidentsRequest>("ResidentsRequest", "ok", "ok");
  // Unlike the body that holds it, each listed entry still needs its own `model`.
  catalogue_entry<ResidentDesired>("ResidentDesired", "data: missing field `model`",
                                   "data: invalid length 0, expected struct ResidentDesired with 5 elements");
  // Both fields are needed; the empty object reports `payload` first.
  catalogue_entry<RemoteHandshakeRequest>("RemoteHandshakeRequest", "data: missing field `payload`",
                                          "data: invalid length 0, expected struct RemoteHandshakeRequest with 2 elements");
  // Policy qualification.
  catalogue_entry<QualifyBody>("QualifyBody", "ok", "data: invalid length 0, expected struct QualifyBody with 2 elements");
  // QualifyBody, just above, takes {} but fails on [], so a record can default every field in
  // object form yet still need its first array position.
  catalogue_entry<StoredPolicyQualification>(
      "StoredPolicyQualification", "data: missing field `schema_version`",
      "data: invalid length 0, expected struct StoredPolicyQualification with 10 elements");
  // Seven positions; the empty object reports `device_kind`.
  catalogue_entry<QualifiedHardwareSignature>(
      "QualifiedHardwareSignature", "data: missing field `device_kind`",
      "data: invalid length 0, expected struct QualifiedHardwareSignature with 7 elements");
  // Seven positions, the same count as the hardware signature; only the first required field
  // differs.
  catalogue_entry<QualifiedRuntimeSignature>(
      "QualifiedRuntimeSignature", "data: missing field `corvanti_version`",
      "data: invalid length 0, expected struct QualifiedRuntimeSignature with 7 elements");
  // Five positions, with `model_ref` reported first.
  catalogue_entry<QualifiedArtifactSignature>(
      "QualifiedArtifactSignature", "data: missing field `model_ref`",
      "data: invalid length 0, expected struct QualifiedArtifactSignature with 5 elements");
  // Eight positions, with `gate` reported first.
  catalogue_entry<StoredQualificationResult>(
      "StoredQualificationResult", "data: missing field `gate`",
      "data: invalid length 0, expected struct StoredQualificationResult with 8 elements");
  // Retrieval, the identity and the snapshot.
  catalogue_entry<IndexStartRequest>("IndexStartRequest", "data: missing field `workspace_id`",
                                     "data: invalid length 0, expected struct IndexStartRequest with 17 elements");
  // Each retrieval body from here to the delete request reports `workspace_id` as its first
  // missing field.
  catalogue_entry<IndexCancelRequest>("IndexCancelRequest", "data: missing field `workspace_id`",
                                      "data: invalid length 0, expected struct IndexCancelRequest with 2 elements");
  // Five positions.
  catalogue_entry<SearchRequest>("SearchRequest", "data: missing field `workspace_id`",
                                 "data: invalid length 0, expected struct SearchRequest with 5 elements");
  // Three positions.
  catalogue_entry<ChunksRequest>("ChunksRequest", "data: missing field `workspace_id`",
                                 "data: invalid length 0, expected struct ChunksRequest with 3 elements");
  // Five positions, the same count as SearchRequest.
  catalogue_entry<RenameRequest>("RenameRequest", "data: missing field `workspace_id`",
                                 "data: invalid length 0, expected struct RenameRequest with 5 elements");
  // Second type named DeleteRequest, in another namespace; two positions.
  catalogue_entry<routes::rag::DeleteRequest>("DeleteRequest", "data: missing field `workspace_id`",
                                              "data: invalid length 0, expected struct DeleteRequest with 2 elements");
  // At 18 positions this is the widest record in the catalogue, one more than ChatRequest and
  // IndexStartRequest.
  catalogue_entry<EmbedIdentityIn>("EmbedIdentityIn", "data: missing field `provider`",
                                   "data: invalid length 0, expected struct EmbedIdentityIn with 18 elements");
  // Thirteen positions, with `workspace_id` reported first.
  catalogue_entry<IndexProgressSnapshot>("IndexProgressSnapshot", "data: missing field `workspace_id`",
                                         "data: invalid length 0, expected struct IndexProgressSnapshot with 13 elements");
  // History and conversations.
  catalogue_entry<HistoryRequest>("HistoryRequest", "data: missing field `project`",
                                  "data: invalid length 0, expected struct HistoryRequest with 4 elements");
  // Single position, so the singular "element" again.
  catalogue_entry<ConvQuery>("ConvQuery", "data: missing field `project`",
                             "data: invalid length 0, expected struct ConvQuery with 1 element");
  // The conversation bodies from here on all report `project` as their first missing field.
  catalogue_entry<CreateConvRequest>("CreateConvRequest", "data: missing field `project`",
                                     "data: invalid length 0, expected struct CreateConvRequest with 2 elements");
  // Two positions.
  catalogue_entry<DeleteConvRequest>("DeleteConvRequest", "data: missing field `project`",
                                     "data: invalid length 0, expected struct DeleteConvRequest with 2 elements");
  // Two positions.
  catalogue_entry<SetActiveConvRequest>("SetActiveConvRequest", "data: missing field `project`",
                                        "data: invalid length 0, expected struct SetActiveConvRequest with 2 elements");
  // Three positions, one more than its neighbours.
  catalogue_entry<RenameConvRequest>("RenameConvRequest", "data: missing field `project`",
                                     "data: invalid length 0, expected struct RenameConvRequest with 3 elements");
  // Two positions.
  catalogue_entry<AutoArchiveRequest>("AutoArchiveRequest", "data: missing field `project`",
                                      "data: invalid length 0, expected struct AutoArchiveRequest with 2 elements");
  // Two positions.
  catalogue_entry<AutoDeleteRequest>("AutoDeleteRequest", "data: missing field `project`",
                                     "data: invalid length 0, expected struct AutoDeleteRequest with 2 elements");
  // Workspaces, memory, code graph and git.
  catalogue_entry<RegisterRequest>("RegisterRequest", "data: missing field `roots`",
                                   "data: invalid length 1, expected struct RegisterRequest with 2 elements");
  // Single position, singular "element".
  catalogue_entry<InvalidateRequest>("InvalidateRequest", "data: missing field `workspace_id`",
                                     "data: invalid length 0, expected struct InvalidateRequest with 1 element");
  // Single position, singular "element".
  catalogue_entry<WorkspaceBody>("WorkspaceBody", "data: missing field `workspace_id`",
                                 "data: invalid length 0, expected struct WorkspaceBody with 1 element");
  // Every field defaulted: both empty forms give "ok".
  catalogue_entry<BackupBody>("BackupBody", "ok", "ok");
  // Both empty forms give "ok".
  catalogue_entry<ResetBody>("ResetBody", "ok", "ok");
  // Reports length 2 of 3: an empty array passes positions 0 and 1 and stops at index 2, while the
  // object form names `items` as missing.
  catalogue_entry<UpsertBody>("UpsertBody", "data: missing field `items`",
                              "data: invalid length 2, expected struct UpsertBody with 3 elements");
  // Same pattern as UpsertBody: length 2 of 3, and `items` missing in object form.
  catalogue_entry<ImportBody>("ImportBody", "data: missing field `items`",
                              "data: invalid length 2, expected struct ImportBody with 3 elements");
  // Four positions, with `kind` reported first.
  catalogue_entry<MemoryCandidate>("MemoryCandidate", "data: missing field `kind`",
                                   "data: invalid length 0, expected struct MemoryCandidate with 4 elements");
  // Eight positions, with `id` reported first.
  catalogue_entry<MemoryItem>("MemoryItem", "data: missing field `id`",
                              "data: invalid length 0, expected struct MemoryItem with 8 elements");
  // Two positions, with `workspace_id` reported first.
  catalogue_entry<PersistBody>("PersistBody", "data: missing field `workspace_id`",
                               "data: invalid length 0, expected struct PersistBody with 2 elements");
  // Six positions, with `nodes` reported first.
  catalogue_entry<CpgGraphDto>("CpgGraphDto", "data: missing field `nodes`",
                               "data: invalid length 0, expected struct CpgGraphDto with 6 elements");
  // Seven positions, with `id` reported first.
  catalogue_entry<CpgNodeDto>("CpgNodeDto", "data: missing field `id`",
                              "data: invalid length 0, expected struct CpgNodeDto with 7 elements");
  // Three positions, with `from_node` reported first.
  catalogue_entry<CpgEdgeDto>("CpgEdgeDto", "data: missing field `from_node`",
                              "data: invalid length 0, expected struct CpgEdgeDto with 3 elements");
  // Three positions, with `path` reported first.
  catalogue_entry<GitCommitRequest>("GitCommitRequest", "data: missing field `path`",
                                    "data: invalid length 0, expected struct GitCommitRequest with 3 elements");
}

}  // namespace
