// The catalog document: the stored text, the classification of reading failures (against the real
// JSON reader), validation with its error and warning texts, the emergency list and the log lines of
// a load.

#include <gtest/gtest.h>

#include <algorithm>

#include "common/logging.hpp"
#include "model_catalog/model_catalog.hpp"

namespace {

using namespace model_catalog;
using Kind = CatalogError::Kind;

std::string doc(const std::string& models) { return R"({"models": [)" + models + "]}"; }

// A model object with the required keys; `extra` is spliced in after the name.
std::string model(const std::string& name, const std::string& extra = "",
                  const std::string& variants = R"([["7b", 4000]])") {
  return R"({"name": ")" + name + "\", " + extra + R"("tools": false, "vision": false, "thinking": false, "variants": )" +
         variants + "}";
}

TEST(CatalogDocument, TheStoredTextLoadsCleanly) {
  const std::string_view text = embedded_catalog_text();
  // A guard against slips in the transcription of the table: size, line ends, validation, variants.
  EXPECT_EQ(text.size(), 6193u);
  EXPECT_TRUE(text.ends_with("}\r\n"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_EQ(text[i - 1], '\r') << "line feed without carriage return at " << i;
    }
  }
  auto read = read_catalog(text);
  ASSERT_TRUE(read) << read.error().failure_text();
  EXPECT_TRUE(read->warnings.empty());
  const auto& m = read->models;
  ASSERT_EQ(m.size(), 22u);
  std::size_t variants = 0;
  for (const auto& e : m) variants += e.variants.size();
  EXPECT_EQ(variants, 58u);

  const char* names[] = {"nomic-embed-text", "qwen2.5-coder", "deepseek-coder-v2", "codegemma", "codellama", "starcoder2",
                         "qwen3", "qwen2.5-1m", "qwen2.5", "llama3.1", "llama3.2", "llama3.3", "gemma3", "mistral",
                         "mixtral", "phi4", "phi4-mini", "phi3", "command-r", "llava", "qwen2.5-vl", "moondream"};
  for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(m[i].name, names[i]);
  EXPECT_EQ(m[1], (ManualModel{"qwen2.5-coder", "qwen", {"qwen-coder", "qwen2.5-coder-instruct"}, {"code", "fim", "chat"},
                               false, false, false,
                               {{"0.5b", 500}, {"1.5b", 1000}, {"3b", 2000}, {"7b", 4500}, {"14b", 9000}, {"32b", 20000}}}));
  EXPECT_EQ(m[6], (ManualModel{"qwen3", "qwen", {"qwen-3"}, {"chat", "tools", "thinking"}, true, false, true,
                               {{"0.6b", 500}, {"1.7b", 1200}, {"4b", 2500}, {"8b", 5000}, {"14b", 9000}, {"32b", 20000}}}));
  EXPECT_EQ(m[18], (ManualModel{"command-r", "cohere", {"command-r-plus"}, {"chat", "tools"}, true, false, false, {{"35b", 20000}}}));
  EXPECT_EQ(m[21], (ManualModel{"moondream", "moondream", {"moondream2"}, {"chat", "vision"}, false, true, false, {{"latest", 1700}}}));
}

TEST(CatalogDocument, LoadingTheStoredTextLogsOneLine) {
  logging::Capture capture;
  ModelCatalog c = load();
  EXPECT_EQ(c.source(), CatalogSource::Embedded);
  EXPECT_EQ(c.models().size(), 22u);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "model_catalog");
  EXPECT_EQ(events[0].level, logging::Level::Info);
  EXPECT_EQ(events[0].message, "[model_catalog] Loaded catalog from embedded JSON source=\"embedded\" model_count=22");
  EXPECT_EQ(source_text(CatalogSource::Embedded), "embedded");
  EXPECT_EQ(source_text(CatalogSource::EmergencyFallback), "emergency-fallback");
}

