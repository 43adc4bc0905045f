// Index start checks: every refusal in its order (the first failing check wins), every limit at and
// beyond its edges, and the choice of roots with the root-id filter.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rag_indexer/index_ids.hpp"
#include "rag_indexer/start_checks.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace rag_indexer;
using Request = wire_types::IndexStartRequest;
namespace fs = std::filesystem;

// The smallest request that passes every check.
Request valid() {
  Request r;
  r.workspace_id = "ws";
  // The excludes list must be present even when empty; resetting it gives excludes_required.
  r.excludes = std::vector<std::string>{};
  r.policy_version = "p";
  return r;
}

// An empty result means no check failed and is shown as "ok"; otherwise the refusal code is
// returned as text.
std::string outcome(const Request& r) {
  auto code = validate_start_request(r);
  return code ? std::string(*code) : "ok";
}

// Only dimension and key are set, the two fields the identity check looks at.
wire_types::EmbedIdentityIn identity(std::int64_t dimension, std::string key) {
  wire_types::EmbedIdentityIn i;
  i.dimension = dimension;
  i.identity_key = std::move(key);
  return i;
}

TEST(IndexStart, RefusalsInOrder) {
  struct Case {
    const char* name;
    std::function<void(Request&)> change;
    const char* expected;
  };
  // The length 3 keeps the embedded NUL, which a plain string literal would end at.
  const std::string nul("a\0b", 3);
  // Checks run in this order: workspace id, excludes count, exclude patterns, policy version,
  // model, mode, changed paths, identity, limits. Each "beats" case breaks two checks and expects
  // the earlier one. "blank id beats everything" resets the whole request, so excludes and version
  // are missing too. A blank id includes U+3000. The version is trimmed before its 128-byte limit,
  // but a changed path's 4096 bytes are counted untrimmed. Invalid UTF-8 passes in excludes,
  // version and changed paths but not in the model. Changed paths are refused with mode full only
  // when non-empty.
  const std::vector<Case> cases = {
      {"valid", [](Request&) {}, "ok"},
      {"blank id", [](Request& r) { r.workspace_id = " \t\u3000"; }, "workspace_id_required"},
      {"blank id beats everything", [](Request& r) { r = Request{}; r.workspace_id = ""; r.max_concurrency = 0; },
       "workspace_id_required"},
      {"no excludes", [](Request& r) { r.excludes.reset(); }, "excludes_required"},
      {"no excludes beats a bad version", [](Request& r) { r.excludes.reset(); r.policy_version.reset(); },
       "excludes_required"},
      {"2048 excludes", [](Request& r) { r.excludes->assign(2048, "*.log"); }, "ok"},
      {"2049 excludes", [](Request& r) { r.excludes->assign(2049, "*.log"); }, "too_many_excludes"},
      {"too many beats a bad exclude", [](Request& r) { r.excludes->assign(2049, std::string(3000, 'x')); },
       "too_many_excludes"},
      {"exclude of 2048 bytes", [](Request& r) { r.excludes->push_back(std::string(2048, 'x')); }, "ok"},
      {"exclude of 2049 bytes", [](Request& r) { r.excludes->push_back(std::string(2049, 'x')); },
       "exclude_pattern_invalid"},
      {"exclude with NUL", [&](Request& r) { r.excludes->push_back(nul); }, "exclude_pattern_invalid"},
      {"empty and invalid UTF-8 excludes", [](Request& r) { *r.excludes = {"", "\xFF\xFE", "  "}; }, "ok"},
      {"bad exclude beats a bad version", [&](Request& r) { r.excludes->push_back(nul); r.policy_version.reset(); },
       "exclude_pattern_invalid"},
      {"no version", [](Request& r) { r.policy_version.reset(); }, "policy_version_required"},
      {"blank version", [](Request& r) { r.policy_version = "   "; }, "policy_version_required"},
      {"version of 128 bytes after trimming", [](Request& r) { r.policy_version = "  " + std::string(128, 'v') + " "; },
       "ok"},
      {"version of 129 bytes", [](Request& r) { r.policy_version = std::string(129, 'v'); }, "policy_version_required"},
      {"version with NUL and invalid UTF-8", [](Request& r) { r.policy_version = std::string("\0\xFF", 2); }, "ok"},
      {"bad version beats a bad model", [](Request& r) { r.policy_version = ""; r.embed_model = ""; },
       "policy_version_required"},
      {"model", [](Request& r) { r.embed_model = "nomic-embed-text:latest"; }, "ok"},
      {"empty model", [](Request& r) { r.embed_model = ""; }, "invalid_embed_model"},
      {"model with NUL", [&](Request& r) { r.embed_model = nul; }, "invalid_embed_model"},
      {"model with invalid UTF-8", [](Request& r) { r.embed_model = "m\xFF"; }, "invalid_embed_model"},
      {"bad model beats a bad mode", [](Request& r) { r.embed_model = "a b"; r.mode = "x"; }, "invalid_embed_model"},
      {"mode full", [](Request& r) { r.mode = "full"; }, "ok"},
      {"mode incremental", [](Request& r) { r.mode = "incremental"; }, "ok"},
      {"mode Full", [](Request& r) { r.mode = "Full"; }, "index_mode_invalid"},
      {"mode with a space", [](Request& r) { r.mode = "full "; }, "index_mode_invalid"},
      {"empty mode", [](Request& r) { r.mode = ""; }, "index_mode_invalid"},
      {"bad mode beats bad changed paths", [](Request& r) { r.mode = "x"; r.changed_paths = {{""}}; },
       "index_mode_invalid"},
      {"10000 changed paths", [](Request& r) { r.changed_paths = std::vector<std::string>(10000, "a.rs"); }, "ok"},
      {"10001 changed paths", [](Request& r) { r.changed_paths = std::vector<std::string>(10001, "a.rs"); },
       "too_many_changed_paths"},
      {"blank changed path", [](Request& r) { r.changed_paths = {{"a.rs", " \n"}}; }, "changed_path_invalid"},
      {"changed path of 4096 bytes", [](Request& r) { r.changed_paths = {{std::string(4096, 'p')}}; }, "ok"},
      {"changed path of 4097 bytes counted untrimmed",
       [](Request& r) { r.changed_paths = {{" " + std::string(4096, 'p')}}; }, "changed_path_invalid"},
      {"changed path with NUL", [&](Request& r) { r.changed_paths = {{nul}}; }, "changed_path_invalid"},
      {"changed path of invalid UTF-8", [](Request& r) { r.changed_paths = {{"\xC0\xAF"}}; }, "ok"},
      {"changed paths with full", [](Request& r) { r.mode = "full"; r.changed_paths = {{"a.rs"}}; },
       "changed_paths_requires_incremental"},
      {"bad changed path beats full", [](Request& r) { r.mode = "full"; r.changed_paths = {{""}}; },
       "changed_path_invalid"},
      {"no changed paths with full", [](Request& r) { r.mode = "full"; r.changed_paths = std::vector<std::string>{}; },
       "ok"},
      {"changed paths without a mode", [](Request& r) { r.changed_paths = {{"a.rs"}}; }, "ok"},
      {"identity", [](Request& r) { r.identity = identity(1, "k"); }, "ok"},
      {"identity of dimension 0", [](Request& r) { r.identity = identity(0, "k"); }, "embedding_identity_invalid"},
      {"identity of negative dimension", [](Request& r) { r.identity = identity(INT64_MIN, "k"); },
       "embedding_identity_invalid"},
      {"identity with a blank key", [](Request& r) { r.identity = identity(768, " \t"); }, "embedding_identity_invalid"},
      {"bad identity beats bad limits", [](Request& r) { r.identity = identity(0, "k"); r.max_concurrency = 0; },
       "embedding_identity_invalid"},
      {"limits last", [](Request& r) { r.max_concurrency = 5; }, "index_policy_limits_invalid"},
  };
  // Each case starts from valid() and changes only its own fields, so the expected code comes from
  // exactly the checks it breaks.
  for (const Case& c : cases) {
    Request r = valid();
    c.change(r);
    EXPECT_EQ(outcome(r), c.expected) << c.name;
  }
}

