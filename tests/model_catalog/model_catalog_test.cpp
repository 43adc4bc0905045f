// Model references, name normalisation, lookup in the built-in catalog and the name rules (thinking
// models, default context windows, code models), with hostile names.

#include "model_catalog/model_catalog.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"

namespace {

using namespace model_catalog;

TEST(ModelReferences, Parsing) {
  EXPECT_EQ(parse_model_ref("  ns/name:7b ").value(), (ModelRef{"ns/name:7b", "ns", "name", "7b"}));
  EXPECT_EQ(parse_model_ref("a/b/c").value(), (ModelRef{"a/b/c", "a", "b/c", std::nullopt}));
  EXPECT_EQ(parse_model_ref("name:x:y").value(), (ModelRef{"name:x:y", std::nullopt, "name", "x:y"}));
  EXPECT_EQ(parse_model_ref("ns/a:b/c").value(), (ModelRef{"ns/a:b/c", "ns", "a", "b/c"})) << "the tag is split first";
  EXPECT_EQ(parse_model_ref("\xe3\x80\x80qwen3\xc2\xa0").value(), (ModelRef{"qwen3", std::nullopt, "qwen3", std::nullopt}))
      << "Unicode white space is trimmed";
  struct Bad {
    const char* text;
    ModelRefError error;
  } bad[] = {
      {"", ModelRefError::EmptyReference},      {" \t\n", ModelRefError::EmptyReference},
      {":", ModelRefError::EmptyTag},           {"qwen2.5-coder:", ModelRefError::EmptyTag},
      {"/:", ModelRefError::EmptyTag},          {":7b", ModelRefError::EmptyName},
      {"/", ModelRefError::EmptyNamespace},     {"/qwen3", ModelRefError::EmptyNamespace},
      {"ns/", ModelRefError::EmptyName},        {"ns/:7b", ModelRefError::EmptyName},
      {"//x", ModelRefError::EmptyNamespace},
  };
  for (const auto& b : bad) {
    auto r = parse_model_ref(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_EQ(r.error(), b.error) << b.text;
  }
}

TEST(ModelReferences, Normalisation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {" QWEN2.5_CODER ", "qwen2.5-coder"},
      {"qwen2.5", "qwen2.5"},
      {"\xc4\xb0_X", "i\xcc\x87-x"},               // U+0130 lower-cases to two characters
      {"\xce\xa3\xce\x91\xce\xa3", "\xcf\x83\xce\xb1\xcf\x82"},  // final sigma
      {"\xe2\x80\x83" "Ab_\xe2\x80\x83", "ab-"},     // em spaces trimmed
      {"a\xff_b", "a\xef\xbf\xbd-b"},              // a byte that is not UTF-8 reads as U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_name(c.in), c.out) << c.in;
}

TEST(CatalogLookup, CanonicalNamesAndAliasesOfTheBuiltInCatalog) {
  struct Case {
    const char* reference;
    const char* found;  // null: none
  } cases[] = {
      {" qwen2.5-coder:7b ", "qwen2.5-coder"},
      {"library/qwen2.5-coder", "qwen2.5-coder"},
      {"QWEN2.5_CODER:latest", "qwen2.5-coder"},
      {"qwen-coder:1.5b", "qwen2.5-coder"},
      {"Qwen2.5-Coder-Instruct:7b-q4_K_M", "qwen2.5-coder"},
      {"starcoder:3b", "starcoder2"},
      {"qwen2.5-1m:7b", "qwen2.5-1m"},
      {"qwen25_1m", "qwen2.5-1m"},
      {"command-r-plus", "command-r"},
      {"llava-llama:7b", "llava"},
      {"ns/gemma-3:27b", "gemma3"},
      {"nomic-embed-text:latest", "nomic-embed-text"},
      {"qwen2.5-coder:", nullptr},
      {"/qwen3", nullptr},
      {"mirror/user/Qwen2.5-Coder-7B:Q4", nullptr},
      {"qwen2.5-coder-7b", nullptr},
      {"llama3", nullptr},
      {"", nullptr},
  };
  (void)models();  // loaded (and logged) before the capture
  logging::Capture capture;
  for (const auto& c : cases) {
    const ManualModel* m = lookup(c.reference);
    if (!c.found) {
      EXPECT_EQ(m, nullptr) << c.reference;
    } else {
      ASSERT_NE(m, nullptr) << c.reference;
      EXPECT_EQ(m->name, c.found) << c.reference;
    }
  }
  EXPECT_EQ(lookup("qwen3:8b"), &models()[6]) << "the entry of the published catalog itself";
  EXPECT_TRUE(capture.events().empty()) << "only an ambiguous alias logs";
}

TEST(CatalogLookup, CanonicalBeforeAliasAndAmbiguousAliasesRefused) {
  ManualModel first{"first", std::nullopt, {"shared", "other"}, {}, true, false, false, {}};
  ManualModel second{"second", std::nullopt, {" Shared ", "shared"}, {}, false, true, false, {}};
  ManualModel other{"other", std::nullopt, {"  ", "blank-ok"}, {}, false, false, false, {}};
  ManualModel dup{"Other", std::nullopt, {}, {}, true, true, true, {}};
  const ModelCatalog catalog({first, second, other, dup}, model_catalog::CatalogSource::Embedded);
  logging::Capture capture;
  ASSERT_NE(lookup("other", catalog), nullptr);
  EXPECT_EQ(lookup("OTHER:1b", catalog)->name, "other")
      << "a canonical name wins over an alias, the first of equal names";
  EXPECT_EQ(lookup("blank-ok", catalog)->name, "other");
  EXPECT_EQ(lookup(" ", catalog), nullptr);
  EXPECT_EQ(lookup("a/ :x", catalog), nullptr) << "a blank alias never matches";
  EXPECT_TRUE(capture.events().empty());

  EXPECT_EQ(lookup("  ns/SHARED:7b", catalog), nullptr) << "two entries share the alias";
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "model_catalog");
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message,
            "[model_catalog] Ambiguous alias match - refusing silent selection query=\"  ns/SHARED:7b\" matches=2");