TEST(CatalogDocument, ReadingFailuresAreClassifiedFromTheReadersMessage) {
  struct Case {
    std::string text;
    Kind kind;
    const char* failure;
  } cases[] = {
      {doc(""), Kind::EmptyModelList, "catalog model list is empty"},
      {"{}", Kind::MissingField, "missing required field: missing field `models` at line 1 column 2"},
      {doc(R"({"name": "a", "vision": false, "thinking": false, "variants": []})"), Kind::MissingField,
       "missing required field: missing field `tools` at line 1 column 77"},
      // The root of another kind.
      {R"("catalog")", Kind::InvalidRoot,
       "invalid catalog root: invalid type: string \"catalog\", expected struct CatalogFile at line 1 column 9"},
      {"42", Kind::InvalidRoot, "invalid catalog root: invalid type: integer `42`, expected struct CatalogFile at line 1 column 2"},
      {"null", Kind::InvalidRoot, "invalid catalog root: invalid type: null, expected struct CatalogFile at line 1 column 4"},
      {"[]", Kind::InvalidRoot,
       "invalid catalog root: invalid length 0, expected struct CatalogFile with 1 element at line 1 column 2"},
      // The same kinds of value anywhere in the document count as a wrong root.
      {doc(R"({"name": 7, "tools": false, "vision": false, "thinking": false, "variants": []})"), Kind::InvalidRoot,
       "invalid catalog root: invalid type: integer `7`, expected a string at line 1 column 22"},
      {doc(model("a", R"("tools": "yes", )")), Kind::InvalidRoot,
       "invalid catalog root: invalid type: string \"yes\", expected a boolean at line 1 column 40"},
      {doc(model("a", R"("aliases": null, )")), Kind::InvalidRoot,
       "invalid catalog root: invalid type: null, expected a sequence at line 1 column 41"},
      {doc("5"), Kind::InvalidRoot, "invalid catalog root: invalid type: integer `5`, expected struct ManualModel at line 1 column 13"},
      {doc(model("a", "", R"(["7b", 4000])")), Kind::InvalidRoot,
       "invalid catalog root: invalid type: string \"7b\", expected a tuple of size 2 at line 1 column 95"},
      // Other wrong kinds, and values that do not fit.
      {R"({"models": {}})", Kind::IncorrectType, "incorrect type: invalid type: map, expected a sequence at line 1 column 11"},
      {doc(model("a", "", R"([["7b", 1.5]])")), Kind::IncorrectType,
       "incorrect type: invalid type: floating point `1.5`, expected u64 at line 1 column 101"},
      {doc(model("a", "", R"([["7b", -1]])")), Kind::IncorrectType,
       "incorrect type: invalid value: integer `-1`, expected u64 at line 1 column 100"},
      {doc(model("a", "", R"([["7b", 18446744073709551616]])")), Kind::IncorrectType,
       "incorrect type: invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 118"},
      {doc(model("a", "", R"([["7b"]])")), Kind::IncorrectType,
       "incorrect type: invalid length 1, expected a tuple of size 2 at line 1 column 97"},
      {doc(model("a", R"("name": "b", )")), Kind::IncorrectType, "incorrect type: duplicate field `name` at line 1 column 32"},
      // Malformed text.
      {"", Kind::InvalidJson, "invalid JSON: EOF while parsing a value at line 1 column 0"},
      {R"({"models": [)", Kind::InvalidJson, "invalid JSON: EOF while parsing a list at line 1 column 12"},
      {doc(model("a")) + " x", Kind::InvalidJson, "invalid JSON: trailing characters at line 1 column 109"},
      {doc(model("a", "", R"([["7b", 1, 2]])")), Kind::InvalidJson,
       "invalid JSON: trailing characters at line 1 column 102"},
      {"{\r\n  \"models\": [,]\r\n}", Kind::InvalidJson, "invalid JSON: expected value at line 2 column 14"},
  };
  for (const auto& c : cases) {
    auto r = read_catalog(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text << "\n" << r.error().failure_text();
    EXPECT_EQ(r.error().failure_text(), c.failure) << c.text;
  }
}

TEST(CatalogDocument, OptionalKeysAndFamilies) {
  auto r = read_catalog(doc(model("a", R"("family": "  qwen ", "unknown": [1, {}], )") + ", " +
                            model("b", R"("family": " \u3000 ", )") + ", " + model("c", R"("family": null, )") + ", " +
                            model("d")));
  ASSERT_TRUE(r) << r.error().failure_text();
  ASSERT_EQ(r->models.size(), 4u);
  EXPECT_EQ(r->models[0].family, "qwen");
  EXPECT_EQ(r->models[1].family, std::nullopt) << "blank after trimming";
  EXPECT_EQ(r->models[2].family, std::nullopt);
  EXPECT_EQ(r->models[3], (ManualModel{"d", std::nullopt, {}, {}, false, false, false, {{"7b", 4000}}}));
}

TEST(CatalogValidation, ErrorsAndWarnings) {
  struct Case {
    std::string models;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
  } cases[] = {
      {model(" \\t"), {"model has empty name"}, {}},
      {model("Qwen_3") + "," + model(" qwen-3 "),
       {"duplicate canonical name after normalization: 'qwen-3' collides with 'Qwen_3'"}, {}},
      {model("m", R"("aliases": ["a-b", " A_B ", "c"], )"), {"model 'm' has duplicate alias 'A_B'"}, {}},
      {model("qwen3") + "," + model("other", R"("aliases": ["QWEN3"], )"),
       {"alias 'qwen3' on model(s) [\"other\"] collides with canonical name 'qwen3'"}, {}},
      {model("qwen3") + "," + model("x\\\"y", R"("aliases": ["qwen3"], )") + "," + model("z", R"("aliases": ["qwen3"], )"),
       {"alias 'qwen3' on model(s) [\"x\\\"y\", \"z\"] collides with canonical name 'qwen3'",
        "alias 'qwen3' points to multiple models: x\"y, z"},
       {}},
      {model("a", R"("aliases": ["shared"], )") + "," + model("b", R"("aliases": ["Shared", "shared"], )"),
       {"model 'b' has duplicate alias 'shared'", "alias 'shared' points to multiple models: a, b"}, {}},
      {model("m", "", R"([["7b", 1], [" ", 2], ["7B ", 3], ["3b", 0], ["3b", 0]])"),
       {"model 'm' has a variant with empty tag", "model 'm' has duplicate variant tag '7B'",
        "model 'm' variant '3b' has zero memory estimate", "model 'm' has duplicate variant tag '3b'",
        "model 'm' variant '3b' has zero memory estimate"},
       {}},
  };
  for (const auto& c : cases) {
    auto r = read_catalog(doc(c.models));
    ASSERT_FALSE(r) << c.models;
    EXPECT_EQ(r.error().kind, Kind::ValidationFailed);
    EXPECT_EQ(r.error().errors, c.errors) << c.models;
    EXPECT_EQ(r.error().warnings, c.warnings) << c.models;
  }

  // Warnings alone do not reject a document.
  auto ok = read_catalog(doc(model("qwen3", R"("aliases": ["QWEN3 ", " "], )") + "," + model("m", R"("aliases": [""], )")));
  ASSERT_TRUE(ok) << ok.error().failure_text();
  EXPECT_EQ(ok->warnings, (std::vector<std::string>{"model 'qwen3' has an empty alias entry (ignored for lookup)",
                                                    "model 'm' has an empty alias entry (ignored for lookup)",
                                                    "model 'qwen3' lists its canonical name as an alias"}));
}

TEST(CatalogValidation, FailureTextListsErrorsThenWarnings) {
  // A model without a name gets no further checks (its blank alias gives no warning).
  auto r = read_catalog(doc(model("", R"("aliases": [" "], )") + "," + model("m", R"("aliases": [" "], )", R"([["", 1]])")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().failure_text(),
            "catalog validation failed (2 error(s), 1 warning(s)); error: model has empty name; error: model 'm' has a "
            "variant with empty tag; warning: model 'm' has an empty alias entry (ignored for lookup)");
  EXPECT_EQ(r.error().text(), "catalog validation failed (2 error(s), 1 warning(s))");
}

TEST(CatalogLoad, AWarningIsLoggedBeforeTheLoadedLine) {
  logging::Capture capture;
  ModelCatalog c = load_from(doc(model("m", R"("aliases": ["M"], "family": " ", )")));
  EXPECT_EQ(c.source(), CatalogSource::Embedded);
  ASSERT_EQ(c.models().size(), 1u);
  EXPECT_EQ(c.models()[0].family, std::nullopt);
  auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message,
            "[model_catalog] Catalog validation warning warning=\"model 'm' lists its canonical name as an alias\"");
  EXPECT_EQ(events[1].message, "[model_catalog] Loaded catalog from embedded JSON source=\"embedded\" model_count=1");
}

TEST(CatalogLoad, BrokenDocumentsGiveTheEmergencyList) {
  const std::string broken[] = {
      doc(""),                                                                     // empty list
      doc(R"({"name": "a", "vision": false, "thinking": false, "variants": []})"),  // missing field
      R"("catalog")",                                                              // wrong types at each level
      doc("5"),
      doc(model("a", R"("tools": "yes", )")),
      doc(model("a", "", R"([["7b", 1.5]])")),
      doc(model("a", "", R"([["7b", -1]])")),
      doc(model("a", R"("aliases": ["x", "X"], )")),                             // duplicate aliases
      doc(model("a", R"("aliases": ["x"], )") + "," + model("b", R"("aliases": ["x"], )")),
      doc(model("a") + "," + model("b", R"("aliases": ["A"], )")),  // an alias that is another's name
      "\xff",
  };
  const std::vector<ManualModel> emergency = emergency_catalog();
  for (const auto& text : broken) {
    logging::Capture capture;
    ModelCatalog c = load_from(text);
    EXPECT_EQ(c.source(), CatalogSource::EmergencyFallback) << text;
    EXPECT_EQ(c.models(), emergency) << text;
    const std::string failure = read_catalog(text).error().failure_text();
    std::string quoted;
    for (char ch : failure) quoted += ch == '"' ? std::string("\\\"") : std::string(1, ch);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 2u) << text;
    EXPECT_EQ(events[0].target, "model_catalog");
    EXPECT_EQ(events[0].level, logging::Level::Error);
    EXPECT_EQ(events[0].message, "[model_catalog] Embedded catalog failed - using emergency hardcoded fallback "
                                 "source=\"emergency-fallback\" error=\"" + quoted + "\"");
    EXPECT_EQ(events[1].target, "model_catalog");
    EXPECT_EQ(events[1].level, logging::Level::Warn);
    EXPECT_EQ(events[1].message, "[model_catalog] Emergency fallback active source=\"emergency-fallback\" model_count=22 "
                                 "reason=\"" + quoted + "\"");
    // The emergency list answers lookups.
    EXPECT_EQ(c.find("qwen2.5-1m-instruct", "q")->name, "qwen2.5-1m");
  }
}