// Field points at any optional limit of the request. The pass values are the inclusive bounds, and
// the refuse values lie just outside them or at extremes.
TEST(IndexStart, LimitEdges) {
  using Field = std::optional<std::size_t> Request::*;
  struct Edge {
    const char* name;
    Field field;
    std::vector<std::uint64_t> pass;
    std::vector<std::uint64_t> refuse;
  };
  // Some minimums come from the relative checks against the defaults of the same request.
  // max_chunk_chars 400 fails against overlap_chars 400, chunk_lines 8 against chunk_overlap 8,
  // overlap_chars 8192 against max_chunk_chars 8192, and chunk_overlap 160 against chunk_lines
  // 160.
  const std::vector<Edge> edges = {
      {"max_file_size", &Request::max_file_size, {1, 16777216}, {0, 16777217, UINT64_MAX}},
      {"max_chunk_bytes", &Request::max_chunk_bytes, {256, 65536}, {0, 255, 65537}},
      {"max_chunk_chars", &Request::max_chunk_chars, {401, 32768}, {0, 255, 400, 32769}},
      {"chunk_lines", &Request::chunk_lines, {9, 100000}, {0, 8, 100001}},
      {"overlap_chars", &Request::overlap_chars, {0, 8191}, {8192, UINT64_MAX}},
      {"chunk_overlap", &Request::chunk_overlap, {0, 159}, {160, 161}},
      {"max_chunks_per_file", &Request::max_chunks_per_file, {1, 2048}, {0, 2049}},
      {"max_concurrency", &Request::max_concurrency, {1, 4}, {0, 5}},
  };
  for (const Edge& e : edges) {
    for (std::uint64_t v : e.pass) {
      Request r = valid();
      r.*e.field = v;
      EXPECT_EQ(outcome(r), "ok") << e.name << " " << v;
      // resolve_limits must accept and refuse exactly the same values as validate_start_request,
      // and with the same code.
      auto limits = resolve_limits(r);
      ASSERT_TRUE(limits.ok()) << e.name;
    }
    for (std::uint64_t v : e.refuse) {
      Request r = valid();
      r.*e.field = v;
      EXPECT_EQ(outcome(r), "index_policy_limits_invalid") << e.name << " " << v;
      EXPECT_EQ(resolve_limits(r).error(), "index_policy_limits_invalid") << e.name << " " << v;
    }
  }
  // The relative limits compare with the values of the same request.
  Request r = valid();
  // overlap_chars must be strictly below max_chunk_chars, so 8192 of 8192 is refused and 8191
  // passes. Likewise chunk_overlap must be below chunk_lines: 1 line with 0 overlap passes, and
  // overlap 1 is refused.
  r.max_chunk_chars = 8192;
  r.overlap_chars = 8192;
  EXPECT_EQ(outcome(r), "index_policy_limits_invalid");
  r.overlap_chars = 8191;
  EXPECT_EQ(outcome(r), "ok");
  r.chunk_lines = 1;
  r.chunk_overlap = 0;
  EXPECT_EQ(outcome(r), "ok");
  r.chunk_overlap = 1;
  EXPECT_EQ(outcome(r), "index_policy_limits_invalid");
}