  // Bytes that are not UTF-8 are quoted as the U+FFFD they were read as.
  ManualModel x{"x", std::nullopt, {"\xef\xbf\xbd"}, {}, false, false, false, {}};
  ManualModel y{"y", std::nullopt, {"\xef\xbf\xbd"}, {}, false, false, false, {}};
  const ModelCatalog replaced({x, y}, model_catalog::CatalogSource::Embedded);
  capture.clear();
  EXPECT_EQ(lookup("\xff\n", replaced), nullptr);
  ASSERT_EQ(capture.events().size(), 1u);
  EXPECT_EQ(capture.events()[0].message,
            "[model_catalog] Ambiguous alias match - refusing silent selection query=\"\xef\xbf\xbd\\n\" matches=2");
}

TEST(CatalogLookup, HostileNamesHaveADefinedResult) {
  const std::string long_name(256, 'q');
  const std::string with_nul("qwen3\0:8b", 9);
  // "\xe2\x85" and "\xf0\x82\x85" are cut-off characters whose bits would read as U+0085, a white
  // space character.
  const char* names[] = {"\xff\xfe", "\xe2\x85", "x\xe2\x85", "\xf0\x82\x85", ":", "/", "::", "//", ":/", "\xc4\xb0\xc4\xb0"};
  (void)models();
  logging::Capture capture;
  EXPECT_EQ(lookup(long_name), nullptr);
  EXPECT_EQ(lookup(long_name + ":" + long_name), nullptr);
  EXPECT_EQ(lookup(with_nul), nullptr) << "the NUL stays in the name";
  EXPECT_EQ(lookup(std::string_view("qwen3\0", 6)), nullptr);
  for (const char* n : names) {
    EXPECT_EQ(lookup(n), nullptr) << n;
    (void)parse_model_ref(n);
    (void)normalize_name(n);
    EXPECT_FALSE(is_thinking_model(n, n)) << n;
    EXPECT_EQ(default_context_window(n, n), 4096u) << n;
    EXPECT_FALSE(is_code_model(n)) << n;
  }
  EXPECT_TRUE(is_thinking_model(with_nul, ""));
  EXPECT_TRUE(is_thinking_model("\xe2\x85qwen3\xff", ""));
  EXPECT_EQ(default_context_window("qwen3\xe2\x85", "\xff"), 131072u);
  EXPECT_EQ(default_context_window(with_nul, ""), 131072u);
  EXPECT_EQ(parse_model_ref("\xe2\x85").value().name, "\xef\xbf\xbd");
  EXPECT_TRUE(capture.events().empty());
}

