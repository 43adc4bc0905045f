/*
 * Checks the server's input checks, each failure compared by its exact message. Paths run through
 * `validate_path` under the Windows and Posix grammars: emptiness, then length, then control
 * bytes, and only then whether the path is absolute and free of '..' components. `parse_path`
 * splits a Windows path into a prefix kind, prefix text, root flag and components. Model names and
 * text fields are checked by byte length before their contents. `internal_error` writes its detail
 * to a ring-buffer sink that the fixture attaches to the "path_validation" logger, and returns a
 * reply without that detail.
 */
#include "path_validation/field_checks.hpp"
#include "path_validation/internal_error.hpp"
#include "path_validation/path_validation.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <stdexcept>
#include <string>

#include "common/logging.hpp"

namespace {

using path_validation::Grammar;
using path_validation::PrefixKind;

// The messages are compared whole, so a change of wording in the validator must be made here too;
// 32767 is also the boundary the length cases below test.
const std::string kEmpty = "path must not be empty";
const std::string kTooLong = "path exceeds maximum length of 32767 bytes";
const std::string kControl = "path contains control characters";
const std::string kRelative = "path must be absolute";
const std::string kDotDot = "path must not contain '..' components";

struct PathCase {
  std::string path;
  std::string error;  // empty: the path passes and is returned unchanged
};

// An empty expected error means success, and then the returned path must equal the input byte for
// byte: validation must not normalise separators, case or repeated slashes.
void expect_path_cases(Grammar grammar, const std::vector<PathCase>& cases) {
  for (const auto& c : cases) {
    // The trace shows at most 80 bytes because some cases are 32768 bytes long; the size in bytes
    // still tells those cases apart.
    SCOPED_TRACE(testing::Message() << "path: " << c.path.substr(0, 80) << " (" << c.path.size() << " bytes)");
    auto r = path_validation::validate_path(c.path, grammar);
    // Turning success into an empty string lets one check cover both outcomes: a path that passes
    // when it should fail shows as "" against the message.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error);
    if (r.ok()) {
      EXPECT_EQ(*r, c.path);
    }
  }
}

// A path of exactly `bytes` bytes: `head` followed by 'a's.
std::string path_of_length(std::string head, std::size_t bytes) {
  // Padding with 'a' keeps the head, so the result stays absolute. For example, head "C:\" (3
  // bytes) and 32767 gives the head plus 32764 'a's.
  head.resize(bytes, 'a');
  return head;
}

TEST(PathValidation, LengthAndControlBytesComeFirstInBothGrammars) {
  for (Grammar g : {Grammar::Windows, Grammar::Posix}) {
    const std::string head = g == Grammar::Windows ? "C:\\" : "/";
    std::string long_with_controls = path_of_length(head, 32768);
    // Bytes 10 and 20 lie past the head in both grammars. The result is still kTooLong, which
    // proves length is checked before control bytes.
    long_with_controls[10] = '\t';
    long_with_controls[20] = '\0';
    // 32767 passes and 32768 fails, so the limit is inclusive. 0x1f fails but 0x7f passes, so only
    // bytes below 0x20 count as control here. Multi-byte UTF-8 passes.
    expect_path_cases(g, {
        {"", kEmpty},
        {path_of_length(head, 32767), ""},
        {path_of_length(head, 32768), kTooLong},
        {long_with_controls, kTooLong},
        {head + "a\tb", kControl},
        {head + std::string("a\0b", 3), kControl},
        {head + "a\x1f", kControl},
        {head + "line\n", kControl},
        {head + "del\x7f", ""},
        {head + "caf\xc3\xa9/\xe6\xa8\xa1", ""},
        // Control bytes are refused before the path's shape is looked at.
        {"relative\x01", kControl},
        {std::string("\0", 1), kControl},
    });
  }
}

// '..' is refused only as a whole component, with '/' and '\' both separating. "C:" with no
// separator and "1:" are relative. A UNC path needs both a server and a share. A "\\.\" device
// path counts as absolute.
TEST(PathValidation, WindowsGrammar) {
  expect_path_cases(Grammar::Windows, {
      {"C:\\a\\.\\b", ""},
      {"C:\\a\\..\\b", kDotDot},
      {"C:\\a\\..b", ""},
      {"C:\\a\\b..", ""},
      {"C:\\a\\..", kDotDot},
      {"C:/a/../b", kDotDot},
      {"C:\\a/..\\b", kDotDot},
      {"C:/work/x", ""},
      {"c:\\x", ""},
      {"C:\\", ""},
      {"C:\\\\a\\\\b\\", ""},
      {"/work/x", kRelative},
      {"\\work", kRelative},
      {"C:work", kRelative},
      {"C:", kRelative},
      {"dir", kRelative},
      {".\\dir", kRelative},
      {"1:\\x", kRelative},
      {"\\\\server\\share\\dir", ""},
      {"//server/share/dir", ""},
      {"\\\\server\\share", ""},
      {"\\\\server", kRelative},
      {"\\\\server\\", kRelative},
      {"\\\\.\\pipe\\x", ""},
      {"//./pipe/x", ""},
      // The verbatim rule: \\?\ is set aside (not before UNC\) and the rest examined.
      {"\\\\?\\C:\\x", ""},
      {"\\\\?\\c:\\x", ""},
      {"\\\\?\\C:/x", ""},
      {"\\\\?\\UNC\\srv\\share\\x", ""},
      {"\\\\?\\unc\\srv\\share\\x", ""},
      {"\\\\?\\", kRelative},
      {"\\\\?\\dir", kRelative},
      {"\\\\?\\C:", kRelative},
      {"\\\\?\\C:\\a\\..\\b", kDotDot},
      {"\\\\?\\UNC\\srv\\share\\..\\x", kDotDot},
      // After a verbatim prefix only "\" separates, so "a/.." is one name.
      {"\\\\?\\UNC\\srv\\share\\a/../b", ""},
  });
}

// Only a leading '/' makes a path absolute. Drive and UNC forms are relative, and '\' is an
// ordinary byte, so "/a\..\b" is a single component and passes.
TEST(PathValidation, PosixGrammar) {
  expect_path_cases(Grammar::Posix, {
      {"/work/x", ""},
      {"/", ""},
      {"//a//b/", ""},
      {"/a/./b", ""},
      {"/a/../b", kDotDot},
      {"/a/..b", ""},
      {"/a/..", kDotDot},
      {"/..", kDotDot},
      {"/a\\..\\b", ""},  // "\" is an ordinary character here
      {"work/x", kRelative},
      {"./x", kRelative},
      {"..", kRelative},
      {"C:\\x", kRelative},
      {"C:/x", kRelative},
      {"\\work", kRelative},
      {"\\\\?\\C:\\x", kRelative},
      {"\\\\server\\share\\x", kRelative},
  });
}

// The one-argument `validate_path` uses `kHostGrammar`. On this host that is Posix, so a drive
// path is refused as relative.
TEST(PathValidation, HostGrammarIsPosixOnLinux) {
  EXPECT_EQ(path_validation::kHostGrammar, Grammar::Posix);
  EXPECT_TRUE(path_validation::validate_path("/srv/ws").ok());
  EXPECT_EQ(path_validation::validate_path("C:\\ws").error(), kRelative);
}

// "." is dropped after a root or prefix but kept at the start of a relative path ("./a/.." keeps
// it); ".." is always kept. Empty components from repeated or trailing separators are dropped.
// "\\srv" without a share has no prefix: it is a rooted path with one component.
TEST(PathValidation, WindowsPrefixesAndComponents) {
  struct Case {
    std::string path;
    PrefixKind kind;
    std::string prefix;
    bool has_root;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"C:\\x\\y", PrefixKind::Disk, "C:", true, {"x", "y"}},
      {"C:x", PrefixKind::Disk, "C:", false, {"x"}},
      {"C:.\\x", PrefixKind::Disk, "C:", false, {".", "x"}},
      {"\\\\srv\\sh\\x", PrefixKind::Unc, "\\\\srv\\sh", true, {"x"}},
      {"//srv/sh", PrefixKind::Unc, "//srv/sh", true, {}},
      {"\\\\srv", PrefixKind::None, "", true, {"srv"}},
      {"\\\\.\\pipe\\x", PrefixKind::DeviceNs, "\\\\.\\pipe", true, {"x"}},
      {"\\\\?\\C:\\x", PrefixKind::VerbatimDisk, "\\\\?\\C:", true, {"x"}},
      // A verbatim drive is exact: "C:" then the end or a separator; after it only "\\" separates.
      {"\\\\?\\C:/x", PrefixKind::VerbatimDisk, "\\\\?\\C:", true, {"/x"}},
      {"\\\\?\\C:", PrefixKind::VerbatimDisk, "\\\\?\\C:", true, {}},
      {"\\\\?\\C:x\\y", PrefixKind::Verbatim, "\\\\?\\C:x", true, {"y"}},
      {"\\\\?\\UNC\\srv\\sh\\a/b\\.", PrefixKind::VerbatimUnc, "\\\\?\\UNC\\srv\\sh", true, {"a/b"}},
      {"\\\\?\\UNC\\srv", PrefixKind::VerbatimUnc, "\\\\?\\UNC\\srv", true, {}},
      {"\\\\?\\pipe\\x", PrefixKind::Verbatim, "\\\\?\\pipe", true, {"x"}},
      {"//?/C:/x", PrefixKind::Unc, "//?/C:", true, {"x"}},  // \\?\ must be written with backslashes
      {"a/./b//c/", PrefixKind::None, "", false, {"a", "b", "c"}},
      {"./a/..", PrefixKind::None, "", false, {".", "a", ".."}},
      {"\\.\\a", PrefixKind::None, "", true, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = path_validation::parse_path(c.path, Grammar::Windows);
    EXPECT_EQ(p.prefix_kind, c.kind);
    EXPECT_EQ(p.prefix, c.prefix);
    EXPECT_EQ(p.has_root, c.has_root);
    // Components are copied into a vector of strings, so the parsed type only has to be iterable
    // with string-convertible elements.
    EXPECT_EQ(std::vector<std::string>(p.components.begin(), p.components.end()), c.components);
  }
}

// ---- model names ----

const std::string kNameEmpty = "model name must not be empty";
// Like the path messages, these are compared whole; 256 is also the length boundary tested below.
const std::string kNameTooLong = "model name exceeds maximum length of 256 bytes";
const std::string kNameNul = "model name contains NUL bytes";
const std::string kNameInvalid = "model name contains invalid characters";

// Unlike `expect_path_cases`, only the error is compared; the value of a passing name is not
// looked at.
void expect_name(const std::string& name, const std::string& error) {
  SCOPED_TRACE(testing::Message() << "name: " << name.substr(0, 60) << " (" << name.size() << " bytes)");
  auto r = path_validation::validate_model_name(name);
  EXPECT_EQ(r.ok() ? std::string() : r.error(), error);
}

// The order is emptiness, then byte length, then NUL, then characters. nul_300 is reported as too
// long although it holds a NUL.
TEST(ModelName, LengthThenNulThenCharacters) {
  std::string nul_300(300, 'a');
  nul_300[5] = '\0';
  expect_name("", kNameEmpty);
  expect_name(std::string(256, 'a'), "");
  expect_name(std::string(257, 'a'), kNameTooLong);
  expect_name(nul_300, kNameTooLong);
  expect_name(std::string("llama\0 3", 8), kNameNul);  // not the invalid-character message
  // 128 two-byte letters are 256 bytes; one more is too long although it is 129 characters.
  std::string greek;
  // Each "α" is two bytes, so 128 of them make 256 bytes and pass; one more ASCII byte gives 257
  // and fails.
  for (int i = 0; i < 128; ++i) greek += "\xce\xb1";
  expect_name(greek, "");
  expect_name(greek + "a", kNameTooLong);
}

// Allowed are letters, Alphabetic marks, numbers of categories Nd, Nl and No, and the ASCII
// characters + - . / : _.
TEST(ModelName, AllowedCharacters) {
  for (const std::string name : {
           "qwen2.5-coder:7b", "library/llama3:latest", "llama3.2:1b-instruct-q4_K_M", "a+b", "/", ":",
           "+-./:_",
           "\xe6\xa8\xa1\xe5\x9e\x8b",                          // 模型 (Han)
           "\xd0\xbc\xd0\xbe\xd0\xb4\xd0\xb5\xd0\xbb\xd1\x8c:7b",  // модель:7b (Cyrillic)
           "\xd9\x86\xd9\x85\xd9\x88\xd8\xb0\xd8\xac",          // نموذج (Arabic)
           "\xe0\xa4\xae\xe0\xa5\x89\xe0\xa4\xa1\xe0\xa4\xb2",  // मॉडल: the vowel sign is Alphabetic
           "\xc3\x89t\xc3\xa9",                                 // Été
           "v\xd9\xa3",                                         // Arabic-Indic digit three (Nd)
           "v\xe0\xa5\xa9",                                     // Devanagari digit three (Nd)
           "\xe2\x85\xab",                                      // Roman numeral twelve (Nl)
           "x\xc2\xb2",                                         // superscript two (No)
           "\xc2\xbd",                                          // vulgar fraction one half (No)
           "\xe2\x91\xa0",                                      // circled digit one (No)
       }) {
    // Each name is copied into a std::string from its literal, so all bytes up to the literal's
    // terminator are checked.
    expect_name(name, "");
  }
}

// Refused are spaces of every kind, other punctuation and symbols, controls including C1 (U+0085),
// format characters, non-Alphabetic marks, private use, and malformed UTF-8, including a truncated
// two-byte sequence ("a\xc3").
TEST(ModelName, RefusedCharacterClasses) {
  for (const std::string name : {
           "llama 3",                // space separator
           "a\xc2\xa0" "b",          // no-break space
           "a\xe3\x80\x80" "b",      // ideographic space
           "a#b", "a?b", "a*b", "a\"b", "a'b", "a!b", "a@b", "a%b", "a,b", "a;b", "a&b",  // punctuation
           "a(b)", "a[b]", "a{b}",  // brackets
           "C:\\x",                 // backslash
           "a=b", "a<b", "a|b", "a~b", "a^b", "a`b", "a$b",  // ASCII symbols
           "a\xe2\x82\xac",         // euro sign (Sc)
           "a\xc2\xa9",             // copyright sign (So)
           "a\xf0\x9f\x98\x80",     // emoji (So)
           "a\xe2\x88\x9e",         // infinity (Sm)
           "a\tb", "a\nb", "a\x7f", "a\xc2\x85",  // control characters
           "a\xe2\x80\x8b",         // zero-width space (Cf)
           "e\xcc\x81",             // combining acute accent: a mark that is not Alphabetic
           "a\xee\x80\x80",         // private use
           "a\xff", "a\xc3",        // not UTF-8
       }) {
    expect_name(name, kNameInvalid);
  }
}

// ---- text fields ----

TEST(TextField, LengthThenNul) {
  using path_validation::validate_text_field;
  // An empty value passes and the maximum is inclusive. The message starts with the field name
  // given by the caller.
  EXPECT_TRUE(validate_text_field("conv_id", "", 256).ok());
  EXPECT_TRUE(validate_text_field("conv_id", std::string(256, 'x'), 256).ok());
  EXPECT_EQ(validate_text_field("conv_id", std::string(257, 'x'), 256).error(),
            "conv_id exceeds maximum length of 256 bytes");
  // Length counts bytes: "éé" is 4 bytes, over a limit of 3.
  EXPECT_EQ(validate_text_field("title", "\xc3\xa9\xc3\xa9", 3).error(), "title exceeds maximum length of 3 bytes");
  EXPECT_EQ(validate_text_field("content", std::string("a\0b", 3), 10).error(), "content contains NUL bytes");
  // 10001 NULs get the length message, not the NUL message, so length is checked first.
  EXPECT_EQ(validate_text_field("title", std::string(10001, '\0'), 10000).error(),
            "title exceeds maximum length of 10000 bytes");
  EXPECT_TRUE(validate_text_field("title", "tab\tand\x01", 10000).ok());  // only NUL is refused
}

// ---- internal errors ----

class InternalError : public testing::Test {
 protected:
  // The sink keeps the last 16 messages, room enough for the four this test expects.
  void SetUp() override {
    logger_ = logging::get("path_validation");
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    logger_->sinks().push_back(sink_);
  }
  // Popping the back removes this fixture's sink only while it is still the last one, so nothing
  // may add sinks during a test.
  void TearDown() override { logger_->sinks().pop_back(); }

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// The detail may be a string, an exception or an integer. The reply is always "<operation> failed:
// internal error", and the detail goes only to the log.
TEST_F(InternalError, LogsTheDetailAndRepliesWithoutIt) {
  EXPECT_EQ(path_validation::internal_error("warmup", "E"), "warmup failed: internal error");
  EXPECT_EQ(path_validation::internal_error("chat", std::runtime_error("disk on fire")),
            "chat failed: internal error");
  EXPECT_EQ(path_validation::internal_error("complete", 42), "complete failed: internal error");
  // A detail from outside cannot forge a log line.
  EXPECT_EQ(path_validation::internal_error("chat", "boom\nINFO fake\r\x01"), "chat failed: internal error");
  // The sink returns its stored messages oldest first. Exactly four shows that each call logs
  // once.
  auto logged = sink_->last_raw();
  ASSERT_EQ(logged.size(), 4u);
  const std::string expected[] = {"[warmup] internal error: E", "[chat] internal error: disk on fire",
                                  "[complete] internal error: 42", "[chat] internal error: boom\\nINFO fake\\r\\u{1}"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(logged[i].level, spdlog::level::warn);
    EXPECT_EQ(std::string(logged[i].payload.begin(), logged[i].payload.end()), expected[i]);
    // The logger was fetched as "path_validation", yet its name is
    // "extension_backend::path_validation", so `logging::get` adds that qualifier.
    EXPECT_EQ(std::string(logged[i].logger_name.begin(), logged[i].logger_name.end()),
              "extension_backend::path_validation");
  }
}

}  // namespace
