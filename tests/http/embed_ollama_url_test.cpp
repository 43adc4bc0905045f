// GET and POST /embed-ollama-url end to end: the mutate guard, the comparison rule, the refusal of a
// change while work is in flight and its force, the validation answered with "ok": false (the URL never
// in the log), the trimmed store (a blank URL follows the engine endpoint again); and with two stand-ins,
// embeddings that follow the stored endpoint.

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "http/embed_fixture.hpp"
#include "ollama/url.hpp"

namespace {

using namespace embed_e2e;

class EmbedOllamaUrl : public EmbedRoutesTest {
 protected:
  HeaderList confirmed() const {
    HeaderList h = headers();
    h.emplace_back("x-corvanti-confirm", "1");
    return h;
  }
  std::optional<HttpResponse> set(std::string_view body, std::string_view query = "", bool confirm = true) {
    test_support::Http1Connection c(backend_.port());
    return c.request("POST", "/embed-ollama-url" + std::string(query), confirm ? confirmed() : headers(), body);
  }
  std::string get_body() {
    test_support::Http1Connection c(backend_.port());
    auto r = c.request("GET", "/embed-ollama-url", headers());
    return r ? r->body : "(no reply)";
  }
  static std::string url_reply(bool ok, std::string_view url, std::optional<std::string_view> error = std::nullopt) {
    return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"embed_ollama_url\":" + test_support::json_quote(url) +
           ",\"error\":" + (error ? test_support::json_quote(*error) : std::string("null")) + "}";
  }
  static std::string body_of(std::string_view url, std::string_view extra = "") {
    return "{\"url\":" + test_support::json_quote(url) + std::string(extra) + "}";
  }
};

constexpr std::string_view kBusy =
    R"({"code":"EMBED_OLLAMA_URL_BUSY","error":"cannot change embed Ollama URL while generative work is in flight; retry when idle or pass ?force=true"})";

TEST_F(EmbedOllamaUrl, RefusalsAndStores) {
  const std::string engine = engine_.base_url();
  // Names resolve to documentation addresses, private ones for "lan.test".
  resolve_ = [](const std::string& host, std::uint16_t) {
    std::optional<std::vector<boost::asio::ip::address>> none;
    if (host == "lan.test") return std::optional(std::vector{boost::asio::ip::make_address("192.168.1.20")});
    return none;
  };
  EXPECT_EQ(get_body(), url_reply(true, engine));

  struct Case {
    const char* name;
    enum Busy { Idle, Generation, EnginePermit } busy;
    std::string query;
    std::string body;
    bool confirm;
    int status;
    std::string reply;
    std::string stored;  // what GET answers afterwards
    std::vector<std::string> log;
  };
  const std::string other = "http://127.0.0.1:1";
  const Case cases[] = {
      {"no confirmation", Case::Idle, "", body_of(other), false, 403,
       R"j({"code":"MUTATE_CONFIRM_REQUIRED","error":"Client 'anonymous' cannot mutate without confirmation; send header X-Corvanti-Confirm: 1 (or X-Corvanti-Mutate-Scope: trusted for trusted clients)","retryable":true})j",
       engine, {}},
      {"change during a generation", Case::Generation, "", body_of(other), true, 409, std::string(kBusy), engine,
       {"[embed-ollama-url] refused endpoint change while generative work is in flight (pass ?force=true to override)"}},
      {"change while an embedding holds the engine", Case::EnginePermit, "?force=false", body_of(other), true, 409,
       std::string(kBusy), engine, {}},
      {"in flight before validation", Case::Generation, "", body_of("ftp://x"), true, 409, std::string(kBusy), engine,
       {}},
      {"no change is never refused", Case::Generation, "", body_of("  " + engine + "/ "), true, 200,
       url_reply(true, "  " + engine + "/ "), engine + "/", {"Embed Ollama URL unchanged"}},
      {"forced", Case::Generation, "?force=true", body_of(other), true, 200, url_reply(true, other), other,
       {"[embed-ollama-url] forcing endpoint change while generative work is in flight",
        "[embed-ollama-url] process-global embed endpoint changed (force=true)"}},
      {"user-info", Case::Idle, "", body_of("http://user:secret@127.0.0.1:9"), true, 200,
       url_reply(false, "http://user:secret@127.0.0.1:9", "URL userinfo, query, and fragment components are not allowed"),
       other, {"Rejected embed Ollama URL: <redacted> - URL userinfo, query, and fragment components are not allowed"}},
      {"a query", Case::Idle, "", body_of("http://127.0.0.1:9/?a=b"), true, 200,
       url_reply(false, "http://127.0.0.1:9/?a=b", "URL userinfo, query, and fragment components are not allowed"), other,
       {}},
      {"metadata address", Case::Idle, "", body_of("http://169.254.169.254"), true, 200,
       url_reply(false, "http://169.254.169.254", "metadata / cloud hostnames are not allowed"), other, {}},
      {"link-local address", Case::Idle, "", body_of("http://169.254.1.1:11434"), true, 200,
       url_reply(false, "http://169.254.1.1:11434", "link-local address is not allowed"), other, {}},
      {"metadata name", Case::Idle, "", body_of("http://metadata.google.internal"), true, 200,
       url_reply(false, "http://metadata.google.internal", "metadata / cloud hostnames are not allowed"), other, {}},
      {"private address", Case::Idle, "", body_of("http://lan.test:11434"), true, 200,
       url_reply(false, "http://lan.test:11434", "private/internal address is not allowed without explicit allow_private"),
       other, {}},
      {"private address allowed", Case::Idle, "", body_of("http://lan.test:11434", R"(,"allow_private":true)"), true,
       200, url_reply(true, "http://lan.test:11434"), "http://lan.test:11434",
       {"[embed-ollama-url] process-global embed endpoint changed (force=false)"}},
      {"unresolvable", Case::Idle, "", body_of("http://nowhere.test"), true, 200,
       url_reply(false, "http://nowhere.test", "could not resolve hostname"), "http://lan.test:11434", {}},
      {"stored trimmed", Case::Idle, "", body_of(" " + other + "\t"), true, 200, url_reply(true, " " + other + "\t"),
       other, {}},
      {"blank follows the engine again", Case::Idle, "", body_of(" \u3000 "), true, 200, url_reply(true, " \u3000 "),
       engine, {"process-global embed endpoint changed (force=false)"}},
      {"array form", Case::Idle, "", R"([" )" + other + R"( ",false])", true, 200, url_reply(true, " " + other + " "),
       other, {}},
  };
  for (const auto& c : cases) {
    concurrency_limiter::GenerationSlot generation;
    async_semaphore::OwnedPermit permit;
    if (c.busy == Case::Generation) generation = hold_generation();
    if (c.busy == Case::EnginePermit) permit = backend_.scheduling().engine_semaphore()->try_acquire();
    logging::Capture capture;
    logging::apply(logging::Filter::parse("extension_backend::routes::embed=debug,info").value(), false);
    auto r = set(c.body, c.query, c.confirm);
    logging::apply(logging::Filter::info_default(), true);
    generation.release();
    permit.release();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.reply) << c.name;
    EXPECT_EQ(get_body(), url_reply(true, c.stored)) << c.name;
    for (const auto& line : c.log) EXPECT_EQ(capture.count(line), 1u) << c.name << ": " << line;
    // The submitted URL never reaches the log.
    EXPECT_EQ(capture.count("secret"), 0u) << c.name;
  }

  // A query that does not decode: refused before the guard and the handler.
  for (std::string_view query : {"?force=yes", "?force=true&force=false"}) {
    auto r = set(body_of(other), query, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << query;
    EXPECT_TRUE(r->body.starts_with("Failed to deserialize query string: ")) << r->body;
  }
}

TEST_F(EmbedOllamaUrl, EmbeddingsFollowTheStoredEndpoint) {
  test_support::EngineStandin b;
  auto r = set(body_of(b.base_url()));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  ASSERT_EQ(post("/embed", R"({"text":"to b"})")->status, 200);
  ASSERT_EQ(post("/embed-batch", R"({"texts":["to b too"]})")->status, 200);
  EXPECT_EQ(b.requests_to("/api/embed").size(), 2u);
  EXPECT_TRUE(engine_.requests_to("/api/embed").empty());

  // A blank URL: embeddings go to the engine endpoint again.
  ASSERT_EQ(set(body_of("  "))->status, 200);
  ASSERT_EQ(post("/embed", R"({"text":"to a"})")->status, 200);
  EXPECT_EQ(engine_.requests_to("/api/embed").size(), 1u);
  EXPECT_EQ(b.requests_to("/api/embed").size(), 2u);
}

}  // namespace
