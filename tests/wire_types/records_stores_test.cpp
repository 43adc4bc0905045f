// Record catalogue, store family: the history and conversation bodies and the workspace, memory,
// code-graph and git bodies. Positions are left out here.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/wire_records.hpp"
#include "wire_types/git.hpp"
#include "wire_types/graph.hpp"
#include "wire_types/history.hpp"
#include "wire_types/memory.hpp"
#include "wire_types/workspaces.hpp"

namespace {

using namespace wire_test;

// ---- history and conversation bodies ------------------------------------------------------------------

TEST(WireRecords, HistoryAndConversationBodies) {
  using H = wire_types::HistoryRequest;
  // An absent conv_id and an explicit null both leave the optional conversation empty, so the
  // first two bodies equal the same four-field record.
  EXPECT_EQ(decoded<H>(R"({"project":"p","role":"user","content":"c"})"), (H{"p", "user", "c", {}}));
  EXPECT_EQ(decoded<H>(R"({"project":"p","role":"user","content":"c","conv_id":null})"), (H{"p", "user", "c", {}}));
  // In the array form the fourth element must be present, even as null; the refusal of a
  // three-element array in the table below shows this.
  EXPECT_EQ(decoded<H>(R"(["p","user","c",null])"), (H{"p", "user", "c", {}}));
  EXPECT_EQ(decoded<H>(R"(["p","user","c","k"])"), (H{"p", "user", "c", "k"}));
  EXPECT_EQ(decoded<wire_types::CreateConvRequest>(R"({"project":"p"})"), (wire_types::CreateConvRequest{"p", {}}));
  EXPECT_EQ(decoded<wire_types::CreateConvRequest>(R"(["p","t"])"), (wire_types::CreateConvRequest{"p", "t"}));
  EXPECT_EQ(decoded<wire_types::ConvQuery>(R"(["p"])"), wire_types::ConvQuery{"p"});
  EXPECT_EQ(decoded<wire_types::DeleteConvRequest>(R"(["p","c"])"), (wire_types::DeleteConvRequest{"p", "c"}));
  EXPECT_EQ(decoded<wire_types::SetActiveConvRequest>(R"({"conv_id":"c","project":"p"})"),
            (wire_types::SetActiveConvRequest{"p", "c"}));
  EXPECT_EQ(decoded<wire_types::RenameConvRequest>(R"(["p","c",""])"), (wire_types::RenameConvRequest{"p", "c", ""}));
  EXPECT_EQ(decoded<wire_types::AutoArchiveRequest>(R"(["p",0])"), (wire_types::AutoArchiveRequest{"p", 0}));
  EXPECT_EQ(decoded<wire_types::AutoDeleteRequest>(R"({"project":"p","days":4294967295})"),
            (wire_types::AutoDeleteRequest{"p", 4294967295u}));

  // A second conv_id is refused even when the first copy was null, so a null still counts as the
  // key having been given. Empty strings pass, since only types are checked. A fifth array element
  // is a syntax error, not a data error.
  check_table<H>(
      {
          {R"(["p","r","c"])", "data: invalid length 3, expected struct HistoryRequest with 4 elements"},
          {R"({"project":"p","content":"c"})", "data: missing field `role`"},
          {R"({"project":"p","role":"r","content":"c","conv_id":null,"conv_id":"k"})", "data: duplicate field `conv_id`"},
          {R"({"project":"","role":"","content":""})", "ok"},
          {R"(["p","r","c",null,null])", "syntax: trailing characters"},
      },
      false);
  check_table<wire_types::CreateConvRequest>(
      {{R"(["p"])", "data: invalid length 1, expected struct CreateConvRequest with 2 elements"}}, false);
  // ConvQuery has one field, so a body that is a string, number, boolean or null is refused by
  // type before any key is looked at.
  check_table<wire_types::ConvQuery>(
      {
          {"[]", "data: invalid length 0, expected struct ConvQuery with 1 element"},
          {R"("p")", "data: invalid type: string \"p\", expected struct ConvQuery"},
          {"7", "data: invalid type: integer `7`, expected struct ConvQuery"},
          {"false", "data: invalid type: boolean `false`, expected struct ConvQuery"},
          {"null", "data: invalid type: null, expected struct ConvQuery"},
      },
      false);
  // Keys are matched exactly: "convId" is an unknown key and is skipped, so the object reports
  // conv_id as missing.
  check_table<wire_types::DeleteConvRequest>(
      {
          {R"({"project":"p","convId":"c"})", "data: missing field `conv_id`"},
          {R"(["p"])", "data: invalid length 1, expected struct DeleteConvRequest with 2 elements"},
      },
      false);
  check_table<wire_types::SetActiveConvRequest>(
      {{R"(["p"])", "data: invalid length 1, expected struct SetActiveConvRequest with 2 elements"}}, false);
  // A title may be empty but not null; the null is refused with the field name as its path.
  check_table<wire_types::RenameConvRequest>(
      {
          {R"({"project":"p","conv_id":"c"})", "data: missing field `title`"},
          {R"(["p","c"])", "data: invalid length 2, expected struct RenameConvRequest with 3 elements"},
          {R"({"project":"p","conv_id":"c","title":null})", "data: title: invalid type: null, expected a string"},
      },
      false);
  // days is an unsigned 32-bit count: -1 and 4294967296 (one past 4294967295) are refused by
  // value, while a numeric string or a fraction is refused by type.
  check_table<wire_types::AutoArchiveRequest>(
      {
          {R"({"project":"p","days":-1})", "data: days: invalid value: integer `-1`, expected u32"},
          {R"({"project":"p","days":4294967296})", "data: days: invalid value: integer `4294967296`, expected u32"},
          {R"({"project":"p","days":"30"})", "data: days: invalid type: string \"30\", expected u32"},
          {R"({"project":"p","days":30.5})", "data: days: invalid type: floating point `30.5`, expected u32"},
          {R"(["p"])", "data: invalid length 1, expected struct AutoArchiveRequest with 2 elements"},
      },
      false);
  check_table<wire_types::AutoDeleteRequest>(
      {
          {R"({"project":"p"})", "data: missing field `days`"},
          {R"(["p"])", "data: invalid length 1, expected struct AutoDeleteRequest with 2 elements"},
      },
      false);

  using namespace wire_types;
  // Each of these eight records has `project` as its first required key, so an empty object gives
  // the same refusal for all of them, and a repeated project is refused for each.
  check_each<HistoryRequest, ConvQuery, CreateConvRequest, DeleteConvRequest, SetActiveConvRequest, RenameConvRequest,
             AutoArchiveRequest, AutoDeleteRequest>({"{}", "data: missing field `project`"});
  check_each<HistoryRequest, ConvQuery, CreateConvRequest, DeleteConvRequest, SetActiveConvRequest, RenameConvRequest,
             AutoArchiveRequest, AutoDeleteRequest>({R"({"project":"p","project":"p"})", "data: duplicate field `project`"});
}

// ---- workspace, memory, code-graph and git bodies ---------------------------------------------------------

TEST(WireRecords, WorkspaceMemoryGraphAndGitBodies) {
  using namespace wire_types;
  // Every BackupBody field is defaulted, so an empty object, an empty array and a one-element
  // array all decode.
  EXPECT_EQ(decoded<BackupBody>("{}"), BackupBody{});
  EXPECT_EQ(decoded<BackupBody>("[]"), BackupBody{});
  EXPECT_EQ(decoded<BackupBody>(R"(["w"])"), BackupBody{"w"});
  EXPECT_EQ(decoded<ResetBody>("[]"), ResetBody{});
  EXPECT_EQ(decoded<ResetBody>(R"({"scope":"global"})"), (ResetBody{{}, "global"}));
  EXPECT_EQ(decoded<WorkspaceBody>(R"(["ws"])"), WorkspaceBody{"ws"});
  // Both types require workspace_id, so an empty object reports that key.
  check_each<WorkspaceBody, InvalidateRequest>({"{}", "data: missing field `workspace_id`"});
  // The camelCase spelling workspaceId is not an alternative key for WorkspaceBody: it is skipped
  // as unknown and workspace_id is reported missing.
  check_table<WorkspaceBody>(
      {
          {"[]", "data: invalid length 0, expected struct WorkspaceBody with 1 element"},
          {R"(["w","x"])", "syntax: trailing characters"},
          {R"({"workspaceId":"w"})", "data: missing field `workspace_id`"},
      },
      false);
  check_table<BackupBody>({{R"(["w",null])", "syntax: trailing characters"}}, false);
  check_table<ResetBody>({{R"({"workspace_id":5})", "data: workspace_id: invalid type: integer `5`, expected a string"}},
                         false);

  // A three-element array stops before the conversation id, which then defaults; in the object
  // form that field is spelled conversationId.
  EXPECT_EQ(decoded<MemoryCandidate>(R"(["fact","k","v"])"), (MemoryCandidate{"fact", "k", "v", {}}));
  EXPECT_EQ(decoded<MemoryCandidate>(R"({"kind":"fact","key":"k","value":"v","conversationId":"c"})"),
            (MemoryCandidate{"fact", "k", "v", "c"}));
  // The snake_case conversation_id is an unknown key, so a wrong-typed value under it is skipped
  // and the body still decodes.
  check_table<MemoryCandidate>(
      {
          {R"(["fact","k"])", "data: invalid length 2, expected struct MemoryCandidate with 4 elements"},
          {R"({"kind":"fact","key":"k","value":"v","conversation_id":5})", "ok"},
          {R"({"kind":"fact","value":"v"})", "data: missing field `key`"},
      },
      false);
  // The timestamps and the use count carry the signed 64-bit extremes, to check they come through
  // both forms without narrowing.
  const MemoryItem item{"i", "fact", "k", "v", -1, kI64Max, kI64Min, std::nullopt};
  EXPECT_EQ(decoded<MemoryItem>(R"(["i","fact","k","v",-1,9223372036854775807,-9223372036854775808])"), item);
  EXPECT_EQ(decoded<MemoryItem>(R"({"useCount":-9223372036854775808,"lastUsedAt":9223372036854775807,"createdAt":-1,)"
                                R"("value":"v","key":"k","kind":"fact","id":"i","conversationId":null})"),
            item);
  // Keys are camelCase only: created_at does not fill createdAt. The counts accept integers only,
  // refusing 2.0 by type even though it is whole, and refusing the string "1".
  check_table<MemoryItem>(
      {
          {R"(["i","fact","k","v",1,2])", "data: invalid length 6, expected struct MemoryItem with 8 elements"},
          {R"({"id":"i","kind":"f","key":"k","value":"v","created_at":1,"lastUsedAt":2,"useCount":3})",
           "data: missing field `createdAt`"},
          {R"({"id":"i","kind":"f","key":"k","value":"v","createdAt":1,"lastUsedAt":2})", "data: missing field `useCount`"},
          {R"({"useCount":2.0})", "data: useCount: invalid type: floating point `2.0`, expected i64"},
          {R"({"createdAt":"1"})", "data: createdAt: invalid type: string \"1\", expected i64"},
      },
      false);
  // Stored and answered: declaration order written directly, byte order once converted; a missing
  // conversation is null.
  EXPECT_EQ(to_compact(item).value(),
            R"({"id":"i","kind":"fact","key":"k","value":"v","createdAt":-1,"lastUsedAt":9223372036854775807,)"
            R"("useCount":-9223372036854775808,"conversationId":null})");
  // Going through to_json_value first puts the fields into an object whose keys come out sorted,
  // so conversationId now leads instead of id.
  EXPECT_EQ(to_compact(to_json_value(item).value()).value(),
            R"({"conversationId":null,"createdAt":-1,"id":"i","key":"k","kind":"fact","lastUsedAt":9223372036854775807,)"
            R"("useCount":-9223372036854775808,"value":"v"})");
  MemoryItem with_conv = item;
  with_conv.conversation_id = "c\"1";
  with_conv.value = "line\nnext \xC3\xA9";
  // A quote in the conversation id and a line feed and non-ASCII bytes in the value must survive
  // escaping on the way out and reading back.
  EXPECT_EQ(decode_document<MemoryItem>(to_compact(with_conv).value()).value(), with_conv);

  EXPECT_EQ(decoded<UpsertBody>(R"({"items":[]})"), UpsertBody{});
  EXPECT_EQ(decoded<ImportBody>(R"({"items":[]})"), ImportBody{});
  // The UpsertBody array holds two leading optional fields, given here as null and "s", then its
  // items, each a MemoryCandidate in array form.
  EXPECT_EQ(decoded<UpsertBody>(R"([null,"s",[["fact","k","v",null]]])"), (UpsertBody{{}, "s", {{"fact", "k", "v", {}}}}));
  EXPECT_EQ(decoded<ImportBody>(R"({"workspace_id":"w","items":[["i","fact","k","v",-1,9223372036854775807,-9223372036854775808]]})"),
            (ImportBody{"w", {}, {item}}));
  check_each<UpsertBody, ImportBody>({R"({"items":null})", "data: items: invalid type: null, expected a sequence"});
  check_each<UpsertBody, ImportBody>({R"({"workspace_id":"w"})", "data: missing field `items`"});
  // An empty array reports length 2: the two defaulted leading fields are passed over and items,
  // at index 2, is the first element the array form needs.
  check_table<UpsertBody>({{"[]", "data: invalid length 2, expected struct UpsertBody with 3 elements"},
                           {R"({"items":[{"kind":"fact"}]})", "data: items[0]: missing field `key`"}},
                          false);
  // A refusal inside an item carries the item index and the field in its path, as
  // items[0].useCount.
  check_table<ImportBody>({{"[]", "data: invalid length 2, expected struct ImportBody with 3 elements"},
                           {R"({"items":[{"useCount":2.0}]})", "data: items[0].useCount: invalid type: floating point `2.0`, expected i64"}},
                          false);

  // language is optional and absent here, so it stays nullopt; the line numbers are signed 64-bit.
  EXPECT_EQ(decoded<CpgNodeDto>(R"({"id":"n","node_type":"fn","name":"f","file_path":"a","start_line":1,"end_line":2})"),
            (CpgNodeDto{"n", "fn", "f", "a", 1, 2, std::nullopt}));
  // A six-element array passes because the seventh field, language, may be left off the end, while
  // five elements stop before the required end_line.
  check_table<CpgNodeDto>(
      {
          {R"({"id":"n","node_type":"fn","name":"f","file_path":"a","start_line":1})", "data: missing field `end_line`"},
          {R"(["n","fn","f","a",1])", "data: invalid length 5, expected struct CpgNodeDto with 7 elements"},
          {R"(["n","fn","f","a",1,2])", "ok"},
      },
      false);
  check_table<CpgEdgeDto>({{R"(["a","b"])", "data: invalid length 2, expected struct CpgEdgeDto with 3 elements"}}, false);
  // The graph array needs all six elements; the sixth is symbol_count.
  check_table<CpgGraphDto>({{R"([[],[],"p",0,0])", "data: invalid length 5, expected struct CpgGraphDto with 6 elements"},
                            {R"([[],[],"p",0,0,0])", "ok"}},
                           false);
  // graph may not be null: it must be a full CpgGraphDto.
  check_table<PersistBody>({{R"(["w"])", "data: invalid length 1, expected struct PersistBody with 2 elements"},
                            {R"({"workspace_id":"w","graph":null})", "data: graph: invalid type: null, expected struct CpgGraphDto"}},
                           false);
  EXPECT_EQ(to_compact(CpgNodeDto{"n", "fn", "f", "a", kI64Min, kI64Max, std::nullopt}).value(),
            R"({"id":"n","node_type":"fn","name":"f","file_path":"a","start_line":-9223372036854775808,)"
            R"("end_line":9223372036854775807,"language":null})");
  // One node, one edge and a negative built_at check field order and nesting on the way out and
  // back.
  const CpgGraphDto graph{{{"n", "fn", "f", "a.rs", 1, 2, "rust"}}, {{"n", "m", "calls"}}, "p", -1, 0, 3};
  const std::string graph_text =
      R"({"nodes":[{"id":"n","node_type":"fn","name":"f","file_path":"a.rs","start_line":1,"end_line":2,"language":"rust"}],)"
      R"("edges":[{"from_node":"n","to_node":"m","edge_type":"calls"}],"project_path":"p","built_at":-1,"file_count":0,)"
      R"("symbol_count":3})";
  EXPECT_EQ(to_compact(graph).value(), graph_text);
  EXPECT_EQ(decode_document<CpgGraphDto>(graph_text).value(), graph);

  // files is optional: null leaves it empty, while a single string is refused rather than being
  // taken as a one-item list.
  EXPECT_EQ(decoded<GitCommitRequest>(R"({"path":"p","message":"m","files":null})"), (GitCommitRequest{"p", "m", {}}));
  EXPECT_EQ(decoded<GitCommitRequest>(R"(["p","m",["a.txt"]])"),
            (GitCommitRequest{"p", "m", std::vector<std::string>{"a.txt"}}));
  check_table<GitCommitRequest>(
      {
          {R"({"path":"p","message":"m","files":"a.txt"})", "data: files: invalid type: string \"a.txt\", expected a sequence"},
          {R"(["p","m"])", "data: invalid length 2, expected struct GitCommitRequest with 3 elements"},
          {R"(["p","m",null])", "ok"},
          {R"({"path":"p"})", "data: missing field `message`"},
      },
      false);
}

}  // namespace
