// Record catalogue, retrieval family: the index, search and chunk bodies, the stored embedding identity
// and the stored progress snapshot of an index run. Positions are left out here.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/wire_records.hpp"
#include "wire_types/documents.hpp"
#include "wire_types/ollama.hpp"
#include "wire_types/rag.hpp"

namespace {

using namespace wire_test;

// ---- retrieval bodies -------------------------------------------------------------------------------

const char* const kIdentityObject =
    R"({"provider":"ollama","family":"nomic-bert","model":"nomic-embed-text","tag":"latest","dimension":768,)"
    R"("chunkingStrategy":"lines","chunkSize":160,"overlap":8,"schemaVersion":"1","pipelineVersion":"2e.1","identityKey":"ik"})";

// Request bodies take either snake_case or camelCase keys; each alternative fills the field of its
// snake_case primary and counts as a duplicate of it.
TEST(WireRecords, RetrievalBodies) {
  using S = wire_types::IndexStartRequest;
  S minimal_start;
  minimal_start.workspace_id = "w";
  // camelCase and snake_case for the workspace id give the same record.
  EXPECT_EQ(decoded<S>(R"({"workspaceId":"w"})"), minimal_start);
  EXPECT_EQ(decoded<S>(R"({"workspace_id":"w"})"), minimal_start);
  // Four positional elements are enough here and the remaining thirteen members take their
  // defaults; the table below shows shorter arrays refused.
  EXPECT_EQ(decoded<S>(R"(["w",null,null,null])"), minimal_start);
  // Built in field order, so it matches both the keyed object and the 17-element array below;
  // kU64Max fills max_file_size.
  S full{"w", std::vector<std::string>{"/r"}, std::vector<std::string>{}, "1", std::vector<std::string>{"id"}, "e", "full",
         std::vector<std::string>{"a.rs"}, 160, 8, decoded<wire_types::EmbedIdentityIn>(kIdentityObject), kU64Max, 1,
         2, 3, 4, 5};
  EXPECT_EQ(decoded<S>(std::string(R"({"workspaceId":"w","roots":["/r"],"excludes":[],"policyVersion":"1","rootIds":["id"],)"
                                   R"("embedModel":"e","mode":"full","changedPaths":["a.rs"],"chunkLines":160,"chunkOverlap":8,)"
                                   R"("embeddingIdentity":)") +
                       kIdentityObject +
                       R"(,"maxFileSize":18446744073709551615,"maxChunkBytes":1,"maxChunkChars":2,"overlapChars":3,)"
                       R"("maxChunksPerFile":4,"maxConcurrency":5})"),
            full);
  EXPECT_EQ(decoded<S>(std::string(R"(["w",["/r"],[],"1",["id"],"e","full",["a.rs"],160,8,)") + kIdentityObject +
                       R"(,18446744073709551615,1,2,3,4,5])"),
            full);
  // An explicit null identity reads as absent.
  EXPECT_FALSE(decoded<S>(R"({"workspace_id":"w","embeddingIdentity":null})").identity.has_value());
  // A primary key and its alternative collide as a duplicate named by the primary; 2^64 is read as
  // a float and so refused by type; a null excludes is fine while the bad roots entry is reported
  // with its index.
  check_table<S>(
      {
          {R"({"workspaceId":"a","workspace_id":"a"})", "data: duplicate field `workspace_id`"},
          {R"({"workspace_id":"w","maxConcurrency":1,"max_concurrency":1})", "data: duplicate field `max_concurrency`"},
          {R"({"workspace_id":"w","identity":null,"embeddingIdentity":null})", "data: duplicate field `identity`"},
          {R"({"workspace_id":"w","policy_version":null,"policyVersion":"1"})", "data: duplicate field `policy_version`"},
          {R"(["w"])", "data: invalid length 2, expected struct IndexStartRequest with 17 elements"},
          {R"(["w",null])", "data: invalid length 2, expected struct IndexStartRequest with 17 elements"},
          {R"(["w",null,null])", "data: invalid length 3, expected struct IndexStartRequest with 17 elements"},
          {R"(["w",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
           "syntax: trailing characters"},
          {"{}", "data: missing field `workspace_id`"},
          {R"({"workspace_id":"w","chunk_lines":-1})", "data: chunk_lines: invalid value: integer `-1`, expected usize"},
          {R"({"workspace_id":"w","chunkLines":1.5})", "data: chunkLines: invalid type: floating point `1.5`, expected usize"},
          {R"({"workspace_id":"w","max_file_size":-1})", "data: max_file_size: invalid value: integer `-1`, expected u64"},
          {R"({"workspace_id":"w","maxConcurrency":18446744073709551616})",
           "data: maxConcurrency: invalid type: floating point `1.8446744073709552e+19`, expected usize"},
          {R"({"workspace_id":"w","identity":{}})", "data: identity: missing field `provider`"},
          {R"({"workspace_id":"w","embeddingIdentity":{}})", "data: embeddingIdentity: missing field `provider`"},
          {R"({"workspace_id":"w","identity":{"dimension":"768"}})",
           "data: identity.dimension: invalid type: string \"768\", expected i64"},
          {R"({"workspace_id":"w","embeddingIdentity":[]})",
           "data: embeddingIdentity: invalid length 0, expected struct EmbedIdentityIn with 18 elements"},
          {R"({"workspace_id":"w","excludes":null,"roots":[1]})", "data: roots[0]: invalid type: integer `1`, expected a string"},
          {R"({"workspace_id":"w","mode":5})", "data: mode: invalid type: integer `5`, expected a string"},
      },
      false);
  // Each of the other alternative keys fills the field of its primary key, which messages name; the
  // field's kind shows in the refusal of a boolean.
  struct OtherKey {
    // The primary snake_case key, which messages name for duplicates.
    const char* key;
    // The camelCase alternative accepted for the same field.
    const char* other;
    // The expected-type wording the decoder prints for this field.
    const char* kind;
  };
  // Thirteen key pairs, each paired with the kind its field is read as.
  const OtherKey other_keys[] = {
      {"policy_version", "policyVersion", "a string"},     {"root_ids", "rootIds", "a sequence"},
      {"embed_model", "embedModel", "a string"},           {"changed_paths", "changedPaths", "a sequence"},
      {"chunk_lines", "chunkLines", "usize"},              {"chunk_overlap", "chunkOverlap", "usize"},
      {"identity", "embeddingIdentity", "struct EmbedIdentityIn"},
      {"max_file_size", "maxFileSize", "u64"},             {"max_chunk_bytes", "maxChunkBytes", "usize"},
      {"max_chunk_chars", "maxChunkChars", "usize"},       {"overlap_chars", "overlapChars", "usize"},
      {"max_chunks_per_file", "maxChunksPerFile", "usize"}, {"max_concurrency", "maxConcurrency", "usize"}};
  // Either order of the pair reports a duplicate under the primary name, while a type error names
  // whichever key was actually written.
  for (const auto& [key, other, kind] : other_keys) {
    const std::string k(key), o(other), head = R"({"workspace_id":"w",")";
    check_table<S>({{head + o + R"(":null,")" + k + R"(":null})", "data: duplicate field `" + k + "`"},
                    {head + k + R"(":null,")" + o + R"(":null})", "data: duplicate field `" + k + "`"},
                    {head + k + R"(":true})", "data: " + k + ": invalid type: boolean `true`, expected " + kind},
                    {head + o + R"(":true})", "data: " + o + ": invalid type: boolean `true`, expected " + kind}},
                   false);
  }

  using C = wire_types::IndexCancelRequest;
  // The cancel request also accepts camelCase keys, with the same result.
  EXPECT_EQ(decoded<C>(R"({"runId":"r","workspaceId":"w"})"), decoded<C>(R"({"run_id":"r","workspace_id":"w"})"));
  // A one-element array leaves the run id absent; the empty array below is refused.
  EXPECT_EQ(decoded<C>(R"(["w"])"), (C{"w", {}}));
  EXPECT_EQ(decoded<C>(R"(["w","r"])"), (C{"w", "r"}));
  check_table<C>(
      {
          {"[]", "data: invalid length 0, expected struct IndexCancelRequest with 2 elements"},
          {R"({"workspace_id":"w","runId":"a","run_id":"b"})", "data: duplicate field `run_id`"},
          {R"({"run_id":"r"})", "data: missing field `workspace_id`"},
      },
      false);

  using Q = wire_types::SearchRequest;
  // Only workspace and query are required; limit, root ids and embed model default.
  EXPECT_EQ(decoded<Q>(R"(["w","q"])"), (Q{"w", "q", {}, {}, {}}));
  // The positional order is workspace_id, query, limit, root_ids, embed_model, matching the keyed
  // form in any key order.
  EXPECT_EQ(decoded<Q>(R"(["w","q",10,["r"],"e"])"),
            decoded<Q>(R"({"embed_model":"e","root_ids":["r"],"limit":10,"query":"q","workspace_id":"w"})"));
  // The search request has no camelCase alternatives: workspaceId leaves workspace_id missing, and
  // rootIds is an unknown key skipped whatever its value, as are the nested unknown values. A
  // limit of 0 is accepted and 2^32 is out of u32 range.
  check_table<Q>(
      {
          {R"({"workspaceId":"w","query":"q"})", "data: missing field `workspace_id`"},
          {R"(["w"])", "data: invalid length 1, expected struct SearchRequest with 5 elements"},
          {R"({"workspace_id":"w","query":"q","limit":-1})", "data: limit: invalid value: integer `-1`, expected u32"},
          {R"({"workspace_id":"w","query":"q","limit":4294967296})",
           "data: limit: invalid value: integer `4294967296`, expected u32"},
          {R"({"workspace_id":"w","query":"q","limit":10.0})", "data: limit: invalid type: floating point `10.0`, expected u32"},
          {R"({"workspace_id":"w","query":"q","limit":0})", "ok"},
          {R"({"workspace_id":"w","x":{"a":[1,{"b":null}],"c":"d"},"query":"q","y":[[[]]]})", "ok"},
          {R"({"workspace_id":"w","query":"q","rootIds":5})", "ok"},
      },
      false);

  using K = wire_types::ChunksRequest;
  // The chunk limit defaults to absent when the array stops after the path.
  EXPECT_EQ(decoded<K>(R"(["w","p"])"), (K{"w", "p", {}}));
  EXPECT_EQ(decoded<K>(R"({"workspace_id":"w","path":"p","limit":3})"), (K{"w", "p", 3}));
  check_table<K>(
      {
          {R"("x")", "data: invalid type: string \"x\", expected struct ChunksRequest"},
          {"5", "data: invalid type: integer `5`, expected struct ChunksRequest"},
          {R"(["w"])", "data: invalid length 1, expected struct ChunksRequest with 3 elements"},
          {R"({"workspace_id":"w"})", "data: missing field `path`"},
      },
      false);

  using R = wire_types::RenameRequest;
  // Relative path and root default when only three positional elements are given.
  EXPECT_EQ(decoded<R>(R"(["w","a","b"])"), (R{"w", "a", "b", {}, {}}));
  EXPECT_EQ(decoded<R>(R"(["w","a","b","rel","root"])"), (R{"w", "a", "b", "rel", "root"}));
  // oldPath is not an alternative for old_path here, so it is skipped as unknown.
  check_table<R>(
      {
          {R"({"workspace_id":"w"})", "data: missing field `old_path`"},
          {R"({"workspace_id":"w","old_path":"a","relative_path":"r"})", "data: missing field `new_path`"},
          {R"(["w","a"])", "data: invalid length 2, expected struct RenameRequest with 5 elements"},
          {R"({"workspace_id":"w","old_path":"a","new_path":"b","oldPath":1})", "ok"},
      },
      false);

  using D = routes::rag::DeleteRequest;
  // An empty paths list is accepted, but the list itself is required and cannot be null.
  EXPECT_EQ(decoded<D>(R"({"workspace_id":"w","paths":[]})"), (D{"w", {}}));
  EXPECT_EQ(decoded<D>(R"(["w",["a","b"]])"), (D{"w", {"a", "b"}}));
  check_table<D>(
      {
          {R"({"workspace_id":"w","paths":null})", "data: paths: invalid type: null, expected a sequence"},
          {R"(["w"])", "data: invalid length 1, expected struct DeleteRequest with 2 elements"},
          {R"({"paths":[]})", "data: missing field `workspace_id`"},
      },
      false);

  // All six request types require workspace_id, so an empty object fails the same way for each.
  check_each<S, C, Q, K, R, D>({"{}", "data: missing field `workspace_id`"});
}