TEST(EmergencyList, OrderFlagsAndDerivedTags) {
  const std::vector<ManualModel> list = emergency_catalog();
  struct Expected {
    const char* name;
    std::vector<std::string> tags;
  } expected[] = {
      {"nomic-embed-text", {"embed"}},
      {"qwen2.5-coder", {"code", "fim", "chat"}},
      {"qwen2.5-1m", {"long-context"}},
      {"deepseek-coder-v2", {"code", "fim", "chat"}},
      {"codegemma", {"code", "fim"}},
      {"codellama", {"code", "fim"}},
      {"starcoder2", {"code", "fim"}},
      {"qwen3", {"tools", "thinking", "chat"}},
      {"qwen2.5", {"tools", "chat"}},
      {"llama3.1", {"tools", "chat"}},
      {"llama3.2", {"tools", "chat"}},
      {"llama3.3", {"tools", "chat"}},
      {"gemma3", {"tools", "vision", "chat"}},
      {"mistral", {"tools", "chat"}},
      {"mixtral", {"tools", "chat"}},
      {"phi4", {"tools", "chat"}},
      {"phi4-mini", {"tools", "chat"}},
      {"phi3", {"tools", "chat"}},
      {"command-r", {"tools", "chat"}},
      {"llava", {"vision", "chat"}},
      {"qwen2.5-vl", {"tools", "vision", "chat"}},
      {"moondream", {"vision", "chat"}},
  };
  ASSERT_EQ(list.size(), std::size(expected));
  const auto stored = read_catalog(embedded_catalog_text()).value().models;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ManualModel& m = list[i];
    EXPECT_EQ(m.name, expected[i].name);
    EXPECT_EQ(m.tags, expected[i].tags) << m.name;
    // Names, flags and variants are those of the stored document.
    auto same = std::find_if(stored.begin(), stored.end(), [&](const ManualModel& s) { return s.name == m.name; });
    ASSERT_NE(same, stored.end()) << m.name;
    EXPECT_EQ(std::tie(m.tools, m.vision, m.thinking, m.variants),
              std::tie(same->tools, same->vision, same->thinking, same->variants))
        << m.name;
    if (m.name == "qwen2.5-1m") {
      EXPECT_EQ(m.family, "qwen");
      EXPECT_EQ(m.aliases, (std::vector<std::string>{"qwen2.5-1m-instruct", "qwen25-1m"}));
    } else {
      EXPECT_EQ(m.family, std::nullopt) << m.name;
      EXPECT_TRUE(m.aliases.empty()) << m.name;
    }
  }

  struct Derived {
    const char* name;
    bool tools, vision, thinking;
    std::vector<std::string> tags;
  } derived[] = {
      {"My-Chat", false, false, false, {"chat"}},
      {"x-INSTRUCT", false, false, false, {"chat"}},
      {"Embed-Code", false, false, false, {"embed", "code", "fim"}},
      {"plain", false, false, true, {"thinking"}},
      {"v", false, true, true, {"vision", "thinking", "chat"}},
  };
  for (const auto& d : derived) {
    ManualModel m = emergency_model(d.name, d.tools, d.vision, d.thinking, {{"1b", 1}});
    EXPECT_EQ(m.tags, d.tags) << d.name;
    EXPECT_EQ(m.name, d.name);
    EXPECT_EQ(m.variants, (std::vector<std::pair<std::string, std::uint64_t>>{{"1b", 1}}));
  }
}

TEST(CatalogErrors, TextForms) {
  struct Case {
    CatalogError error;
    const char* text;
  } cases[] = {
      {{Kind::InvalidJson, "m", {}, {}}, "invalid JSON: m"},
      {{Kind::InvalidRoot, "m", {}, {}}, "invalid catalog root: m"},
      {{Kind::EmptyModelList, "", {}, {}}, "catalog model list is empty"},
      {{Kind::MissingField, "m", {}, {}}, "missing required field: m"},
      {{Kind::IncorrectType, "m", {}, {}}, "incorrect type: m"},
      {{Kind::ValidationFailed, "", {"e1", "e2"}, {"w"}}, "catalog validation failed (2 error(s), 1 warning(s))"},
      {{Kind::Unexpected, "m", {}, {}}, "unexpected catalog error: m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  EXPECT_EQ(cases[5].error.failure_text(),
            "catalog validation failed (2 error(s), 1 warning(s)); error: e1; error: e2; warning: w");
}

}  // namespace
