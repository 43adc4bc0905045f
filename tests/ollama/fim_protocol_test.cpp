// The fill-in-the-middle prompt (template choice, language headers, layouts, stop lists) and the
// clean-up of completions: every documented example as one table, the corners that break naive code,
// and the helper tests of the clean-up.

#include "ollama/fim_protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ollama::fim_protocol;

const std::vector<std::string> kFimStopList = {"<|fim_prefix|>", "<|fim_suffix|>", "<|fim_middle|>", "<|fim_pad|>",
                                               "<|endoftext|>",  "<|file_sep|>",   "<|repo_name|>",  "<|im_end|>"};
const std::vector<std::string> kPlainStopList = {"\n\n\n", "\n\n"};

// ---- the prompt ---------------------------------------------------------------------------------

TEST(FimPrompt, TemplateFromTheModelName) {
  struct Case {
    const char* model;
    bool fim;
  } cases[] = {
      {"qwen2.5-coder:1.5b", true},
      {"Qwen2.5-CODER:1.5B", true},
      {"my-Coder", true},
      {"qwen3:8b", true},  // a chat model named qwen still gets the raw template
      {"deepseek-coder-v2", true},
      {"StarCoder2:3b", true},
      {"codellama:7b-code", true},
      {"CodeGemma", true},
      {"codeqwen", true},
      {"llama3.2", false},
      {"nomic-embed-text", false},
      {"qwen3-embedding:0.6b", false},  // "embed" wins over "qwen"
      {"nomic-coder", false},
      {"m:coder", true},  // the tag counts too
      {"\u0130coder", true},  // full Unicode lower-casing of the rest of the name
      {"\uFF23ODER", false},  // a full-width C lower-cases to a full-width c
      {"", false},
  };
  for (const auto& c : cases) {
    const FimPrompt p = build_prompt(c.model, "P", "S", "go");
    EXPECT_EQ(p.is_fim, c.fim) << c.model;
    EXPECT_EQ(p.template_id, c.fim ? kFimTemplateId : kPlainTemplateId) << c.model;
    if (!c.fim) {
      EXPECT_EQ(p.stop, kPlainStopList) << c.model;
    }
    EXPECT_EQ(fim_markers(c.model).empty(), !c.fim) << c.model;
  }
}

// Each family reads its own tokens: the prompt, the stop list and the raw flag per model name.
TEST(FimPrompt, EachFamilyGetsItsOwnTokens) {
  const std::vector<std::string> starcoder = {"<fim_prefix>", "<fim_suffix>", "<fim_middle>",
                                              "<fim_pad>",    "<|endoftext|>", "<file_sep>",
                                              "<repo_name>",  "<filename>",   "<reponame>"};
  const std::vector<std::string> deepseek = {"<\uFF5Cfim\u2581begin\uFF5C>", "<\uFF5Cfim\u2581hole\uFF5C>",
                                             "<\uFF5Cfim\u2581end\uFF5C>",
                                             "<\uFF5Cend\u2581of\u2581sentence\uFF5C>", "<|EOT|>"};
  const std::vector<std::string> codellama = {"<PRE>", "<SUF>", "<MID>", "<EOT>"};
  const std::string qwen_prompt = "<|fim_prefix|>// Language: Go\nP<|fim_suffix|>S<|fim_middle|>";
  const std::string deepseek_prompt =
      "<\uFF5Cfim\u2581begin\uFF5C>// Language: Go\nP<\uFF5Cfim\u2581hole\uFF5C>S<\uFF5Cfim\u2581end\uFF5C>";
  struct Case {
    const char* model;
    std::string prompt;
    std::vector<std::string> stop;
  } cases[] = {
      {"qwen2.5-coder:1.5b", qwen_prompt, kFimStopList},
      {"codegemma:2b", qwen_prompt, kFimStopList},
      {"my-coder", qwen_prompt, kFimStopList},  // only "coder": the default tokens
      {"starcoder2:3b", "<fim_prefix>// Language: Go\nP<fim_suffix>S<fim_middle>", starcoder},
      {"StarCoder:15b", "<fim_prefix>// Language: Go\nP<fim_suffix>S<fim_middle>", starcoder},
      {"deepseek-coder:6.7b-base", deepseek_prompt, deepseek},
      {"deepseek-coder-v2:16b", deepseek_prompt, deepseek},
      {"codellama:7b-code", "<PRE> // Language: Go\nP <SUF>S <MID>", codellama},
      // "deepseek" comes before the other families; "starcoder" before "codellama".
      {"deepseek-starcoder", deepseek_prompt, deepseek},
      {"starcoder-codellama", "<fim_prefix>// Language: Go\nP<fim_suffix>S<fim_middle>", starcoder},
  };
  for (const auto& c : cases) {
    const FimPrompt p = build_prompt(c.model, "P", "S", "go");
    EXPECT_TRUE(p.is_fim) << c.model;
    EXPECT_EQ(p.template_id, kFimTemplateId) << c.model;
    EXPECT_EQ(p.prompt, c.prompt) << c.model;
    EXPECT_EQ(p.stop, c.stop) << c.model;
    const auto markers = fim_markers(c.model);
    EXPECT_EQ(std::vector<std::string>(markers.begin(), markers.end()), c.stop) << c.model;
  }
}

