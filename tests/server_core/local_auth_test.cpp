/*
 * Checks the local-auth helpers: how a token is read from an environment value, how a presented
 * token is compared with the configured one, and which Origin header values are accepted.
 */
#include "server_core/local_auth.hpp"

#include <gtest/gtest.h>

using env::Value;

TEST(LocalAuthToken, FromEnvironmentValue) {
  // Unset, empty, blank by Unicode white space, or not UTF-8: no token at all.
  EXPECT_FALSE(local_auth::token_from(Value::unset()).has_value());
  EXPECT_FALSE(local_auth::token_from(Value::of("")).has_value());
  EXPECT_FALSE(local_auth::token_from(Value::of(" \t\n")).has_value());
  EXPECT_FALSE(local_auth::token_from(Value::of("\xe3\x80\x80")).has_value());  // U+3000 only
  EXPECT_FALSE(local_auth::token_from(Value::of("tok\xff")).has_value());      // not UTF-8
  // Used untrimmed.
  EXPECT_EQ(local_auth::token_from(Value::of(" secret ")), std::optional<std::string>(" secret "));
}

TEST(LocalAuthToken, ConstantTimeCompareCases) {
  const std::string t128(128, 'k');
  const std::string t129(129, 'k');
  struct Case {
    std::string presented;
    std::string configured;
    bool match;
  } cases[] = {
      {"secret", "secret", true},
      {"secreT", "secret", false},
      {"secre", "secret", false},     // prefix
      {"secrets", "secret", false},   // longer
      {"", "secret", false},
      {t128, t128, true},             // the longest comparable token
      {t129, t129, false},            // longer never matches
      {"secret", " secret", false},   // edge blanks count
      {" secret", " secret", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_auth::tokens_match(c.presented, c.configured), c.match)
        << "'" << c.presented << "' vs '" << c.configured << "'";
  }
}

TEST(LocalAuthOrigin, AllowedOrigins) {
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {
      {"", true},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"http://localhost/app", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8787", true},
      {"http://127.0.0.10", false},
      {"http://localhost.evil.example", false},
      {"http://localhostx", false},
      {"https://localhost", false},
      {"http://evil.example", false},
      {"null", false},
      {"vscode-webview://1a2b3c", true},
      {"vscode-webview://1a2b3c:1/x", true},
      {"vscode-webview://", false},
      {"vscode-webview:///x", false},
      {"vscode-webview://:80", false},
      {"http://localhost\x01", false},
      {"http://localhost:\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(local_auth::origin_allowed(c.origin), c.allowed) << c.origin;
}
