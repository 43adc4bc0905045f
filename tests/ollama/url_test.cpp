// URL parsing, the local/remote rule, endpoint validation, the address classes and redaction.

#include "ollama/url.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "ollama/client.hpp"
#include "support/async_run.hpp"

namespace {

using namespace ollama::client;
using boost::asio::ip::make_address;
using E = UrlValidationError;
using UrlHostKind = ParsedUrl::HostKind;

struct ParseCase {
  const char* input;
  UrlHostKind kind;
  const char* host;
  int port;  // effective port; -1 for none
};

TEST(UrlParse, HostsAndPortsFollowTheWhatwgRules) {
  const ParseCase cases[] = {
      {"http://LOCALHOST:11434", UrlHostKind::Domain, "localhost", 11434},
      {"  http://127.1:80/ \n", UrlHostKind::Ipv4, "127.0.0.1", 80},
      {"http://0x7f.0.0.1", UrlHostKind::Ipv4, "127.0.0.1", 80},
      {"http://0177.0.0.1", UrlHostKind::Ipv4, "127.0.0.1", 80},
      {"http://2130706433/", UrlHostKind::Ipv4, "127.0.0.1", 80},
      {"http://2852039166/", UrlHostKind::Ipv4, "169.254.169.254", 80},
      {"http://192.168.0.1./", UrlHostKind::Ipv4, "192.168.0.1", 80},
      {"http://[::FFFF:127.0.0.1]:1/", UrlHostKind::Ipv6, "[::ffff:7f00:1]", 1},
      {"http://[0:0:0:0:0:0:0:1]", UrlHostKind::Ipv6, "[::1]", 80},
      {"http://[1:0:0:2:0:0:0:3]", UrlHostKind::Ipv6, "[1:0:0:2::3]", 80},
      {"http://[1:0:2:0:0:3:0:0]", UrlHostKind::Ipv6, "[1:0:2::3:0:0]", 80},
      {"https://h:443", UrlHostKind::Domain, "h", 443},
      {"http:\\\\host\\path", UrlHostKind::Domain, "host", 80},
      {"http:host:8080", UrlHostKind::Domain, "host", 8080},
      {"http:///host", UrlHostKind::Domain, "host", 80},
      {"http://ex\tam\nple.com", UrlHostKind::Domain, "example.com", 80},
      {"http://a%41b.com", UrlHostKind::Domain, "aab.com", 80},
      {"http://B\xC3\x9C" "CHER.de", UrlHostKind::Domain, "xn--bcher-kva.de", 80},
      {"http://\xEF\xBC\xAC\xEF\xBC\xAF\xEF\xBC\xA3\xEF\xBC\xA1\xEF\xBC\xAC" "host", UrlHostKind::Domain, "localhost", 80},
      {"http://h:/", UrlHostKind::Domain, "h", 80},
      {"HTTP://h:0080", UrlHostKind::Domain, "h", 80},
      {"localhost:11434", UrlHostKind::None, "", -1},
      {"foo://Some.Host:7/x", UrlHostKind::Opaque, "Some.Host", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto u = parse_url(c.input);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->host_kind, c.kind);
    EXPECT_EQ(u->host, c.host);
    auto port = u->effective_port();
    EXPECT_EQ(port ? static_cast<int>(*port) : -1, c.port);
  }
}

TEST(UrlParse, UserInfoQueryAndFragmentAreKeptApart) {
  auto u = parse_url("http://a@b:pw@c/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "c");
  EXPECT_EQ(u->username, "a%40b");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "q");
  EXPECT_EQ(u->fragment, "f");

  auto empty = parse_url("http://@h/?#");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->username, "");
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(parse_url("http://h").value().query, std::nullopt);
}

TEST(UrlParse, HrefIsWhatTheClientConnectsTo) {
  EXPECT_EQ(parse_url("HTTP://User:Pw@LocalHost:80").value().href(), "http://User:Pw@localhost/");
  EXPECT_EQ(parse_url("http://0x7f.1:11434/api/chat").value().href(), "http://127.0.0.1:11434/api/chat");
  EXPECT_EQ(parse_url("http://h/a b<c>").value().href(), "http://h/a%20b%3Cc%3E");
  EXPECT_EQ(parse_url("http://h/%41%zz").value().href(), "http://h/%41%25zz");
}