TEST(IndexStart, ResolvedLimits) {
  Request r = valid();
  // With no limits in the request, resolve_limits gives the defaults, in field order: file size,
  // chunk bytes, chunk chars, chunk lines, overlap chars, overlap lines, chunks per file,
  // concurrency, full.
  EXPECT_EQ(resolve_limits(r).value(), IndexPolicyLimits{});
  EXPECT_EQ(IndexPolicyLimits{}, (IndexPolicyLimits{2097152, 16384, 8192, 160, 400, 8, 2048, 1, false}));
  r.max_file_size = 1;
  r.max_chunk_bytes = 300;
  r.max_chunk_chars = 301;
  r.chunk_lines = 2;
  r.overlap_chars = 0;
  r.chunk_overlap = 1;
  r.max_chunks_per_file = 3;
  r.max_concurrency = 4;
  r.mode = "full";
  // Each given value is copied through unchanged, and full is true for mode "full".
  EXPECT_EQ(resolve_limits(r).value(), (IndexPolicyLimits{1, 300, 301, 2, 0, 1, 3, 4, true}));
  // "Full" and "" fail validation, but resolve_limits does not check the mode. It only sets full
  // for an exact "full", so these modes and an absent one all give false.
  for (const char* mode : {"incremental", "Full", ""}) {
    r.mode = mode;
    EXPECT_FALSE(resolve_limits(r)->full) << mode;
  }
  r.mode.reset();
  EXPECT_FALSE(resolve_limits(r)->full);
  // Modes match exactly, with case and without trimming.
  EXPECT_TRUE(is_known_mode("full"));
  EXPECT_TRUE(is_known_mode("incremental"));
  EXPECT_FALSE(is_known_mode("FULL"));
  EXPECT_FALSE(is_known_mode(" incremental"));
}