// ---- embedding identity --------------------------------------------------------------------------------

TEST(WireRecords, EmbeddingIdentity) {
  using I = wire_types::EmbedIdentityIn;
  // Eighteen members in declaration order; quantization and instruction are left absent.
  const I nomic{"ollama", "nomic-bert", "nomic-embed-text", "latest", "sha256:abc", std::nullopt, 768, "l2",
                std::nullopt, "search_query: ", "search_document: ", "mean", "lines", 160, 8, "1", "2e.1", "ik"};
  // The stored text: compact, the 18 keys in declaration order, null for what is not given.
  const std::string nomic_text =
      R"({"provider":"ollama","family":"nomic-bert","model":"nomic-embed-text","tag":"latest","digestOrRevision":"sha256:abc",)"
      R"("quantization":null,"dimension":768,"normalization":"l2","instruction":null,"queryPrefix":"search_query: ",)"
      R"("documentPrefix":"search_document: ","pooling":"mean","chunkingStrategy":"lines","chunkSize":160,"overlap":8,)"
      R"("schemaVersion":"1","pipelineVersion":"2e.1","identityKey":"ik"})";
  // The stored text is compact, keeps all 18 keys in declaration order and writes absent members
  // as null.
  EXPECT_EQ(wire_types::to_compact(nomic).value(), nomic_text);
  EXPECT_EQ(wire_types::read_embed_identity(nomic_text).value(), nomic);

  // Edge values: quotes and backslash, an empty family, control characters, DEL, multibyte text,
  // the i64 minimum dimension, the i64 maximum chunk size, a negative overlap and a key with
  // surrounding spaces.
  const I extreme{"a\"b\\c", "", "m\x01", "t\x1f\t\n\r\b\f/\x7f", "\xC3\xA9\xF0\x9D\x84\x9E", std::nullopt, kI64Min,
                  std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, "lines", kI64Max, -1, "1", "2", "  key  "};
  const std::string extreme_text =
      R"({"provider":"a\"b\\c","family":"","model":"m\u0001","tag":"t\u001f\t\n\r\b\f/)"
      "\x7f"
      R"(","digestOrRevision":")"
      "\xC3\xA9\xF0\x9D\x84\x9E"
      R"(","quantization":null,"dimension":-9223372036854775808,"normalization":null,"instruction":"",)"
      R"("queryPrefix":null,"documentPrefix":null,"pooling":null,"chunkingStrategy":"lines",)"
      R"("chunkSize":9223372036854775807,"overlap":-1,"schemaVersion":"1","pipelineVersion":"2","identityKey":"  key  "})";
  EXPECT_EQ(wire_types::to_compact(extreme).value(), extreme_text);
  EXPECT_EQ(wire_types::read_embed_identity(extreme_text).value(), extreme);
  // The pretty form reads back to the same record as the compact one.
  EXPECT_EQ(wire_types::read_embed_identity(wire_types::to_pretty(extreme).value()).value(), extreme);

  // The required keys alone, the same with explicit nulls, and the array form all give one record.
  const I minimal{"ollama", "nomic-bert", "nomic-embed-text", "latest", {}, {}, 768, {}, {}, {}, {}, {}, "lines", 160, 8,
                  "1", "2e.1", "ik"};
  // Optional members may be left out entirely or given as explicit null; both equal the minimal
  // record.
  EXPECT_EQ(decoded<I>(kIdentityObject), minimal);
  EXPECT_EQ(decoded<I>(R"({"provider":"ollama","family":"nomic-bert","model":"nomic-embed-text","tag":"latest",)"
                       R"("digestOrRevision":null,"quantization":null,"dimension":768,"normalization":null,"instruction":null,)"
                       R"("queryPrefix":null,"documentPrefix":null,"pooling":null,"chunkingStrategy":"lines","chunkSize":160,)"
                       R"("overlap":8,"schemaVersion":"1","pipelineVersion":"2e.1","identityKey":"ik"})"),
            minimal);
  // The 18-element array reads positionally into the same record as the keyed text.
  EXPECT_EQ(decoded<I>(R"(["ollama","nomic-bert","nomic-embed-text","latest","sha256:abc",null,768,"l2",null,)"
                       R"("search_query: ","search_document: ","mean","lines",160,8,"1","2e.1","ik"])"),
            nomic);

  // Eighteen elements without the closing bracket, so rows can add, drop or close it.
  const std::string eighteen = R"(["p","f","m","t",null,null,1,null,null,null,null,null,"s",1,0,"1","2","k")";
  // Keys are matched exactly: chunk_size and Provider are unknown and skipped, so the required
  // keys stay missing. Dimension is i64, so a string, a float or 2^63 is refused, and 2^64 reads
  // as a float. Negative and empty values are accepted, and 19 elements are a syntax error.
  check_table<I>(
      {
          {"{}", "data: missing field `provider`"},
          {R"({"provider":"p","family":"f","model":"m","tag":"t","dimension":1,"chunkingStrategy":"s","chunk_size":1,)"
           R"("overlap":0,"schemaVersion":"1","pipelineVersion":"2","identityKey":"k"})",
           "data: missing field `chunkSize`"},
          {R"({"provider":"p","Provider":"q","family":"f"})", "data: missing field `model`"},
          {R"({"model":"m","model":"m"})", "data: duplicate field `model`"},
          {R"({"digestOrRevision":null,"digestOrRevision":"d"})", "data: duplicate field `digestOrRevision`"},
          {R"({"provider":null})", "data: provider: invalid type: null, expected a string"},
          {R"({"dimension":"768"})", "data: dimension: invalid type: string \"768\", expected i64"},
          {R"({"dimension":768.0})", "data: dimension: invalid type: floating point `768.0`, expected i64"},
          {R"({"dimension":9223372036854775808})",
           "data: dimension: invalid value: integer `9223372036854775808`, expected i64"},
          {R"({"chunkSize":18446744073709551616})",
           "data: chunkSize: invalid type: floating point `1.8446744073709552e+19`, expected i64"},
          {R"({"queryPrefix":null,"x":{"a":[1,2]},"provider":"p"})", "data: missing field `family`"},
          {eighteen + "]", "ok"},
          {R"(["p","f","m","t",null,null,0,null,null,null,null,null,"s",-1,-1,"","",""])", "ok"},
          {eighteen.substr(0, eighteen.rfind(',')) + "]", "data: invalid length 17, expected struct EmbedIdentityIn with 18 elements"},
          {R"(["p","f","m","t",null])", "data: invalid length 6, expected struct EmbedIdentityIn with 18 elements"},
          {R"(["p","f","m","t",null,null,1])", "data: invalid length 12, expected struct EmbedIdentityIn with 18 elements"},
          {R"(["p","f","m"])", "data: invalid length 3, expected struct EmbedIdentityIn with 18 elements"},
          {"[]", "data: invalid length 0, expected struct EmbedIdentityIn with 18 elements"},
          {eighteen + R"(,"x"])", "syntax: trailing characters"},
          {"true", "data: invalid type: boolean `true`, expected struct EmbedIdentityIn"},
      },
      false);

  // Whole-document reads report the message with its line and column.
  auto text = [](std::string_view doc) { return document_outcome(wire_types::read_embed_identity(doc)); };
  EXPECT_EQ(text(nomic_text + " \n"), "ok");
  // A character right after the closing brace sits at column size + 1.
  EXPECT_EQ(text(nomic_text + "x"), "trailing characters at line 1 column " + std::to_string(nomic_text.size() + 1));
  // Form feed, vertical tab and a non-breaking space are not JSON whitespace, so after one
  // ordinary space each is refused at column size + 2.
  for (const char* other : {"\f", "\v", "\xC2\xA0"}) {
    EXPECT_EQ(text(nomic_text + " " + other), "trailing characters at line 1 column " + std::to_string(nomic_text.size() + 2));
  }
  // A trailing NUL byte is trailing text as well.
  EXPECT_EQ(text(nomic_text + std::string(1, '\0')),
            "trailing characters at line 1 column " + std::to_string(nomic_text.size() + 1));
  EXPECT_EQ(text("null"), "invalid type: null, expected struct EmbedIdentityIn at line 1 column 4");
  EXPECT_EQ(text(""), "EOF while parsing a value at line 1 column 0");
  // A type error points at the last character of the offending value: the string "1" ends at
  // column 16.
  EXPECT_EQ(text(R"({"dimension":"1"})"), "invalid type: string \"1\", expected i64 at line 1 column 16");
  // A missing field is reported at the closing brace, column 2 of "{}".
  EXPECT_EQ(text("{}"), "missing field `provider` at line 1 column 2");
}