TEST(UrlParse, MalformedTextsDoNotParse) {
  const char* bad[] = {
      "", "   ", "http://", "http://[::1", "http://[::1]x", "http://h:65536", "http://h:1x", "http://1.2.3.256",
      "http://1.2.3.4.5", "http://exa mple.com", "//h", "http://a%zzb", "http://1.2.3.09", "http://foo.09",
      "http://foo.0x", "http://user@", "http://h<", "1http://h", "http://[v1.x]", "http://[fe80::1%25eth0]",
  };
  for (const char* b : bad) {
    EXPECT_FALSE(parse_url(b).has_value()) << b;
  }
}

TEST(IsRemoteUrl, OnlyLoopbackAndLocalhostNamesAreLocal) {
  const char* local[] = {
      "http://localhost:11434", "http://LOCALHOST", "https://api.localhost", "http://127.0.0.1",
      "http://127.255.1.2:9", "http://[::1]:11434", "ftp://localhost", "http://127.1",
      "http://Ollama.LocalHost:11434/", "http://0x7f000001", "http://[0:0:0:0:0:0:0:1]", " http://localhost ",
  };
  const char* remote[] = {
      "http://[::ffff:127.0.0.1]", "http://0.0.0.0:11434", "http://localhost.example", "http://localhostx",
      "http://my-machine:11434", "not a url", "", "localhost:11434", "http://10.0.0.1", "http://[::2]",
      "http://[::]", "http://128.0.0.1", "http://localhost.", "http://xlocalhost", "foo://127.0.0.1",
  };
  for (const char* u : local) EXPECT_FALSE(is_remote_url(u)) << u;
  for (const char* u : remote) EXPECT_TRUE(is_remote_url(u)) << u;
}

struct ValidationCase {
  const char* url;
  std::optional<E> strict;    // result without allow_private
  std::optional<E> allowing;  // result with allow_private
};