TEST(NameRules, ThinkingModels) {
  struct Case {
    const char* name;
    const char* family;
    bool thinking;
  } cases[] = {
      {"deepseek-r1", "", true},          {"deepseek-r1:7b", "", true},       {"qwen3-instruct", "qwen3", false},
      {"llama3.1", "llama", false},       {"qwen3:8b", "", true},             {"my-model", "qwen3", true},
      {"my-model", "QWEN3", true},        {"my-model", "qwen3-x", false},     {"Magistral-Reasoning", "", true},
      {"phi4-mini-THINKING", "", true},   {"QWEN3-Instruct", "", false},      {"qwen3-instruct-r1", "", true},
      {"R1", "qwen3", true},              {"", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_thinking_model(c.name, c.family), c.thinking) << c.name << " / " << c.family;
}

TEST(NameRules, DefaultContextWindows) {
  struct Case {
    const char* name;
    const char* family;
    std::uint32_t tokens;
  } cases[] = {
      {"qwen2.5-1m", "qwen", 1000000},       {"m-1000k", "", 1000000},          {"m1000000", "", 1000000},   // rule 1
      {"x", "qwen2-1M", 1000000},                                                                              // 2
      {"qwen3:8b", "", 131072},              {"QWEN3", "qwen2", 131072},                                       // 3
      {"qwen2.5:7b", "", 32768},             {"qwen2", "gemma3", 32768},                                       // 4
      {"gemma3:4b", "", 131072},             {"m", "gemma3", 131072},           {"m", "GEMMA3", 131072},     // 5
      {"gemma2:9b", "", 8192},               {"m", "gemma2", 8192},                                            // 6
      {"phi4", "", 131072},                  {"phi-4", "", 131072},             {"phi3:3.8b", "", 131072},
      {"phi-3", "", 131072},                 {"llama3.3", "", 131072},          {"llama3.2-vision", "", 131072},
      {"llama3.1:8b", "llama", 131072},                                                                        // 7
      {"phi", "phi3", 131072},               {"phi", "phi4", 131072},                                          // 8
      {"llama3", "", 8192},                  {"llama3:70b", "llama", 8192},                                    // 9
      {"mistral", "", 32768},                {"Mixtral:8x7b", "", 32768},                                      // 10
      {"nomic-embed-text", "nomic-bert", 8192},                                                                // 11
      {"m", "qwen3", 131072},                {"m", "qwen2", 32768},                                            // 12, 13
      {"my-model", "", 4096},                {"m", "gemma3-x", 4096},           {"", "", 4096},              // 14
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_context_window(c.name, c.family), c.tokens) << c.name << " / " << c.family;
  }
}

TEST(NameRules, CodeModels) {
  struct Case {
    const char* name;
    bool code;
  } cases[] = {
      {"qwen2.5-coder:7b", true},  {"codegemma:2b", true},      {"starcoder:3b", true},  // catalog entries tagged code
      {"qwen2.5:7b", false},       {"llava:7b", false},         {"qwen2.5-1m", false},   // entries without the tag
      {"codestral:22b", true},     {"My-CODER", true},          {"granite-code", true},  // no entry: the name decides
      {"mistral-nemo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_code_model(c.name), c.code) << c.name;

  ManualModel upper{"coder-x", std::nullopt, {}, {"Code"}, false, false, false, {}};
  const ModelCatalog catalog({upper}, model_catalog::CatalogSource::Embedded);
  EXPECT_FALSE(is_code_model("coder-x", catalog)) << "the tag is compared exactly";
}

}  // namespace