// ---- index progress snapshot ------------------------------------------------------------------------

TEST(WireRecords, IndexProgressSnapshot) {
  using P = wire_types::IndexProgressSnapshot;
  using wire_types::IndexJobState;
  using wire_types::IndexPhase;
  // The text a new job stores.
  const P fresh{"w", "r", IndexJobState::Queued, 0, IndexPhase::Queued, 0, 0, 0, 0, 0, {}, {}, {}};
  // A fresh job is stored with state "discovering" and phase "queued": wire names of states differ
  // from the enum names.
  const std::string fresh_text =
      R"({"workspace_id":"w","run_id":"r","state":"discovering","sequence":0,"phase":"queued","processed_files":0,)"
      R"("total_files":0,"changed_files":0,"skipped_files":0,"chunks":0,"current_path":null,"pause_reason":null,"error_code":null})";
  // Compact output keeps all thirteen keys in declaration order, with null for the absent texts.
  EXPECT_EQ(wire_types::to_compact(fresh).value(), fresh_text);
  EXPECT_EQ(wire_types::read_index_snapshot(fresh_text).value(), fresh);

  // u64 maxima for the sequence and counters, quoted and newline-bearing ids and a multibyte path
  // all round-trip.
  const P ended{"ws \"1\"", "run\n1", IndexJobState::Failed, kU64Max, IndexPhase::Terminal, kU64Max, kU64Max, 1, 2, kU64Max,
                "src/\xC3\xA9.rs", std::nullopt, "backend_restarted"};
  // The quote is escaped and the newline written as \n, while the multibyte path bytes stay raw.
  const std::string ended_text =
      R"({"workspace_id":"ws \"1\"","run_id":"run\n1","state":"error","sequence":18446744073709551615,"phase":"terminal",)"
      R"("processed_files":18446744073709551615,"total_files":18446744073709551615,"changed_files":1,"skipped_files":2,)"
      R"("chunks":18446744073709551615,"current_path":"src/)"
      "\xC3\xA9"
      R"(.rs","pause_reason":null,"error_code":"backend_restarted"})";
  EXPECT_EQ(wire_types::to_compact(ended).value(), ended_text);
  EXPECT_EQ(wire_types::read_index_snapshot(ended_text).value(), ended);

  // Every state and phase goes out and comes back under its own name.
  const std::pair<IndexJobState, const char*> states[] = {
      {IndexJobState::Queued, "discovering"}, {IndexJobState::Running, "indexing"}, {IndexJobState::Embedding, "embedding"},
      {IndexJobState::Writing, "writing"},    {IndexJobState::Paused, "paused"},    {IndexJobState::Cancelling, "cancelling"},
      {IndexJobState::Cancelled, "cancelled"}, {IndexJobState::Completed, "ready"}, {IndexJobState::Failed, "error"}};
  // Phase names, unlike states, follow the enum names in lower case.
  const std::pair<IndexPhase, const char*> phases[] = {
      {IndexPhase::Queued, "queued"},         {IndexPhase::Discovery, "discovery"},   {IndexPhase::Indexing, "indexing"},
      {IndexPhase::Embedding, "embedding"},   {IndexPhase::Persisting, "persisting"}, {IndexPhase::Finalizing, "finalizing"},
      {IndexPhase::Terminal, "terminal"}};
  for (auto [state, name] : states) {
    P p = fresh;
    p.state = state;
    // Setting a pause reason checks that an optional text round-trips alongside each state.
    p.pause_reason = "interactive";
    auto text = wire_types::to_compact(p).value();
    // Each state must appear under its wire name, e.g. Completed as "ready" and Failed as "error".
    EXPECT_NE(text.find(std::string("\"state\":\"") + name + "\""), std::string::npos) << text;
    EXPECT_EQ(wire_types::read_index_snapshot(text).value(), p);
  }
  for (auto [phase, name] : phases) {
    P p = fresh;
    p.phase = phase;
    auto text = wire_types::to_compact(p).value();
    EXPECT_NE(text.find(std::string("\"phase\":\"") + name + "\""), std::string::npos) << text;
    EXPECT_EQ(wire_types::read_index_snapshot(text).value(), p);
  }

  // A text rewritten at start-up: other key order, kept unknown keys.
  auto rewritten = wire_types::read_index_snapshot(
      R"({"error_code":"backend_restarted","pause_reason":null,"phase":"terminal","state":"error","sequence":8,"extra":{"a":1},)"
      R"("workspace_id":"w","run_id":"r","chunks":3,"skipped_files":0,"changed_files":1,"total_files":4,"processed_files":2,)"
      R"("current_path":"a.rs"})");
  // The reader accepts any key order and skips unknown keys, here "extra".
  ASSERT_TRUE(rewritten) << rewritten.error().to_string();
  // Expected record with members in declaration order, reassembled from the shuffled keys.
  EXPECT_EQ(*rewritten, (P{"w", "r", IndexJobState::Failed, 8, IndexPhase::Terminal, 2, 4, 1, 0, 3, "a.rs", {}, "backend_restarted"}));

  // The full list of accepted state names, as the error message prints it.
  const std::string all_states = "one of `discovering`, `indexing`, `embedding`, `writing`, `paused`, `cancelling`, `cancelled`, `ready`, `error`";
  const std::string head = R"({"workspace_id":"w","run_id":"r",)";
  const std::string tail = R"(,"processed_files":0,"total_files":0,"changed_files":0,"skipped_files":0,"chunks":0})";
  // Builds a complete snapshot text with only state, sequence and phase varying, the raw JSON of
  // each passed in.
  auto with = [&](const std::string& state, const std::string& sequence, const std::string& phase) {
    return head + R"("state":)" + state + R"(,"sequence":)" + sequence + R"(,"phase":)" + phase + tail;
  };
  // Only the message is kept, without position, so checks stay independent of column numbers.
  auto text = [](std::string_view doc) {
    auto r = wire_types::read_index_snapshot(doc);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(text(with(R"("indexing")", "1", R"("embedding")")), "ok");
  // A unit variant may also be written as an object with a null payload, for state and phase
  // alike.
  EXPECT_EQ(text(with(R"({"ready":null})", "1", R"("terminal")")), "ok");
  EXPECT_EQ(text(with(R"("ready")", "18446744073709551615", R"({"queued":null})")), "ok");
  // State enum names and case variants are refused; only the exact wire names are accepted.
  for (const char* bad : {"failed", "completed", "running", "Ready", "queued", "READY"}) {
    EXPECT_EQ(text(with(std::string("\"") + bad + "\"", "1", R"("queued")")),
              std::string("unknown variant `") + bad + "`, expected " + all_states);
  }
  // A state name in the phase slot is refused against the phase list.
  EXPECT_EQ(text(with(R"("ready")", "1", R"("ready")")),
            "unknown variant `ready`, expected one of `queued`, `discovery`, `indexing`, `embedding`, `persisting`, "
            "`finalizing`, `terminal`");
  // A number or null where a variant is expected fails as "expected value" rather than as a type
  // error.
  EXPECT_EQ(text(with("7", "1", R"("queued")")), "expected value");
  EXPECT_EQ(text(with("null", "1", R"("queued")")), "expected value");
  // The object form of a variant must carry null; any other payload is refused as not a unit.
  EXPECT_EQ(text(with(R"({"ready":1})", "1", R"("queued")")), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(text(with(R"("ready")", "-1", R"("queued")")), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(text(with(R"("ready")", "1.0", R"("queued")")), "invalid type: floating point `1.0`, expected u64");
  // 2^64 exceeds u64 and is read as a float, so it fails by type rather than by range.
  EXPECT_EQ(text(with(R"("ready")", "18446744073709551616", R"("queued")")),
            "invalid type: floating point `1.8446744073709552e+19`, expected u64");
  EXPECT_EQ(text(with(R"("ready")", R"("1")", R"("queued")")), "invalid type: string \"1\", expected u64");
  // The first required key in declaration order is reported missing.
  EXPECT_EQ(text("{}"), "missing field `workspace_id`");
  EXPECT_EQ(text(R"({"workspace_id":"w","run_id":"r","state":"ready","sequence":1,"phase":"queued","processed_files":0,)"
                 R"("total_files":0,"changed_files":0,"skipped_files":0})"),
            "missing field `chunks`");
  EXPECT_EQ(text(R"({"workspace_id":null})"), "invalid type: null, expected a string");
  EXPECT_EQ(text(R"({"workspace_id":"w","workspace_id":"w"})"), "duplicate field `workspace_id`");
  // The snapshot reader has no camelCase alternatives; these keys are skipped as unknown.
  EXPECT_EQ(text(R"({"workspaceId":"w","runId":"r"})"), "missing field `workspace_id`");
  EXPECT_EQ(text(R"({"current_path":1})"), "invalid type: integer `1`, expected a string");
  // Errors from inside the stored text carry no path (not even the variant text read).
  for (const std::string& doc : {with(R"("failed")", "1", R"("queued")"), with(R"("ready")", "-1", R"("queued")")}) {
    // A bad variant and an out-of-range number both fail inside the stored text.
    auto r = wire_types::read_index_snapshot(doc);
    ASSERT_FALSE(r);
    // Stored-text errors carry no path, so the full text begins with the bare message.
    EXPECT_TRUE(r.error().path.empty());
    EXPECT_EQ(r.error().to_string().rfind(r.error().message, 0), 0u) << r.error().to_string();
  }

  // The array form needs all thirteen elements, the optional texts included.
  const std::string twelve = R"(["w","r","ready",1,"terminal",0,0,0,0,0,null,null)";
  // The array form has no defaults: the final optional text must still be present, here as null.
  EXPECT_EQ(text(twelve + ",null]"), "ok");
  EXPECT_EQ(wire_types::read_index_snapshot(twelve + R"(,"done"])")->error_code, "done");
  // Leaving out the last optional text fails as too short, and a fourteenth element is a syntax
  // error.
  EXPECT_EQ(text(twelve + "]"), "invalid length 12, expected struct IndexProgressSnapshot with 13 elements");
  EXPECT_EQ(text(R"(["w","r"])"), "invalid length 2, expected struct IndexProgressSnapshot with 13 elements");
  EXPECT_EQ(text(twelve + ",null,null]"), "trailing characters");

  // Whole-document outcome including line and column.
  auto whole = [](std::string_view doc) { return document_outcome(wire_types::read_index_snapshot(doc)); };
  EXPECT_EQ(whole(fresh_text + "\r\n"), "ok");
  // A second document after one space starts at column size + 2.
  EXPECT_EQ(whole(fresh_text + " " + fresh_text), "trailing characters at line 1 column " + std::to_string(fresh_text.size() + 2));
  EXPECT_EQ(whole(""), "EOF while parsing a value at line 1 column 0");
  // A top-level null is refused; column 4 is the last character of "null".
  EXPECT_EQ(whole("null"), "invalid type: null, expected struct IndexProgressSnapshot at line 1 column 4");
}

}  // namespace
