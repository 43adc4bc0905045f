// The workspace routes end to end on the real server: registration of real folders (normalisation,
// resolution, the id, refusals), invalidation (the mutate guard, the index job's cancel flag, the
// registry, the query-embedding cache), and the rejections of bodies that do not decode.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "app/services.hpp"
#include "rag_indexer/index_ids.hpp"
#include "rag_indexer/index_job.hpp"
#include "rag_indexer/index_registry.hpp"
#include "routes/rag_cache.hpp"
#include "support/backend.hpp"
#include "support/digest.hpp"
#include "support/http_client.hpp"
#include "support/rejections.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "server_core/workspace_registry.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HeaderList;
using test_support::Http1Connection;
using test_support::HttpResponse;
using test_support::sha256_hex;

// A JSON string of a text that holds no control characters other than tabs.
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\t') {
      out += "\\t";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

std::string workspace_list_of(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_text(items[i]);
  return out + "]";
}

std::string registered_body(const std::string& id, const std::vector<std::string>& roots) {
  return "{\"ok\":true,\"roots\":" + workspace_list_of(roots) + ",\"workspace_id\":" + json_text(id) + "}";
}

std::string workspace_error_body(const std::string& code, const std::string& message) {
  return "{\"code\":" + json_text(code) + ",\"error\":" + json_text(message) + "}";
}

std::string not_registered(const std::string& id) {
  return "workspace '" + id + "' is not registered; call POST /workspaces/register first";
}

std::string mutate_refusal(const std::string& client) {
  return "{\"code\":\"MUTATE_CONFIRM_REQUIRED\",\"error\":\"Client '" + client +
         "' cannot mutate without confirmation; send header X-Corvanti-Confirm: 1 (or X-Corvanti-Mutate-Scope: "
         "trusted for trusted clients)\",\"retryable\":true}";
}

// The reply head with its (changing) date replaced by "*".
std::string workspace_stable_head(const std::string& head) {
  return std::regex_replace(head, std::regex("\r\nDate: [^\r]*\r\n"), "\r\nDate: *\r\n");
}

class WorkspaceRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("CORVANTI_MUTATE_CLIENTS");
    root_ = fs::canonical(dir_.path()).string();
    fs::create_directories(dir_.path() / "proj" / "src");
    fs::create_directories(dir_.path() / "other");
  }

  // A path below the temporary folder, in its resolved spelling.
  std::string p(const std::string& rel) const { return root_ + "/" + rel; }

  HeaderList headers(HeaderList extra = {}) const {
    HeaderList h{backend_.token_header(), {"content-type", "application/json"}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  std::optional<HttpResponse> post(const std::string& path, const std::string& body, HeaderList extra = {}) {
    Http1Connection c(backend_.port());
    return c.request("POST", path, headers(std::move(extra)), body);
  }
  std::optional<HttpResponse> register_roots(const std::vector<std::string>& roots) {
    return post("/workspaces/register", "{\"roots\":" + workspace_list_of(roots) + "}");
  }
  std::optional<HttpResponse> invalidate(const std::string& id, HeaderList extra = {{"x-corvanti-confirm", "1"}}) {
    return post("/workspaces/invalidate", "{\"workspace_id\":" + json_text(id) + "}", std::move(extra));
  }

  // Registers a job for the workspace, as a started index run does.
  std::shared_ptr<rag_indexer::IndexJob> start_job(const std::string& id) {
    auto job = rag_indexer::IndexJob::create(rag_indexer::initial_snapshot(id, rag_indexer::new_run_id()),
                                             backend_.services().stores.index_snapshots());
    EXPECT_TRUE(backend_.services().stores.index_jobs().register_job(job));
    return job;
  }
  // The backend's workspace registry.
  workspace_registry::WorkspaceRegistry& registry() { return backend_.services().stores.workspaces(); }
  // Puts one vector into the query-embedding cache, as a search does.
  void cache_one_vector() {
    auto cache = rag_state_->lock_query_cache();
    auto vector = std::make_shared<const std::vector<float>>(std::vector<float>{1.0f, 2.0f});
    routes::rag::query_cache_insert(*cache, "key", vector, 8);
  }
  std::size_t cached_entries() { return rag_state_->lock_query_cache()->entries.size(); }
  std::uint64_t cached_bytes() { return rag_state_->lock_query_cache()->bytes; }
  std::uint64_t current_generation() const { return rag_state_->query_cache_generation(); }

  static test_support::TestBackend::Options with_state(std::shared_ptr<routes::rag::RagRouteState> state) {
    test_support::TestBackend::Options options;
    options.rag_state = std::move(state);
    return options;
  }

  test_support::ScopedEnv env_;
  std::shared_ptr<routes::rag::RagRouteState> rag_state_ = std::make_shared<routes::rag::RagRouteState>();
  test_support::TestBackend backend_{with_state(rag_state_)};
  test_support::TempDir dir_;
  std::string root_;
};

TEST_F(WorkspaceRoutes, RegisterNormalisesResolvesAndHashesTheRoots) {
  logging::Capture capture;
  fs::create_directory_symlink(dir_.path() / "proj", dir_.path() / "link");
  struct Case {
    const char* what;
    std::vector<std::string> roots;
    std::vector<std::string> answered;
    std::string material;
  } cases[] = {
      {"separators and dots", {root_ + "//proj/./src/"}, {p("proj/src")}, p("proj/src")},
      {"a link is resolved", {root_ + "/link"}, {p("proj")}, p("proj")},
      {"request order, sorted material", {p("proj"), p("other")}, {p("proj"), p("other")}, p("other") + "|" + p("proj")},
      {"duplicates kept", {p("proj"), p("proj/")}, {p("proj"), p("proj")}, p("proj") + "|" + p("proj")},
      {"a folder that does not exist", {root_ + "/not//there/yet/"}, {p("not/there/yet")}, p("not/there/yet")},
  };
  for (const auto& k : cases) {
    auto r = register_roots(k.roots);
    ASSERT_TRUE(r) << k.what;
    EXPECT_EQ(r->status, 200) << k.what;
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json")) << k.what;
    const std::string id = sha256_hex(k.material);
    EXPECT_EQ(r->body, registered_body(id, k.answered)) << k.what;
    EXPECT_TRUE(registry().is_registered(id)) << k.what;
    EXPECT_EQ(registry().roots_of(id).value_or(std::vector<std::string>{}), k.answered) << k.what;
  }
  // The same roots in the other order give the same id.
  auto r = register_roots({p("other"), p("proj")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, registered_body(sha256_hex(p("other") + "|" + p("proj")), {p("other"), p("proj")}));
  // The route logs nothing.
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(WorkspaceRoutes, ReRegistrationReplacesTheEntry) {
  const std::string id = sha256_hex(p("proj"));
  ASSERT_EQ(register_roots({p("proj")}).value().body, registered_body(id, {p("proj")}));
  const std::size_t size = registry().size();
  ASSERT_EQ(register_roots({p("proj") + "/"}).value().body, registered_body(id, {p("proj")}));
  EXPECT_EQ(registry().size(), size);

  // A root registered before its folder existed is replaced by its on-disk spelling afterwards.
  const std::string later = sha256_hex(p("later"));
  ASSERT_EQ(register_roots({root_ + "/later/"}).value().body, registered_body(later, {p("later")}));
  fs::create_directory(dir_.path() / "later");
  ASSERT_EQ(register_roots({root_ + "/./later"}).value().body, registered_body(later, {p("later")}));
  EXPECT_EQ(registry().roots_of(later).value_or(std::vector<std::string>{}), std::vector<std::string>{p("later")});
}

TEST_F(WorkspaceRoutes, RegisterChecksTheClientsId) {
  const std::string id = sha256_hex(p("proj"));
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string roots = ",\"roots\":" + workspace_list_of({p("proj")}) + "}";
  struct Case {
    std::string id_json;
    int status;
    std::string body;
  } cases[] = {
      {json_text(id), 200, registered_body(id, {p("proj")})},
      {json_text("  " + id + "\t"), 200, registered_body(id, {p("proj")})},
      {"null", 200, registered_body(id, {p("proj")})},
      {json_text(""), 200, registered_body(id, {p("proj")})},
      {json_text(" \t "), 200, registered_body(id, {p("proj")})},
      {json_text(upper), 400,
       workspace_error_body("workspace_register_failed", "workspace_id mismatch: client '" + upper + "' != canonical '" + id + "'")},
      {json_text(" other "), 400,
       workspace_error_body("workspace_register_failed", "workspace_id mismatch: client 'other' != canonical '" + id + "'")},
      {json_text(std::string(300, 'a')), 400, workspace_error_body("workspace_register_failed", "workspace_id exceeds maximum length")},
      {json_text(std::string(256, 'a')), 400,
       workspace_error_body("workspace_register_failed",
                  "workspace_id mismatch: client '" + std::string(256, 'a') + "' != canonical '" + id + "'")},
  };
  for (const auto& k : cases) {
    auto r = post("/workspaces/register", "{\"workspace_id\":" + k.id_json + roots);
    ASSERT_TRUE(r) << k.id_json;
    EXPECT_EQ(r->status, k.status) << k.id_json;
    EXPECT_EQ(r->body, k.body) << k.id_json;
  }
}

TEST_F(WorkspaceRoutes, RegistrationRefusalsStoreNothing) {
  const std::size_t size = registry().size();
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {"{\"roots\":[]}", "roots must contain at least one absolute path"},
      {"{\"workspace_id\":\"abc\",\"roots\":[]}", "roots must contain at least one absolute path"},
      {"{\"roots\":" + workspace_list_of({p("proj"), "relative/dir"}) + "}", "path must be absolute"},
      {"{\"roots\":" + workspace_list_of({p("other"), ""}) + "}", "path must not be empty"},
      {"{\"roots\":" + workspace_list_of({root_ + "/proj/../other"}) + "}", "path must not contain '..' components"},
      {"{\"roots\":[\"" + root_ + "/a\\u0001b\"]}", "path contains control characters"},
      {"{\"roots\":[\"" + root_ + "/a\\u0000b\"]}", "path contains control characters"},
      {"{\"roots\":" + workspace_list_of({"/" + std::string(32767, 'x')}) + "}", "path exceeds maximum length of 32767 bytes"},
      // A wrong client id is reported only for valid roots.
      {"{\"workspace_id\":\"abc\",\"roots\":[\"relative\"]}", "path must be absolute"},
  };
  for (const auto& k : cases) {
    auto r = post("/workspaces/register", k.body);
    ASSERT_TRUE(r) << k.message;
    EXPECT_EQ(r->status, 400) << k.message;
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r->body, workspace_error_body("workspace_register_failed", k.message));
  }
  EXPECT_EQ(registry().size(), size);
  EXPECT_FALSE(registry().is_registered(sha256_hex(p("proj"))));
  EXPECT_FALSE(registry().is_registered(sha256_hex(p("other"))));
}

TEST_F(WorkspaceRoutes, InvalidationWithoutConfirmationChangesNothing) {
  const std::string id = sha256_hex(p("proj"));
  ASSERT_EQ(register_roots({p("proj")}).value().status, 200);
  auto job = start_job(id);
  cache_one_vector();
  const std::uint64_t generation = current_generation();

  struct Refused {
    HeaderList headers;
    std::string client;
  } refused[] = {
      {{}, "anonymous"},
      {{{"x-corvanti-confirm", "2"}}, "anonymous"},
      {{{"x-corvanti-confirm", "on"}}, "anonymous"},
      {{{"x-corvanti-mutate-scope", "trusted"}}, "anonymous"},
      {{{"x-corvanti-client", "Other"}, {"x-corvanti-mutate-scope", "trusted"}}, "other"},
      {{{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "Trusted"}}, "vs"},
  };
  for (const auto& k : refused) {
    auto r = invalidate(id, k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << k.client;
    EXPECT_EQ(r->body, mutate_refusal(k.client));
  }
  // The whole reply, byte for byte.
  Http1Connection c(backend_.port());
  auto r = c.request("POST", "/workspaces/invalidate", headers(), "{\"workspace_id\":" + json_text(id) + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(workspace_stable_head(r->head),
            "HTTP/1.1 403 Forbidden\r\ncontent-type: application/json\r\n"
            "access-control-expose-headers: x-corvanti-token\r\n"
            "vary: origin, access-control-request-method, access-control-request-headers\r\n"
            "Date: *\r\nContent-Length: " +
                std::to_string(mutate_refusal("anonymous").size()) + "\r\n\r\n");
  EXPECT_EQ(r->body, mutate_refusal("anonymous"));

  EXPECT_TRUE(registry().is_registered(id));
  EXPECT_FALSE(job->cancel_requested());
  EXPECT_EQ(current_generation(), generation);
  EXPECT_EQ(cached_entries(), 1u);
}

TEST_F(WorkspaceRoutes, InvalidationOfABlankIdIsRefusedAndKeepsTheCache) {
  cache_one_vector();
  const std::uint64_t generation = current_generation();
  for (const std::string id : {"", "  ", " \t "}) {
    auto r = invalidate(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(r->body, workspace_error_body("workspace_invalidate_failed", "workspace_id must not be empty"));
  }
  EXPECT_EQ(current_generation(), generation);
  EXPECT_EQ(cached_entries(), 1u);
  EXPECT_EQ(cached_bytes(), 8u);
}

TEST_F(WorkspaceRoutes, InvalidationOfAPaddedIdUnregistersStopsTheJobAndEmptiesTheCache) {
  const std::string id = sha256_hex(p("proj"));
  const std::string other = sha256_hex(p("other"));
  ASSERT_EQ(register_roots({p("proj")}).value().status, 200);
  ASSERT_EQ(register_roots({p("other")}).value().status, 200);
  auto job = start_job(id);
  auto other_job = start_job(other);
  cache_one_vector();
  const std::uint64_t generation = current_generation();

  const std::string padded = " \t" + id + "  ";
  auto r = invalidate(padded);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
  // The reply echoes the id exactly as sent.
  EXPECT_EQ(r->body, "{\"ok\":true,\"workspace_id\":\" \\t" + id + "  \"}");

  EXPECT_FALSE(registry().is_registered(id));
  auto refused = registry().require_registered_workspace(id, id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), not_registered(id));
  EXPECT_TRUE(job->cancel_requested());
  EXPECT_EQ(current_generation(), generation + 1);
  EXPECT_EQ(cached_entries(), 0u);
  EXPECT_EQ(cached_bytes(), 0u);
  // The other workspace and its job are untouched.
  EXPECT_TRUE(registry().is_registered(other));
  EXPECT_FALSE(other_job->cancel_requested());

  // Invalidating again, or an id never registered, succeeds; registering again brings the id back.
  EXPECT_EQ(invalidate(id).value().body, "{\"ok\":true,\"workspace_id\":" + json_text(id) + "}");
  EXPECT_EQ(invalidate("never-registered").value().body, "{\"ok\":true,\"workspace_id\":\"never-registered\"}");
  EXPECT_EQ(current_generation(), generation + 3);
  ASSERT_EQ(register_roots({p("proj")}).value().status, 200);
  EXPECT_TRUE(registry().require_registered_workspace(id, id));
}

TEST_F(WorkspaceRoutes, ConfirmationsThatPass) {
  struct Case {
    std::optional<std::string> trusted;  // CORVANTI_MUTATE_CLIENTS
    HeaderList headers;
  } cases[] = {
      {std::nullopt, {{"x-corvanti-confirm", " TRUE "}}},
      {std::nullopt, {{"x-corvanti-confirm", "Yes"}}},
      {std::nullopt, {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "trusted"}}},
      {"Editor, ci", {{"x-corvanti-client", "CI"}, {"x-corvanti-mutate-scope", "trusted"}}},
      {"anonymous", {{"x-corvanti-mutate-scope", "trusted"}}},
  };
  for (const auto& k : cases) {
    test_support::ScopedEnv env;
    if (k.trusted) env.set("CORVANTI_MUTATE_CLIENTS", *k.trusted);
    const std::string id = sha256_hex(p("proj"));
    ASSERT_EQ(register_roots({p("proj")}).value().status, 200);
    auto r = invalidate(id, k.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << k.headers.front().second;
    EXPECT_FALSE(registry().is_registered(id));
  }
  // Commas and spaces only: nobody is trusted by scope.
  env_.set("CORVANTI_MUTATE_CLIENTS", " , ,");
  EXPECT_EQ(invalidate("x", {{"x-corvanti-client", "vs"}, {"x-corvanti-mutate-scope", "trusted"}}).value().status, 403);
}

TEST_F(WorkspaceRoutes, BodiesThatDoNotDecodeAreRejectedBeforeTheHandler) {
  const std::string kJson(test_support::kJsonData);
  const std::string kSyntax(test_support::kJsonSyntax);
  const std::string kType(test_support::kExpectJson);
  const std::vector<test_support::RejectionCase> cases = {
      {"/workspaces/register", std::nullopt, "{\"roots\":[]}", 415, kType},
      {"/workspaces/register", "text/plain", "{\"roots\":[]}", 415, kType},
      {"/workspaces/register", "application/json", "{\"roots\":[", 400, kSyntax + "roots: EOF while parsing a list at line 1 column 10"},
      {"/workspaces/register", "application/json", "", 400, kSyntax + "EOF while parsing a value at line 1 column 0"},
      {"/workspaces/register", "application/json", "{\"workspace_id\":\"x\"}", 422,
       kJson + "missing field `roots` at line 1 column 20"},
      {"/workspaces/register", "application/json", "{\"roots\":\"/a\"}", 422,
       kJson + "roots: invalid type: string \"/a\", expected a sequence at line 1 column 13"},
      {"/workspaces/register", "application/json", "{\"roots\":null}", 422,
       kJson + "roots: invalid type: null, expected a sequence at line 1 column 13"},
      {"/workspaces/register", "application/json", "[]", 422,
       kJson + "invalid length 1, expected struct RegisterRequest with 2 elements at line 1 column 2"},
      {"/workspaces/register", "application/json", "{\"roots\":[],\"roots\":[]}", 422,
       kJson + "duplicate field `roots` at line 1 column 19"},
      {"/workspaces/invalidate", std::nullopt, "{\"workspace_id\":\"x\"}", 415, kType},
      {"/workspaces/invalidate", "application/json", "{\"workspace_id\":\"x\"", 400,
       kSyntax + "EOF while parsing an object at line 1 column 19"},
      {"/workspaces/invalidate", "application/json", "{}", 422, kJson + "missing field `workspace_id` at line 1 column 2"},
      {"/workspaces/invalidate", "application/json", "{\"workspace_id\":null}", 422,
       kJson + "workspace_id: invalid type: null, expected a string at line 1 column 20"},
      {"/workspaces/invalidate", "application/json", "[]", 422,
       kJson + "invalid length 0, expected struct InvalidateRequest with 1 element at line 1 column 2"},
  };
  cache_one_vector();
  const std::uint64_t generation = current_generation();
  const std::size_t size = registry().size();
  // No confirmation header: the rejection comes before the mutate guard.
  test_support::expect_rejections(backend_.port(), backend_.token_header(), cases);

  // A declared length over 16 MiB is refused before the body is sent.
  for (const char* path : {"/workspaces/register", "/workspaces/invalidate"}) {
    test_support::expect_oversized_body_refused(backend_.port(), backend_.token_header(), path);
  }
  EXPECT_EQ(current_generation(), generation);
  EXPECT_EQ(cached_entries(), 1u);
  EXPECT_EQ(registry().size(), size);
}

TEST_F(WorkspaceRoutes, OverHttp2) {
  test_support::Http2Connection c(backend_.port());
  const HeaderList h{backend_.token_header(), {"content-type", "application/json"}};
  const std::string id = sha256_hex(p("proj"));
  auto r = c.request("POST", "/workspaces/register", h, "{\"roots\":" + workspace_list_of({root_ + "/proj/"}) + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), std::optional<std::string>("application/json"));
  EXPECT_EQ(r->body, registered_body(id, {p("proj")}));

  // A confirmation value with a byte that is not visible ASCII counts as missing.
  HeaderList bad = h;
  bad.emplace_back("x-corvanti-confirm", "1\xc2\xa0");
  r = c.request("POST", "/workspaces/invalidate", bad, "{\"workspace_id\":" + json_text(id) + "}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, mutate_refusal("anonymous"));
  EXPECT_TRUE(registry().is_registered(id));
}

}  // namespace