TEST(ValidateOllamaUrl, TableOfEndpoints) {
  const std::optional<E> ok;
  const ValidationCase cases[] = {
      {"", E::EmptyUrl, E::EmptyUrl},
      {" \t\xE2\x80\x83 ", E::EmptyUrl, E::EmptyUrl},
      {"http://[::1", E::InvalidUrl, E::InvalidUrl},
      {"ftp://127.0.0.1", E::SchemeNotAllowed, E::SchemeNotAllowed},
      {"localhost:11434", E::SchemeNotAllowed, E::SchemeNotAllowed},
      {"file:///etc/passwd", E::SchemeNotAllowed, E::SchemeNotAllowed},
      {"http://user@169.254.169.254", E::ComponentsNotAllowed, E::ComponentsNotAllowed},
      {"http://:pw@127.0.0.1", E::ComponentsNotAllowed, E::ComponentsNotAllowed},
      {"http://10.0.0.1/?", E::ComponentsNotAllowed, E::ComponentsNotAllowed},
      {"http://127.0.0.1/#", E::ComponentsNotAllowed, E::ComponentsNotAllowed},
      {"http://@127.0.0.1:11434", ok, ok},
      {"http://metadata.google.internal", E::MetadataHost, E::MetadataHost},
      {"http://METADATA.google.internal.", E::MetadataHost, E::MetadataHost},
      {"http://db.internal:5432", E::MetadataHost, E::MetadataHost},
      {"http://169.254.169.254/latest", E::MetadataHost, E::MetadataHost},
      {"http://2852039166/", E::MetadataHost, E::MetadataHost},
      {"http://169.254.0.1", E::LinkLocal, E::LinkLocal},
      {"http://[fe80::1]", E::LinkLocal, E::LinkLocal},
      {"http://224.0.0.1", E::Multicast, E::Multicast},
      {"http://[ff02::1]", E::Multicast, E::Multicast},
      {"http://0.0.0.0:11434", E::Unspecified, E::Unspecified},
      {"http://[::]", E::Unspecified, E::Unspecified},
      {"http://255.255.255.255", E::Broadcast, E::Broadcast},
      {"http://10.0.0.1", E::Private, ok},
      {"http://172.16.0.1", E::Private, ok},
      {"http://172.31.255.255", E::Private, ok},
      {"http://192.168.1.20:11434", E::Private, ok},
      {"http://192.0.2.1", E::Private, ok},
      {"http://198.51.100.7", E::Private, ok},
      {"http://203.0.113.9", E::Private, ok},
      {"http://[fc00::1]", E::Private, ok},
      {"http://[fdab::1]", E::Private, ok},
      {"http://127.0.0.1:11434", ok, ok},
      {"http://[::1]:11434", ok, ok},
      {"http://172.32.0.1", ok, ok},
      {"http://100.64.0.1", ok, ok},
      {"http://8.8.8.8", ok, ok},
      {"https://[2001:db8::1]", ok, ok},
      {"http://0x0a.1", E::Private, ok},
      {"http://[::ffff:169.254.0.1]", E::LinkLocal, E::LinkLocal},
      {"http://[::ffff:10.0.0.1]", E::Private, ok},
      {"http://[::10.0.0.1]", E::Private, ok},
      {"http://[::ffff:127.0.0.1]", ok, ok},
      // NAT64 and 6to4 carry an IPv4 address too.
      {"http://[64:ff9b::a9fe:a9fe]", E::LinkLocal, E::LinkLocal},
      {"http://[64:ff9b::a00:1]", E::Private, ok},
      {"http://[64:ff9b:1::a00:1]", E::Private, ok},
      {"http://[2002:a00:1::1]", E::Private, ok},
      {"http://[2002:808:808::1]", ok, ok},
      {"http://[64:ff9b::808:808]", ok, ok},
      // The order of the checks: scheme, then the components, then the host and its addresses.
      {"javascript:alert(1)", E::SchemeNotAllowed, E::SchemeNotAllowed},
      {"http://user:pw@10.0.0.1", E::ComponentsNotAllowed, E::ComponentsNotAllowed},
      {"http://10.0.0.1/?x=1", E::ComponentsNotAllowed, E::ComponentsNotAllowed},
      {"http://metadata.google.internal/#top", E::ComponentsNotAllowed, E::ComponentsNotAllowed},
      {"HTTP://127.0.0.1:11434/", ok, ok},
      {"http://169.254.169.254.", E::MetadataHost, E::MetadataHost},
      {"http://0251.0376.0251.0376", E::MetadataHost, E::MetadataHost},
      {"http://[::ffff:169.254.169.254]", E::LinkLocal, E::LinkLocal},
      // The rest of 0.0.0.0/8, all of 127.0.0.0/8 and 240.0.0.0/4 but the broadcast address pass.
      {"http://0.1.2.3", ok, ok},
      {"http://127.8.9.10", ok, ok},
      {"http://240.0.0.1", ok, ok},
      {"http://239.255.255.255", E::Multicast, E::Multicast},
      {"http://169.253.255.255", ok, ok},
      {"http://192.169.0.1", ok, ok},
      {"http://[::ffff:0.0.0.0]", E::Unspecified, E::Unspecified},
      {"http://[::ffff:255.255.255.255]", E::Broadcast, E::Broadcast},
      {"http://[::ffff:224.0.0.1]", E::Multicast, E::Multicast},
      {"http://[::a9fe:101]", E::LinkLocal, E::LinkLocal},
      {"http://[febf::1]", E::LinkLocal, E::LinkLocal},
      {"http://[fec0::1]", ok, ok},
      {"http://[fd00:ec2::254]", E::Private, ok},
      {"http://[fe00::1]", ok, ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    for (bool allow : {false, true}) {
      auto r = validate_ollama_url_blocking(c.url, allow);
      const auto& want = allow ? c.allowing : c.strict;
      if (want) {
        ASSERT_FALSE(r.ok()) << "allow_private=" << allow;
        EXPECT_EQ(r.error(), *want) << "allow_private=" << allow << ": " << message(r.error());
      } else {
        EXPECT_TRUE(r.ok()) << "allow_private=" << allow << ": " << message(r.error());
      }
    }
  }
}

TEST(ValidateOllamaUrl, EveryResolvedAddressIsJudgedInResolverOrder) {
  std::atomic<int> lookups{0};
  const ollama::client::Resolver resolver =
      [&](const std::string& host, std::uint16_t port) -> std::optional<std::vector<boost::asio::ip::address>> {
        ++lookups;
        if (host == "mixed.test") {
          EXPECT_EQ(port, 11434);
          return std::vector{make_address("8.8.8.8"), make_address("10.1.2.3")};
        }
        if (host == "mixed-reversed.test") return std::vector{make_address("10.1.2.3"), make_address("8.8.8.8")};
        if (host == "link.test") return std::vector{make_address("10.1.2.3"), make_address("169.254.1.1")};
        if (host == "public.test") {
          EXPECT_EQ(port, 443);
          return std::vector{make_address("2001:4860::1")};
        }
        return std::nullopt;
      };
  EXPECT_EQ(validate_ollama_url_blocking("http://mixed.test:11434", false, resolver).error(), E::Private);
  EXPECT_EQ(validate_ollama_url_blocking("http://mixed-reversed.test", false, resolver).error(), E::Private);
  EXPECT_TRUE(validate_ollama_url_blocking("http://mixed.test:11434", true, resolver).ok());
  // The first refused address decides: with allow_private the private one passes, the link-local one not.
  EXPECT_EQ(validate_ollama_url_blocking("http://link.test", false, resolver).error(), E::Private);
  EXPECT_EQ(validate_ollama_url_blocking("http://link.test", true, resolver).error(), E::LinkLocal);
  EXPECT_TRUE(validate_ollama_url_blocking("https://PUBLIC.test", false, resolver).ok());
  EXPECT_EQ(validate_ollama_url_blocking("http://nowhere.test", true, resolver).error(), E::CouldNotResolve);
  const int before = lookups.load();
  EXPECT_EQ(validate_ollama_url_blocking("http://anything.internal", true, resolver).error(), E::MetadataHost);
  EXPECT_TRUE(validate_ollama_url_blocking("http://[::1]", false, resolver).ok());
  EXPECT_EQ(lookups.load(), before) << "metadata names and literals are never looked up";
  // The asynchronous form looks names up with the same resolver.
  EXPECT_EQ(test_support::run_async(validate_ollama_url("http://mixed.test:11434", false, resolver)).error(), E::Private);
}

TEST(ValidateOllamaUrl, UsesTheSystemResolver) {
  EXPECT_TRUE(validate_ollama_url_blocking("http://localhost:11434", false).ok());
  EXPECT_EQ(validate_ollama_url_blocking("http://no-such-host.invalid:11434", true).error(), E::CouldNotResolve);
  // The asynchronous form runs the lookup on the blocking pool.
  auto r = test_support::run_async(validate_ollama_url("http://no-such-host.invalid", true));
  EXPECT_EQ(r.error(), E::CouldNotResolve);
  EXPECT_TRUE(test_support::run_async(validate_ollama_url(" http://127.0.0.1:1 ", false)).ok());
}

TEST(ValidateOllamaUrl, MessagesAreTheSystemTexts) {
  EXPECT_EQ(message(E::Private), "private/internal address is not allowed without explicit allow_private");
  EXPECT_EQ(message(E::ComponentsNotAllowed), "URL userinfo, query, and fragment components are not allowed");
  EXPECT_EQ(message(E::MetadataHost), "metadata / cloud hostnames are not allowed");
  EXPECT_EQ(message(E::SchemeNotAllowed), "only http and https schemes are allowed");
  EXPECT_EQ(message(E::CouldNotResolve), "could not resolve hostname");
  EXPECT_EQ(message(E::InvalidUrl), "invalid URL");
  EXPECT_EQ(message(E::MissingHost), "missing host");
  EXPECT_EQ(message(E::EmptyUrl), "empty URL");
  EXPECT_EQ(message(E::LinkLocal), "link-local address is not allowed");
  EXPECT_EQ(message(E::Multicast), "multicast address is not allowed");
  EXPECT_EQ(message(E::Broadcast), "broadcast address is not allowed");
  EXPECT_EQ(message(E::Unspecified), "unspecified address is not allowed");
}

TEST(RedactUrl, UserInfoNeverSurvives) {
  EXPECT_EQ(redact_url("http://user:secret@host:1/api"), "http://***@host:1/api");
  EXPECT_EQ(redact_url("http://token@h"), "http://***@h");
  EXPECT_EQ(redact_url("error for url (https://a:b@h/x): boom, see http://c@d"),
            "error for url (https://***@h/x): boom, see http://***@d");
  EXPECT_EQ(redact_url("http://h/a@b?c@d"), "http://h/a@b?c@d");
  EXPECT_EQ(redact_url("no url here"), "no url here");
  // Every form in which the URL parser finds user-info.
  EXPECT_EQ(redact_url("http:user:pw@host:1/api"), "http:***@host:1/api");
  EXPECT_EQ(redact_url("HTTPS:\\\\u:p@h\\x"), "HTTPS:\\\\***@h\\x");
  EXPECT_EQ(redact_url("http:///u@h"), "http:///***@h");
  EXPECT_EQ(redact_url("http://us\ter:p\nw@h/x"), "http://***@h/x");
  EXPECT_EQ(redact_url("foo://u:p@h/x"), "foo://***@h/x");
  EXPECT_EQ(redact_url("Error: boom@x, mailto:a@b"), "Error: boom@x, mailto:a@b");
  EXPECT_EQ(redact_url("url (http://***@h/x): failed"), "url (http://***@h/x): failed");
}

}  // namespace
