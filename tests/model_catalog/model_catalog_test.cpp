// The model catalog's reference parsing, lookup and name rules (the catalog document itself is not
// part of the program yet: lookups consult an empty catalog unless a test installs one).

#include "model_catalog/model_catalog.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"

namespace {

using namespace model_catalog;

TEST(ModelCatalog, ReferenceParsing) {
  auto ref = parse_model_ref("  ns/name:7b ");
  ASSERT_TRUE(ref);
  EXPECT_EQ(*ref, (ModelRef{"ns/name:7b", "ns", "name", "7b"}));
  EXPECT_EQ(parse_model_ref("a/b/c").value(), (ModelRef{"a/b/c", "a", "b/c", std::nullopt}));
  EXPECT_EQ(parse_model_ref("name:x:y").value(), (ModelRef{"name:x:y", std::nullopt, "name", "x:y"}));
  struct Bad {
    const char* text;
    ModelRefError error;
  } bad[] = {{"  ", ModelRefError::EmptyReference}, {":", ModelRefError::EmptyTag}, {"qwen2.5-coder:", ModelRefError::EmptyTag},
             {":7b", ModelRefError::EmptyName},     {"/", ModelRefError::EmptyNamespace}, {"/qwen3", ModelRefError::EmptyNamespace},
             {"ns/:7b", ModelRefError::EmptyName}};
  for (const auto& b : bad) {
    auto r = parse_model_ref(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
  EXPECT_EQ(normalize_name(" QWEN2.5_CODER "), "qwen2.5-coder");
}

TEST(ModelCatalog, LookupConsultsTheCatalog) {
  EXPECT_TRUE(temporary_empty_catalog().empty());
  EXPECT_EQ(lookup("qwen2.5-coder:7b"), std::nullopt) << "no catalog yet";

  ManualModel coder{"qwen2.5-coder", "qwen", {"qwen-coder"}, {"code"}, false, false, false, {{"7b", 4500}}};
  ManualModel star{"starcoder2", "starcoder", {"starcoder", " "}, {"code"}, false, false, false, {}};
  ManualModel twin{"twin", std::nullopt, {"shared"}, {}, true, false, false, {}};
  ManualModel other{"other", std::nullopt, {"Shared"}, {}, false, true, false, {}};
  model_catalog::testing::ScopedCatalog catalog({coder, star, twin, other});
  EXPECT_EQ(lookup(" qwen2.5-coder:7b "), coder);
  EXPECT_EQ(lookup("library/QWEN2.5_CODER:latest"), coder);
  EXPECT_EQ(lookup("qwen-coder:1.5b"), coder);
  EXPECT_EQ(lookup("starcoder:3b"), star);
  EXPECT_EQ(lookup("qwen2.5-coder:"), std::nullopt);
  EXPECT_EQ(lookup("/qwen3"), std::nullopt);
  EXPECT_EQ(lookup("mirror/user/Qwen2.5-Coder-7B:Q4"), std::nullopt);
  logging::Capture capture;
  EXPECT_EQ(lookup("shared"), std::nullopt) << "two entries share the alias";
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "model_catalog");
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message.rfind("[model_catalog] Ambiguous alias match - refusing silent selection", 0), 0u);
}

TEST(ModelCatalog, NameRules) {
  struct Thinking {
    const char* name;
    const char* family;
    bool thinking;
  } thinking[] = {{"deepseek-r1", "", true},      {"qwen3-instruct", "qwen3", false}, {"llama3.1", "llama", false},
                  {"qwen3:8b", "", true},         {"my-model", "qwen3", true},       {"Magistral-Reasoning", "", true},
                  {"phi4-mini-THINKING", "", true}, {"QWEN3-Instruct", "", false}};
  for (const auto& t : thinking) EXPECT_EQ(is_thinking_model(t.name, t.family), t.thinking) << t.name;

  struct Window {
    const char* name;
    const char* family;
    std::uint32_t tokens;
  } windows[] = {
      {"nomic-embed-text", "nomic-bert", 8192}, {"mistral", "", 32768},        {"my-model", "", 4096},
      {"phi", "phi3", 131072},                  {"qwen2.5-1m", "qwen", 1000000}, {"x", "qwen2-1M", 1000000},
      {"llama3.2-vision", "", 131072},          {"llama3", "", 8192},          {"qwen3:8b", "", 131072},
      {"qwen2.5:7b", "", 32768},                {"m", "gemma3", 131072},       {"gemma2:9b", "", 8192},
      {"m", "qwen3", 131072},                   {"m", "qwen2", 32768},         {"Mixtral:8x7b", "", 32768},
  };
  for (const auto& w : windows) EXPECT_EQ(default_context_window(w.name, w.family), w.tokens) << w.name;
}

}  // namespace
