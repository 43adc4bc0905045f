// What the backup and restore routes share: the checks of an uploaded SQLite file in their order and
// at their limits (64 MiB passes, one byte more does not), and the workspace an upload or a download
// is for (the given id trimmed, else the workspace header).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "routes/sqlite_upload.hpp"

namespace {

using routes::sqlite_upload::chosen_workspace;
using routes::sqlite_upload::kMaxUploadBytes;
using routes::sqlite_upload::refusal;

const std::string kHeader("SQLite format 3\0", 16);

// `size` bytes that begin with `start`.
std::string body_of(std::size_t size, const std::string& start = kHeader) {
  std::string out(size, 'x');
  out.replace(0, std::min(size, start.size()), start.substr(0, std::min(size, start.size())));
  return out;
}

TEST(SqliteUpload, RefusalsInTheirOrderAndAtTheirLimits) {
  EXPECT_EQ(kMaxUploadBytes, 67108864u);
  struct Case {
    const char* what;
    std::string bytes;
    std::string code;  // empty: no refusal
    std::string message;
  } cases[] = {
      {"empty", "", "backup_empty", "backup body is empty"},
      {"one byte over 64 MiB, before the header is looked at", body_of(kMaxUploadBytes + 1, "not a database"),
       "backup_too_large", "backup exceeds 67108864 bytes"},
      {"one byte over 64 MiB with the header", body_of(kMaxUploadBytes + 1), "backup_too_large",
       "backup exceeds 67108864 bytes"},
      {"exactly 64 MiB", body_of(kMaxUploadBytes), "", ""},
      {"the 15 header bytes alone", "SQLite format 3", "backup_not_sqlite", "body is not a SQLite database"},
      {"16 bytes of another format", std::string("SQLite format 2\0", 16), "backup_not_sqlite",
       "body is not a SQLite database"},
      {"the header in other letter case", body_of(100, "sqlite format 3"), "backup_not_sqlite",
       "body is not a SQLite database"},
      {"16 bytes, the last one not compared", "SQLite format 3x", "", ""},
      {"the header and 16 bytes", kHeader, "", ""},
  };
  for (const Case& c : cases) {
    auto refused = refusal(c.bytes);
    if (c.code.empty()) {
      EXPECT_FALSE(refused) << c.what;
      continue;
    }
    ASSERT_TRUE(refused) << c.what;
    EXPECT_EQ(refused->status, 400) << c.what;
    EXPECT_EQ(refused->code, c.code) << c.what;
    EXPECT_EQ(refused->message, c.message) << c.what;
    EXPECT_EQ(refused->retryable, std::nullopt) << c.what;
  }
}

TEST(SqliteUpload, TheWorkspaceIsTheGivenIdElseTheHeader) {
  const std::string ws(64, 'a');
  const std::string other(64, 'b');
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> header;
    std::optional<std::string> chosen;
  } cases[] = {
      {ws, std::nullopt, ws},
      {" \t" + ws + "\n", other, ws},
      // Unicode white space counts as blank (U+00A0, U+3000).
      {"\xC2\xA0" + ws + "\xE3\x80\x80", std::nullopt, ws},
      {std::nullopt, "  " + other + "\t", other},
      {"", other, other},
      {" \xC2\xA0 ", other, other},
      {std::nullopt, std::nullopt, std::nullopt},
      {"  ", std::nullopt, std::nullopt},
      {std::nullopt, "   ", std::nullopt},
  };
  for (const Case& c : cases) {
    http::Headers headers;
    if (c.header) headers.add("x-corvanti-workspace", *c.header);
    EXPECT_EQ(chosen_workspace(c.given, headers), c.chosen) << c.given.value_or("(none)");
  }
}

}  // namespace