TEST(FimPrompt, Layouts) {
  EXPECT_EQ(build_prompt("qwen2.5-coder", "P", "S", "go").prompt,
            "<|fim_prefix|>// Language: Go\nP<|fim_suffix|>S<|fim_middle|>");
  EXPECT_EQ(build_prompt("qwen2.5-coder", "", "", "go").prompt, "<|fim_prefix|>// Language: Go\n<|fim_suffix|><|fim_middle|>");
  const FimPrompt plain = build_prompt("llama3.2", "P", "S", "text");
  EXPECT_EQ(plain.prompt, "// Language: text\nPS");
  EXPECT_FALSE(plain.is_fim);
  // Texts go in verbatim: special tokens, NUL bytes and line breaks included.
  const std::string prefix = std::string("a<|fim_middle|>\0b\r\n", 20);
  EXPECT_EQ(build_prompt("coder", prefix, "<|fim_suffix|>", "").prompt,
            "<|fim_prefix|>// Language: \n" + prefix + "<|fim_suffix|><|fim_suffix|><|fim_middle|>");
}

TEST(FimPrompt, LanguageHeaders) {
  struct Case {
    std::string language;
    std::string header;
  } cases[] = {
      {"c", "// Language: C\n"},          {"cs", "// Language: C#\n"},       {"csharp", "// Language: C#\n"},
      {"cpp", "// Language: C++\n"},      {"c++", "// Language: C++\n"},     {"go", "// Language: Go\n"},
      {"java", "// Language: Java\n"},    {"php", "// Language: PHP\n"},     {"rs", "// Language: Rust\n"},
      {"rust", "// Language: Rust\n"},    {"py", "# Language: Python\n"},    {"python", "# Language: Python\n"},
      {"rb", "# Language: Ruby\n"},       {"ruby", "# Language: Ruby\n"},    {"sh", "# Language: Shell\n"},
      {"bash", "# Language: Shell\n"},    {"shell", "# Language: Shell\n"},  {"sql", "-- Language: SQL\n"},
      {"css", "/* Language: CSS */\n"},   {"html", "<!-- Language: HTML -->\n"},
      // Not in the table: the id as it is (case-sensitive, not trimmed).
      {"javascript", "// Language: javascript\n"},
      {"ts", "// Language: ts\n"},
      {"Python", "// Language: Python\n"},
      {" go", "// Language:  go\n"},
      {"", "// Language: \n"},
      {"text", "// Language: text\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(language_header(c.language), c.header) << c.language;
  const std::string long_id(10000, 'x');
  EXPECT_EQ(language_header(long_id), "// Language: " + long_id + "\n");
}

// ---- the clean-up ---------------------------------------------------------------------------------

struct CleanCase {
  const char* what;
  std::string completion;
  std::string suffix;
  std::string cleaned;
};

void expect_cleaned(const std::vector<CleanCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(clean_completion(c.completion, c.suffix), c.cleaned) << c.what;
}

const std::string kFence = "```";

TEST(CleanCompletion, DocumentedExamples) {
  expect_cleaned({
      {"fenced block", kFence + "python\nx = 1\n" + kFence + "\nmore", "", "x = 1"},
      {"a fence with no line feed", kFence + "js", "", ""},
      {"cut before the anchor", "total += x\n    return total\n}\n", "\n    return total\n}", "total += x"},
      {"a short anchor is not searched and the overlap window is too small", "foo();\n}", "\n}\n", "foo();\n}"},
      {"the anchor at the start: the overlap removes everything", "    return x;\n}", "    return x;\n}\n", ""},
      {"an empty suffix skips the suffix step", "total += x\n    return total", "", "total += x\n    return total"},
      {"a suffix of carriage returns skips the suffix step", "total += x\n    return total", "\r\r",
       "total += x\n    return total"},
      {"a new definition after a closed block", "  x = 1;\n}\n\nfunction next() {\n  return 2;\n}", "", "x = 1;\n}"},
      {"the first line is never tested", "function next() {\n  return 2;\n}", "", "function next() {\n  return 2;\n}"},
      {"else-if after a closed block stops", "a();\n}\n} else if (x) {\n  b();\n}", "", "a();\n}"},
      {"a control statement goes through", "a();\n}\nif (x) {\n  b();\n}", "", "a();\n}\nif (x) {\n  b();\n}"},
      {"a call that ends a statement goes through", "a();\n}\nfoo(bar);", "", "a();\n}\nfoo(bar);"},
      {"a bare call reads as a signature", "a();\n}\nfoo(bar)\nmore();", "", "a();\n}"},
      {"comment lines never stop the walk", "a();\n}\n// function x() {\n# def y():\n * class Z\nb();", "",
       "a();\n}\n// function x() {\n# def y():\n * class Z\nb();"},
      {"a dangling operator on the only line", "return a +", "", ""},
      {"cut after the last delimiter", "x = foo(a, b", "", "x = foo(a,"},
      {"the incomplete last line is dropped", "a = 1;\nb = a +", "", "a = 1;"},
      {"white space around the whole text", "   x = 1;  \n\n", "", "x = 1;"},
      {"Unicode white space too", "\u3000\u2028x = 1;\u00A0\u2029", "", "x = 1;"},
      {"CR LF line breaks", "a();\r\nb();\r\n", "", "a();\nb();"},
  });
}

TEST(CleanCompletion, Corners) {
  // The top of the overlap window (120 bytes) falls inside a two-byte character of the suffix: that
  // length is skipped, and the longest whole-character overlap is removed.
  std::string start = "a";
  for (int i = 0; i < 60; ++i) start += "\u00e9";  // 121 bytes
  const std::string overlap = start.substr(0, 119);
  ASSERT_EQ(overlap.size(), 119u);
  // 120 bytes that end with no shorter start of themselves: only the whole can overlap.
  const std::string q120 = "q" + std::string(118, 'w') + "e";
  // The anchor is 80 characters of the suffix (160 bytes here), not 80 bytes.
  std::string e79, e80, e100;
  for (int i = 0; i < 100; ++i) {
    if (i < 79) e79 += "\u00e9";
    if (i < 80) e80 += "\u00e9";
    e100 += "\u00e9";
  }
  expect_cleaned({
      {"a fence with a language tag", kFence + "typescript\nconst x = 1;\n" + kFence + "\n", "", "const x = 1;"},
      {"a fence with a tag and attributes", kFence + "rust title=\"a b\"\nlet x = 1;\n" + kFence, "", "let x = 1;"},
      {"an overlap whose window top ends inside a character", "foo " + overlap, start + " tail", "foo"},
      // Bytes that are not UTF-8 become U+FFFD first: an overlap can never end inside a character.
      {"an overlap that would end inside a character", "x = 1 abcdefg\xC3", "abcdefg\xC3\xA9 and more",
       "x = 1 abcdefg\uFFFD"},
      {"a suffix that repeats the whole completion", "foo(bar);", "foo(bar);\nnext();", ""},
      {"an overlap of 120 bytes is removed", q120, q120 + "rest", ""},
      {"an overlap of 121 bytes is not", q120 + "r", q120 + "rest", q120 + "r"},
      {"the overlap is the start of the suffix after its leading carriage returns", "x = 1; abcdefgh",
       "\r\rabcdefgh more", "x = 1;"},
      {"the anchor is 80 characters, not 80 bytes", "a;\n" + e79 + ";\nb;\n" + e80, e100, "a;\n" + e79 + ";\nb;"},
      {"a long completion that the suffix repeats whole stays (anchor at the start, no overlap)",
       "first_line_of_the_repeat();\n" + std::string(130, 'x') + ";", "first_line_of_the_repeat();\n" +
           std::string(130, 'x') + ";\nafter();",
       "first_line_of_the_repeat();\n" + std::string(130, 'x') + ";"},
      {"the anchor keeps its leading white space", "a();\nxb();\n  b();", "\n\n  b();\n", "a();\nxb();"},
      {"the anchor is the first 80 characters of its line",
       "v = 1;\n" + std::string(80, 'q') + "zz", std::string(80, 'q') + "TAIL", "v = 1;"},
      {"an anchor of 3 bytes is not searched", "abc = 1;\nxyz", "xyz\n", "abc = 1;\nxyz"},
      {"an anchor found only at the start: no cut, overlap of the rest", "retval(x);", "retval(x);", ""},
      {"a brace in a string still counts", "x();\na = \"}\";\nfunction f() {}", "", "x();\na = \"}\";"},
      {"a block closed on the first line sets no flag", "}\nfunction f() {}", "", "}\nfunction f() {}"},
      {"the depth never goes below zero", "}}\n{{\n}\nfn next() {}", "", "}}\n{{\n}\nfn next() {}"},
      {"NUL bytes are kept", std::string("a\0b;", 4), "", std::string("a\0b;", 4)},
      {"only white space", " \n\t\r\n ", "", ""},
      {"empty", "", "anything", ""},
  });

  // 64 passes at most: 70 incomplete lines lose 64 of them and the rest is returned as it is.
  std::string seventy;
  for (int i = 0; i < 70; ++i) seventy += "x +\n";
  std::string six = "x +";
  for (int i = 0; i < 5; ++i) six += "\nx +";
  EXPECT_EQ(clean_completion(seventy, ""), six);
  std::string sixty_four;
  for (int i = 0; i < 64; ++i) sixty_four += "y = 1 +\n";
  EXPECT_EQ(clean_completion("ok;\n" + sixty_four, ""), "ok;");
  EXPECT_EQ(clean_completion("ok;\n" + sixty_four + "y = 1 +", ""), "ok;\ny = 1 +");
}

// An answer that echoes its family's special tokens: the ones it starts with are dropped, and it ends
// before the next one (where the engine's stop list ends it). Tokens of another family are text.
TEST(CleanCompletion, RemovesTheFamilysSpecialTokens) {
  const std::string begin = "<\uFF5Cfim\u2581begin\uFF5C>";
  const std::string end_of_sentence = "<\uFF5Cend\u2581of\u2581sentence\uFF5C>";
  struct Case {
    const char* model;
    std::string answer;
    std::string cleaned;
  } cases[] = {
      {"qwen2.5-coder", "<|fim_middle|>x = 1;<|endoftext|><|file_sep|>other.py\nimport os", "x = 1;"},
      {"codegemma", "x = 1;<|fim_suffix|>\n}", "x = 1;"},
      {"my-coder", "<|fim_prefix|><|fim_middle|>  x = 1;\n<|im_end|>", "x = 1;"},
      {"starcoder2:3b", "<fim_middle>x = 1;<file_sep>b.py\ny = 2;", "x = 1;"},
      {"starcoder", "x = 1;<|endoftext|><reponame>r<filename>f", "x = 1;"},
      {"deepseek-coder", begin + "x = 1;" + end_of_sentence + "junk", "x = 1;"},
      {"deepseek-coder-v2", "x = 1;<\uFF5Cfim\u2581hole\uFF5C>}", "x = 1;"},
      {"deepseek-coder:6.7b-instruct", "x = 1;<|EOT|>", "x = 1;"},
      {"codellama:7b-code", "<MID> x = 1; <EOT>", "x = 1;"},
      {"codellama:7b-code", "x = 1; <SUF> }", "x = 1;"},
      // Tokens read back with the blank before them, or after white space, are still leading ones.
      {"codellama:7b-code", " <MID> x = 1; <EOT>", "x = 1;"},
      {"starcoder2:3b", "\n<fim_middle> x = 1;", "x = 1;"},
      {"deepseek-coder", " " + begin + " " + begin + "x = 1;", "x = 1;"},
      // Another family's tokens are kept; a plain-template model's answer is not touched.
      {"codellama:7b-code", "a = \"<|endoftext|>\";", "a = \"<|endoftext|>\";"},
      {"llama3.2", "<|endoftext|>x = 1;", "<|endoftext|>x = 1;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clean_completion(c.answer, "", fim_markers(c.model)), c.cleaned) << c.model << ": " << c.answer;
  }
  // Only tokens: nothing is left.
  EXPECT_EQ(clean_completion("<fim_middle><|endoftext|>", "", fim_markers("starcoder2")), "");
  // The other steps still run after the cut.
  EXPECT_EQ(clean_completion("total += x\n    return total\n}<fim_pad>", "\n    return total\n}",
                             fim_markers("starcoder2")),
            "total += x");
}

TEST(CleanCompletion, LargeInputsStayBounded) {
  // A long line without a delimiter, a long suffix, a suffix whose first line is huge.
  const std::string line(1 << 20, 'a');
  EXPECT_EQ(clean_completion(line, std::string(1 << 20, 'b')), line);
  EXPECT_EQ(clean_completion("x(" + line, ""), "");
  EXPECT_EQ(clean_completion("ab;" + line + "cd", line), "ab;");
  // Worst case for a naive anchor search: a repeated character that almost matches everywhere.
  const std::string almost(79, 'a');
  EXPECT_EQ(clean_completion(line + ";", almost + "b"), line + ";");
}

TEST(CleanCompletion, Helpers) {
  struct Incomplete {
    std::string text;
    bool incomplete;
  } incomplete[] = {
      {"", false},          {"   ", false},        {"return", true},       {"x = return", true},
      {"xreturn", false},   {"x_return", false},  {"$return", true},      {"const  ", true},
      {"a +", true},        {"a ~", true},        {"f(", true},           {"a[", true},
      {"s = \"abc", true},  {"c = 'x", true},     {"\"a\" + \"b\";", false}, {"f(a, b", true},
      {"f(a, b,", false},   {"f(a, b;", false},   {"f(a)", false},        {"a[1", true},
      {"done;", false},     {"x = 1", false},     {"a\nf(", true},        {"f(\nx", false},
      {"x = 1 /", true},    {"é", false},
  };
  for (const auto& c : incomplete) EXPECT_EQ(looks_incomplete(c.text), c.incomplete) << c.text;

  for (const char* id : {"a", "_", "$", "a1", "A_b$", "$1"}) EXPECT_TRUE(is_identifier(id)) << id;
  for (const char* id : {"", "1a", "a-b", "a b", "\u00e9", "a."}) EXPECT_FALSE(is_identifier(id)) << id;

  for (const char* line : {"a,", "a;", "{", "}", "x; \t", "}\u00A0"}) EXPECT_TRUE(ends_with_delimiter(line)) << line;
  for (const char* line : {"", "  ", "a", ";a", "(", "a)"}) EXPECT_FALSE(ends_with_delimiter(line)) << line;

  struct Signature {
    std::string line;
    bool signature;
  } signatures[] = {
      {"foo(bar)", true},           {"foo(bar) {", true},          {"foo(bar)  {x", true},
      {"foo(bar);", false},         {"foo(bar) x", false},          {"if (x) {", false},
      {"IF (x) {", false},          {"elif(x)", false},             {"} else if (x) {", true},
      {"int main() {", true},       {"static void f(int a) {", true}, {"1 f()", false},
      {"a.b()", false},             {"x = f()", true},             {"foo", false},
      {"foo(", false},              {"(x)", false},                 {"pub\u00A0f()", true},
      {"- f()", false},             {"9a f()", false},
  };
  for (const auto& c : signatures) EXPECT_EQ(looks_like_signature(c.line), c.signature) << c.line;
}

}  // namespace
