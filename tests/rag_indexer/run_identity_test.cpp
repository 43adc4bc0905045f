/*
 * Tests how an index run settles its embedding model and identity. They cover the model name sent
 * with its tag, the decision between a configured model, a stored identity JSON and a requested
 * identity, and where the configured model comes from. decide_run_identity is checked as a pure
 * function through a table. resolve_run_identity does the same decision after reading the
 * workspace's stored identity, and any store failure becomes identity_lookup_failed.
 * RunIdentitySlot fixes the identity for a whole run: it takes the first dimension offered by any
 * thread, or a preset identity, and returns that identity from then on.
 */
#include "rag_indexer/run_identity.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "rag/rag_store_fixture.hpp"
#include "rag/rag_store_identity.hpp"
#include "rag_indexer/index_ids.hpp"
#include "support/async_run.hpp"
#include "support/scoped_env.hpp"

namespace {

using rag_indexer::decide_run_identity;
using rag_indexer::RunIdentity;
using wire_types::EmbedIdentityIn;

// Starts from rag_test::identity with dimension 768 and key "k", then replaces the model and tag.
// The defaults are the default model with the tag "latest".
EmbedIdentityIn stored_identity(std::string model = "nomic-embed-text", std::string tag = "latest") {
  auto i = rag_test::identity(768, "k");
  i.model = std::move(model);
  i.tag = std::move(tag);
  return i;
}

// Produces the text form that the table passes as stored_json.
std::string json_of(const EmbedIdentityIn& i) { return rag_store::embed_identity_to_json(i).value(); }

TEST(RunIdentity, ModelWithTagAndBaseName) {
  struct Case {
    std::string model, tag, sent;
  };
  // The tag is dropped only when it is exactly "latest", empty or all blank. "Latest" and "
  // latest" are appended as they are, so the tag is compared with case and spaces and is never
  // trimmed.
  for (const auto& c : std::vector<Case>{{"m", "latest", "m"},
                                         {"m", "", "m"},
                                         {"m", "   ", "m"},
                                         {"m", "Latest", "m:Latest"},
                                         {"m", " latest", "m: latest"},
                                         {"m", "q4", "m:q4"}}) {
    auto i = stored_identity(c.model, c.tag);
    EXPECT_EQ(rag_indexer::identity_model_with_tag(i), c.sent) << c.tag;
  }
  // The base name is the part before the first colon, trimmed: "a:b:c" gives "a", and an empty
  // name stays empty.
  EXPECT_EQ(rag_indexer::base_model_name("  nomic-embed-text  :v1.5"), "nomic-embed-text");
  EXPECT_EQ(rag_indexer::base_model_name("a:b:c"), "a");
  EXPECT_EQ(rag_indexer::base_model_name(""), "");
}

TEST(RunIdentity, DecisionTable) {
  const auto stored = stored_identity();
  const auto stored_tagged = stored_identity("nomic-embed-text", "v1.5");
  auto other_dimension = stored;
  other_dimension.dimension = 384;
  auto absent_vs_empty = stored;
  absent_vs_empty.pooling = "";
  auto request_tagged = stored;
  request_tagged.model = "nomic-embed-text";
  request_tagged.tag = "q8";
  request_tagged.dimension = 1;  // not compared without a stored identity

  struct Case {
    std::string name;
    std::string configured;
    std::optional<std::string> stored_json;
    std::optional<EmbedIdentityIn> requested;
    // Holds either the expected RunIdentity (model sent plus optional identity) or the expected
    // error code.
    corvanti::Result<RunIdentity, std::string_view> expected;
  };
  // Only base names are compared, with case, so a configured tag is ignored. For example,
  // "nomic-embed-text:v2" against a stored latest sends the plain name, and a stored tag v1.5
  // against a bare configured name sends "nomic-embed-text:v1.5". A requested identity must equal
  // the stored one in every field, and an empty pooling is not an absent one. Without a stored
  // identity, a request is accepted when its base name matches the configured one.
  const std::vector<Case> cases = {
      {"nothing anywhere", "nomic-embed-text", std::nullopt, std::nullopt, RunIdentity{"nomic-embed-text", std::nullopt}},
      {"stored latest, configured with another tag", "nomic-embed-text:v2", json_of(stored), std::nullopt,
       RunIdentity{"nomic-embed-text", stored}},
      {"stored tag, configured bare", "nomic-embed-text", json_of(stored_tagged), std::nullopt,
       RunIdentity{"nomic-embed-text:v1.5", stored_tagged}},
      {"spaces around the base name", " nomic-embed-text :x", json_of(stored), std::nullopt,
       RunIdentity{"nomic-embed-text", stored}},
      {"other base name", "other-model", json_of(stored), std::nullopt, corvanti::err(rag_indexer::kReindexRequired)},
      {"base names compare with case", "Nomic-Embed-Text", json_of(stored), std::nullopt,
       corvanti::err(rag_indexer::kReindexRequired)},
      {"request equal to stored", "nomic-embed-text", json_of(stored), stored, RunIdentity{"nomic-embed-text", stored}},
      {"request with another dimension", "nomic-embed-text", json_of(stored), other_dimension,
       corvanti::err(rag_indexer::kReindexRequired)},
      {"request with empty instead of absent", "nomic-embed-text", json_of(stored), absent_vs_empty,
       corvanti::err(rag_indexer::kReindexRequired)},
      {"no stored, request with the same base name", "nomic-embed-text", std::nullopt, request_tagged,
       RunIdentity{"nomic-embed-text", request_tagged}},
      {"no stored, request with another base name", "other", std::nullopt, request_tagged,
       corvanti::err(rag_indexer::kReindexRequired)},
      {"stored text not JSON", "nomic-embed-text", std::string("{not json"), std::nullopt,
       corvanti::err(rag_indexer::kIdentityParseFailed)},
      {"stored text without a required field", "nomic-embed-text", std::string(R"({"provider":"ollama"})"),
       std::nullopt, corvanti::err(rag_indexer::kIdentityParseFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decide_run_identity(c.configured, c.stored_json, c.requested);
    // On a mismatch, the message shows the error that was actually returned.
    ASSERT_EQ(got.ok(), c.expected.ok()) << (got ? "" : got.error());
    if (got.ok()) {
      // RunIdentity equality covers both the model sent and the identity.
      EXPECT_EQ(*got, *c.expected);
    } else {
      EXPECT_EQ(got.error(), c.expected.error());
    }
  }
}

TEST(RunIdentity, ConfiguredModel) {
  test_support::ScopedEnv env;
  wire_types::IndexStartRequest request;
  // Unset gives the default model. An empty value is kept as an empty model, and a spaced value is
  // kept untrimmed.
  env.unset("corvanti_embed_model");
  EXPECT_EQ(rag_indexer::configured_embed_model(request), "nomic-embed-text");
  env.set("corvanti_embed_model", "");
  EXPECT_EQ(rag_indexer::configured_embed_model(request), "");  // an empty value is an empty model
  env.set("corvanti_embed_model", " spaced:tag ");
  EXPECT_EQ(rag_indexer::configured_embed_model(request), " spaced:tag ");
  // A value that is not valid UTF-8 is treated like an unset variable and falls back to the
  // default.
  env.set("corvanti_embed_model", "\xff");
  EXPECT_EQ(rag_indexer::configured_embed_model(request), "nomic-embed-text");
  // A model in the request takes precedence over the environment.
  request.embed_model = "from-request";
  EXPECT_EQ(rag_indexer::configured_embed_model(request), "from-request");
}

class RunIdentityStoreTest : public rag_test::RagStoreTest {};

TEST_F(RunIdentityStoreTest, ResolvesAgainstTheStore) {
  test_support::ScopedEnv env;
  env.unset("corvanti_embed_model");
  wire_types::IndexStartRequest request;

  // An empty store gives the default model and no identity.
  auto none = test_support::run_async(rag_indexer::resolve_run_identity(db(), "ws", request));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (RunIdentity{"nomic-embed-text", std::nullopt}));

  const auto stored = stored_identity("nomic-embed-text", "v1.5");
  // Writing one file with no chunks but with an identity is enough to store that identity for
  // "ws". The next resolve then sends the stored tag.
  ASSERT_TRUE(rag_store::upsert_file_chunks(db(), "ws", rag_test::entry("a.rs"), {}, stored).ok());
  auto found = test_support::run_async(rag_indexer::resolve_run_identity(db(), "ws", request));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(*found, (RunIdentity{"nomic-embed-text:v1.5", stored}));

  // A blank workspace id is a store error: the lookup failed.
  auto failed = test_support::run_async(rag_indexer::resolve_run_identity(db(), " ", request));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "identity_lookup_failed");
}

TEST(RunIdentityStore, UnavailableDatabaseIsALookupFailure) {
  rag_store::RagOptions options;
  // A path under /dev/null cannot be a folder, so no connection can open.
  options.path = "/dev/null/not-a-folder/rag.db";
  options.pool.connection_timeout = std::chrono::milliseconds(50);  // the real wait is 30 s
  rag_store::RagPool db(options);
  // An unopenable database gives the same code as a failed lookup.
  auto r = test_support::run_async(rag_indexer::resolve_run_identity(db, "ws", wire_types::IndexStartRequest{}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "identity_lookup_failed");
}

TEST(RunIdentitySlot, TheFirstFileWithVectorsFillsItOnce) {
  rag_indexer::IndexPolicy policy;
  policy.policy_version = "p1";
  auto slot = std::make_shared<rag_indexer::RunIdentitySlot>(std::nullopt);
  // With no dimension the slot gives no identity and stays unfilled, so a later file with vectors
  // can still fill it.
  EXPECT_EQ(slot->identity_for_write("nomic-embed-text", std::nullopt, policy), std::nullopt);

  std::vector<std::thread> threads;
  std::vector<std::optional<EmbedIdentityIn>> got(8);
  // Eight threads race, each offering a different dimension (768 + i). Only one may win, and all
  // eight must get the same identity.
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = slot->identity_for_write("nomic-embed-text", 768 + i, policy); });
  }
  for (auto& t : threads) t.join();
  std::set<std::int64_t> dimensions;
  for (const auto& g : got) {
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(*g, *got[0]);
    dimensions.insert(g->dimension);
  }
  EXPECT_EQ(dimensions.size(), 1u);
  // The winner equals the default identity built from the model, the winning dimension, policy
  // version "p1" and the policy's limits.
  EXPECT_EQ(*got[0], rag_indexer::default_embed_identity("nomic-embed-text", static_cast<std::uint64_t>(got[0]->dimension),
                                                         "p1", policy.limits));
  // Once filled (or when the run started with an identity), every file writes under that one.
  EXPECT_EQ(slot->identity_for_write("other", 3, policy), got[0]);
  const auto given = stored_identity();
  // A slot given an identity at the start returns it for any model, with or without a dimension.
  rag_indexer::RunIdentitySlot preset(given);
  EXPECT_EQ(preset.identity_for_write("m", 5, policy), given);
  EXPECT_EQ(preset.identity_for_write("m", std::nullopt, policy), given);
}

}  // namespace