class Roots : public ::testing::Test {
 protected:
  // The temp dir is made canonical so that base_ is a prefix of the roots validate_roots returns.
  // Those roots come back resolved, as the link case shows. Only one and two are registered;
  // one/inner and the link to one exist but are not.
  Roots() {
    base_ = fs::canonical(dir_.path()).string();
    fs::create_directories(base_ + "/one/inner");
    fs::create_directories(base_ + "/two");
    fs::create_directory_symlink(base_ + "/one", base_ + "/link");
    registered_ = {base_ + "/one", base_ + "/two"};
  }

  std::string outcome(const std::optional<std::vector<std::string>>& ids,
                      const std::optional<std::vector<std::string>>& requested) {
    // Returns the error code, or the returned roots relative to base_, joined with commas.
    auto r = validate_roots(registered_, ids, requested);
    if (!r) return std::string(r.error());
    std::string out;
    // Drops base_ and the slash after it, so "<base>/one" becomes "one".
    for (const auto& root : *r) out += (out.empty() ? "" : ",") + root.substr(base_.size() + 1);
    return out;
  }

  test_support::TempDir dir_;
  std::string base_;
  std::vector<std::string> registered_;
};

TEST_F(Roots, RequestedRootsAndFilter) {
  using List = std::optional<std::vector<std::string>>;
  const std::string one = base_ + "/one";
  const std::string two = base_ + "/two";
  const std::string id_one = root_id_for(one);
  const std::string id_two = root_id_for(two);
  // Every character of id_two is upper-cased; the filter refuses it rather than matching it
  // without case.
  std::string upper = id_two;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    List ids;
    List requested;
    const char* expected;
  };
  // With no request, all registered roots come back in registration order. Requested roots keep
  // request order, and duplicates after normalising (trailing slash, "/./", a symlink) collapse to
  // one. A bad path anywhere in the list refuses it. Only a registered root itself is accepted,
  // not a subfolder or parent. The id filter keeps registration order and ignores unknown ids, an
  // empty filter keeps all, and a filter together with requested roots is refused.
  const std::vector<Case> cases = {
      {"all registered", {}, {}, "one,two"},
      {"requested in its order", {}, List{{two, one}}, "two,one"},
      {"the same root twice", {}, List{{one, one + "/", base_ + "/./one"}}, "one"},
      {"through a link", {}, List{{base_ + "/link"}}, "one"},
      {"empty request", {}, List{std::vector<std::string>{}}, "roots_empty"},
      {"relative", {}, List{{"one"}}, "root_path_invalid"},
      {"with NUL", {}, List{{one + std::string("\0", 1)}}, "root_path_invalid"},
      {"a bad one after a good one", {}, List{{one, ""}}, "root_path_invalid"},
      {"inside a root", {}, List{{one + "/inner"}}, "root_path_not_registered"},
      {"above the roots", {}, List{{base_}}, "root_path_not_registered"},
      {"missing", {}, List{{base_ + "/none"}}, "root_path_not_registered"},
      {"invalid UTF-8", {}, List{{base_ + "/\xFF"}}, "root_path_not_registered"},
      {"filtered", List{{id_two}}, {}, "two"},
      {"filtered keeps order", List{{id_two, id_one, "nothing"}}, {}, "one,two"},
      {"empty filter", List{std::vector<std::string>{}}, {}, "one,two"},
      {"upper-case id", List{{upper}}, {}, "root_ids_invalid"},
      {"filter on requested roots", List{{id_one}}, List{{two}}, "root_ids_invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.ids, c.requested), c.expected) << c.name;

  // With nothing registered, workspace_roots_empty wins even over an empty request, which would
  // otherwise give roots_empty.
  EXPECT_EQ(validate_roots({}, {}, {}).error(), "workspace_roots_empty");
  EXPECT_EQ(validate_roots({}, {}, List{std::vector<std::string>{}}).error(), "workspace_roots_empty");
  // An empty id list keeps every registered root.
  EXPECT_EQ(retain_root_ids(registered_, std::vector<std::string>{}), registered_);
}

}  // namespace
