// Engine endpoints, time-out variables, the address rules of route-set endpoints at connect time,
// and the connectivity probe.

#include "ollama/client.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <optional>

#include "common/logging.hpp"

#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/scoped_env.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace ollama::client;
using test_support::EngineStandin;
using test_support::Reply;
using test_support::run_async;
using test_support::ScopedEnv;
using K = OllamaConnectionKind;

// Each test starts from endpoints read afresh from its own environment.
class Endpoints : public ::testing::Test {
 protected:
  Endpoints() {
    env.unset("OLLAMA_URL");
    env.unset("EMBED_OLLAMA_URL");
    for (const char* v : {"CORVANTI_OLLAMA_TIMEOUT_SECS", "CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS",
                          "CORVANTI_OLLAMA_HEALTH_CONNECT_TIMEOUT_SECS", "CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS",
                          "CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS"}) {
      env.unset(v);
    }
  }
  // The endpoints under test, read afresh from the environment of this moment.
  ollama::client::Endpoints& e() { return *endpoints; }
  void fresh() { endpoints.emplace(); }
  ScopedEnv env;
  std::optional<ollama::client::Endpoints> endpoints{std::in_place};
};

TEST_F(Endpoints, InitialValuesComeFromTheEnvironmentOnce) {
  EXPECT_EQ(run_async(e().get_ollama_url()), "http://localhost:11434");
  EXPECT_EQ(run_async(e().get_embed_ollama_url()), "http://localhost:11434");
  env.set("OLLAMA_URL", "http://other:1");
  EXPECT_EQ(e().current_ollama_url(), "http://localhost:11434") << "read once, when created";

  fresh();
  env.set("OLLAMA_URL", "");
  EXPECT_EQ(e().current_ollama_url(), "");

  fresh();
  env.set("OLLAMA_URL", " http://h:1/ ");
  env.set("EMBED_OLLAMA_URL", "  ");
  EXPECT_EQ(e().current_ollama_url(), " http://h:1/ ") << "taken unchanged";
  EXPECT_EQ(e().current_embed_ollama_url(), "  ") << "blanks are an endpoint, not 'follow the engine'";

  fresh();
  env.set("OLLAMA_URL", "http://\xFF");
  EXPECT_EQ(e().current_ollama_url(), "http://localhost:11434") << "not UTF-8 counts as unset";
}

TEST_F(Endpoints, EmbeddingEndpointFollowsTheEngineWhenEmpty) {
  e().set_ollama_url("http://a:1", EndpointSource::route(false));
  EXPECT_EQ(e().current_embed_ollama_url(), "http://a:1");
  e().set_embed_ollama_url("http://e:2", EndpointSource::route(true));
  e().set_ollama_url("http://b:1", EndpointSource::route(false));
  EXPECT_EQ(e().current_embed_ollama_url(), "http://e:2");
  EXPECT_EQ(e().current_ollama_url(), "http://b:1");
  e().set_embed_ollama_url("", EndpointSource::route(false));
  EXPECT_EQ(e().current_embed_ollama_url(), "http://b:1");
}

TEST_F(Endpoints, ConnectPolicyFollowsTheSourceOfTheEndpoint) {
  env.set("OLLAMA_URL", "http://10.0.0.5:11434/");
  EXPECT_EQ(e().connect_policy_for("http://10.0.0.5:11434/api/chat"), AddressPolicy::trusted());
  EXPECT_EQ(e().connect_policy_for("http://10.0.0.5:11434"), AddressPolicy::trusted());
  EXPECT_EQ(e().connect_policy_for("http://10.0.0.5:114340/api/chat"), AddressPolicy::checked(false));
  EXPECT_EQ(e().connect_policy_for("http://10.0.0.5:11434@evil/api"), AddressPolicy::checked(false));
  e().set_ollama_url("http://gpu-box:11434", EndpointSource::route(true));
  EXPECT_EQ(e().connect_policy_for("http://gpu-box:11434/api/tags"), AddressPolicy::checked(true));
  e().set_embed_ollama_url("http://embedder", EndpointSource::route(false));
  EXPECT_EQ(e().connect_policy_for("http://embedder/api/embed"), AddressPolicy::checked(false));
  // An endpoint that was replaced keeps its rules for calls still in flight.
  EXPECT_EQ(e().connect_policy_for("http://10.0.0.5:11434/api/ps"), AddressPolicy::trusted());
  EXPECT_EQ(e().connect_policy_for("http://unknown/api/chat"), AddressPolicy::checked(false));
}

TEST_F(Endpoints, ManySwitchesKeepTheEndpointsInForceAndOnlyTheRecentOthers) {
  env.set("OLLAMA_URL", "http://10.0.0.5:11434");
  EXPECT_EQ(e().connect_policy_for("http://10.0.0.5:11434/api/chat"), AddressPolicy::trusted());
  for (int i = 0; i < 40; ++i) {
    e().set_embed_ollama_url("http://lan-" + std::to_string(i) + ":11434/", EndpointSource::route(true));
  }
  // The engine endpoint from the environment and the embedding endpoint in force keep their rules.
  EXPECT_EQ(e().connect_policy_for("http://10.0.0.5:11434/api/chat"), AddressPolicy::trusted());
  EXPECT_EQ(e().connect_policy_for("http://lan-39:11434/api/embed"), AddressPolicy::checked(true));
  // The last few replaced ones too (calls still in flight); older ones are forgotten.
  EXPECT_EQ(e().connect_policy_for("http://lan-32:11434/api/embed"), AddressPolicy::checked(true));
  EXPECT_EQ(e().connect_policy_for("http://lan-0:11434/api/embed"), AddressPolicy::checked(false));
  EXPECT_EQ(e().connect_policy_for("http://lan-20:11434/api/embed"), AddressPolicy::checked(false));
}

TEST_F(Endpoints, RouteSetEndpointIsRefusedWhenItConnectsToARefusedAddress) {
  EngineStandin engine;
  const std::string port = std::to_string(engine.port());
  const std::string name_url = "http://rebound.test:" + port;
  // The name was validated once; now it resolves to 0.0.0.0, which Linux connects to loopback.
  HttpRequest request;
  request.url = api_url(name_url, "/api/version");
  request.resolve = {"rebound.test:" + port + ":0.0.0.0"};

  e().set_ollama_url(name_url, EndpointSource::route(true));
  auto refused = run_async(e().http_client().send(request));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, TransportError::Kind::Refused);
  EXPECT_NE(refused.error().text.find("unspecified address is not allowed"), std::string::npos)
      << refused.error().text;
  EXPECT_EQ(classify_connect_error(name_url, refused.error()).first, K::PermissionDenied);
  EXPECT_EQ(engine.connections_accepted(), 0u);

  // The same endpoint from the operator's configuration is trusted.
  e().set_ollama_url(name_url, EndpointSource::configured());
  auto trusted = run_async(e().http_client().send(request));
  ASSERT_TRUE(trusted.ok()) << trusted.error().text;
  EXPECT_EQ(trusted->status(), 200u);

  // The probe of a route-set endpoint on a refused address says so.
  e().set_ollama_url("http://0.0.0.0:" + port, EndpointSource::route(false));
  EXPECT_FALSE(run_async(e().probe_connection()));
  auto status = e().last_connection_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->kind, K::PermissionDenied);
  EXPECT_EQ(status->message, "[HARDWARE] Acesso negado. Verifique firewall ou permissões de rede.");
  EXPECT_EQ(engine.connections_accepted(), 1u);
}

TEST(TimeoutVariables, NumberRule) {
  EXPECT_EQ(parse_env_seconds("60"), 60u);
  EXPECT_EQ(parse_env_seconds("+60"), 60u);
  EXPECT_EQ(parse_env_seconds("0"), 0u);
  EXPECT_EQ(parse_env_seconds("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-5", "60 ", " 60", "1e3", "1.5", "18446744073709551616", "++1", "0x10"}) {
    EXPECT_EQ(parse_env_seconds(bad), std::nullopt) << bad;
  }
}

TEST_F(Endpoints, TimeoutsFromTheEnvironment) {
  EXPECT_EQ(shared_request_timeout_secs(), 300u);
  for (const char* v : {"", "-5", "60 ", "1e3", "99999999999999999999", "0"}) {
    env.set("CORVANTI_OLLAMA_TIMEOUT_SECS", v);
    EXPECT_EQ(shared_request_timeout_secs(), 300u) << v;
  }
  env.set("CORVANTI_OLLAMA_TIMEOUT_SECS", "+60");
  EXPECT_EQ(shared_request_timeout_secs(), 60u);

  const std::string local = "http://localhost:11434", remote = "http://gpu-box:11434";
  EXPECT_EQ(inventory_timeout_secs(local), 15u);
  EXPECT_EQ(inventory_timeout_secs(remote), 30u);
  EXPECT_EQ(inventory_timeout_secs("::not a url"), 30u);
  env.set("CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS", "0");
  EXPECT_EQ(inventory_timeout_secs(local), 15u);
  env.set("CORVANTI_OLLAMA_INVENTORY_TIMEOUT_SECS", "7");
  EXPECT_EQ(inventory_timeout_secs(remote), 7u);

  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(health_timeouts(local), P(2, 3));
  EXPECT_EQ(health_timeouts(remote), P(3, 5));
  env.set("CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS", "0");
  env.set("CORVANTI_OLLAMA_HEALTH_TIMEOUT_SECS", "7");
  EXPECT_EQ(health_timeouts(local), P(2, 7));
  env.set("CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS", "9");
  env.set("CORVANTI_OLLAMA_HEALTH_CONNECT_TIMEOUT_SECS", "4");
  EXPECT_EQ(health_timeouts(remote), P(4, 9));

  auto health = build_health_client(e(), 0, 0);
  EXPECT_EQ(health.settings().connect_timeout, 1000ms);
  EXPECT_EQ(health.settings().request_timeout, 1000ms);
  auto inventory = inventory_client(e(), remote);
  EXPECT_EQ(inventory.settings().request_timeout, 7000ms);
  EXPECT_EQ(inventory.settings().max_idle_connections, 4);
}

TEST(EngineTexts, StatusAndUrlHelpers) {
  EXPECT_EQ(status_with_reason(404), "404 Not Found");
  EXPECT_EQ(status_with_reason(503), "503 Service Unavailable");
  EXPECT_EQ(status_with_reason(203), "203 Non Authoritative Information");
  EXPECT_EQ(status_with_reason(418), "418 I'm a teapot");
  EXPECT_EQ(status_with_reason(299), "299 <unknown status code>");
  EXPECT_EQ(api_url("http://h:1", "/api/chat"), "http://h:1/api/chat");
  EXPECT_EQ(api_url("http://h:1//  \t", "/api/chat"), "http://h:1/api/chat");
  // Unicode white space counts too; other trailing characters stay.
  EXPECT_EQ(api_url("http://h:1/\xC2\xA0/\xE3\x80\x80", "/api/tags"), "http://h:1/api/tags");
  EXPECT_EQ(api_url("http://h/caf\xC3\xA9", "/api/tags"), "http://h/caf\xC3\xA9/api/tags");
  EXPECT_EQ(api_url("", "/api/tags"), "/api/tags");

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(endpoint_host_port("http://localhost:11434"), P("localhost", "11434"));
  EXPECT_EQ(endpoint_host_port("http://LocalHost"), P("localhost", "80"));
  EXPECT_EQ(endpoint_host_port("https://gpu-box/"), P("gpu-box", "443"));
  EXPECT_EQ(endpoint_host_port("http://[::1]:5///"), P("[::1]", "5"));
  EXPECT_EQ(endpoint_host_port("foo://h"), P("h", "11434"));
  EXPECT_EQ(endpoint_host_port("not a url"), P("", "11434"));
  EXPECT_EQ(endpoint_host_port(""), P("", "11434"));
  EXPECT_EQ(kind_text(K::ConnectionRefused), "connection_refused");
  EXPECT_EQ(kind_name(K::ConnectionRefused), "ConnectionRefused");
  EXPECT_EQ(kind_text(K::HttpStatus), "http_status");
  EXPECT_EQ(kind_text(K::TimedOut), "timed_out");
  EXPECT_EQ(kind_text(K::Ok), "ok");
}

TEST(EngineTexts, ConnectionStatusJson) {
  OllamaConnectionStatus s{false, K::ConnectionRefused, "connection_refused", "n\xC3\xA3o", "localhost", "11434",
                           "error sending request", 1700000000123};
  EXPECT_EQ(wire_types::to_compact(s).value(),
            R"({"online":false,"kind":"connection_refused","code":"connection_refused","message":"n)" "\xC3\xA3" R"(o",)"
            R"("url_host":"localhost","url_port":"11434","raw_error":"error sending request","checked_at_ms":1700000000123})");
  s = {true, K::Ok, "ok", "[HARDWARE] Ollama online.", "", "80", std::nullopt, 0};
  EXPECT_EQ(wire_types::to_compact(s).value(),
            R"({"online":true,"kind":"ok","code":"ok","message":"[HARDWARE] Ollama online.","url_host":"",)"
            R"("url_port":"80","raw_error":null,"checked_at_ms":0})");
}

TEST(ConnectErrors, ClassificationRulesInOrder) {
  using TK = TransportError::Kind;
  struct Case {
    TK kind;
    int os_errno;
    bool during_body;
    const char* text;
    K expected;
    const char* message;  // "" for the message of the kind
  } cases[] = {
      // A time-out wins over everything under it.
      {TK::Timeout, ECONNREFUSED, false, "timed out", K::TimedOut, ""},
      // The operating-system error under the failure.
      {TK::Connect, EACCES, false, "x", K::PermissionDenied, ""},
      {TK::Connect, EPERM, false, "x", K::PermissionDenied, ""},
      {TK::Connect, ECONNREFUSED, false, "x", K::ConnectionRefused, ""},
      {TK::Connect, EADDRNOTAVAIL, false, "x", K::Dns,
       "[HARDWARE] Endereço do motor local indisponível (porta 8080). Verifique a URL do Ollama."},
      {TK::Send, EADDRINUSE, false, "dns", K::Dns,
       "[HARDWARE] Endereço do motor local indisponível (porta 8080). Verifique a URL do Ollama."},
      {TK::Receive, EAGAIN, false, "x", K::TimedOut, ""},
      {TK::Connect, ETIMEDOUT, false, "x", K::TimedOut, ""},
      // Any other error kind goes on with the next rules: a failure while connecting is a refusal.
      {TK::Connect, EHOSTUNREACH, false, "no route", K::ConnectionRefused, ""},
      {TK::Connect, 0, false, "x", K::ConnectionRefused, ""},
      // A name that does not resolve; a request that failed naming DNS.
      {TK::Resolve, 0, false, "Could not resolve host: h", K::Dns, ""},
      {TK::Send, 0, false, "upstream DNS failure", K::Dns, ""},
      {TK::Send, EPIPE, false, "broken pipe", K::Other, ""},
      {TK::Tls, 0, false, "wrong version number", K::Other, ""},
      {TK::Other, 0, false, "bad dns url", K::Other, ""},
      {TK::Receive, 0, true, "dns", K::Other, ""},
  };
  const std::map<K, std::string> messages = {
      {K::TimedOut, "[HARDWARE] Timeout. Ollama está muito lento para responder."},
      {K::PermissionDenied, "[HARDWARE] Acesso negado. Verifique firewall ou permissões de rede."},
      {K::ConnectionRefused,
       "[HARDWARE] Ollama não encontrado na porta 8080. Verifique se o serviço está rodando."},
      {K::Dns, "[HARDWARE] Falha de DNS ao resolver o host do Ollama."},
  };
  for (const auto& c : cases) {
    TransportError e;
    e.kind = c.kind;
    e.os_errno = c.os_errno;
    e.during_body = c.during_body;
    e.text = c.text;
    SCOPED_TRACE(std::string(c.text) + " errno " + std::to_string(c.os_errno));
    auto [kind, message] = classify_connect_error("http://gpu-box:8080/", e);
    EXPECT_EQ(kind, c.expected);
    const std::string want = *c.message       ? std::string(c.message)
                             : c.expected == K::Other ? "[HARDWARE] Falha ao conectar ao Ollama: " + std::string(c.text)
                                                     : messages.at(c.expected);
    EXPECT_EQ(message, want);
  }
}

// Probes `url` as the engine endpoint.
OllamaConnectionStatus probe(ollama::client::Endpoints& endpoints, const std::string& url) {
  endpoints.set_ollama_url(url, EndpointSource::configured());
  const bool online = run_async(endpoints.probe_connection());
  auto status = endpoints.last_connection_status();
  EXPECT_TRUE(status.has_value());
  if (!status) return {};
  EXPECT_EQ(status->online, online);
  EXPECT_EQ(status->code, kind_text(status->kind));
  EXPECT_GT(status->checked_at_ms, 1'700'000'000'000u);
  return *status;
}

// Probe events are written under the fixed target "hardware".
std::vector<logging::Capture::Event> hardware_events(const logging::Capture& capture) {
  std::vector<logging::Capture::Event> out;
  for (const auto& e : capture.events()) {
    if (e.target == "hardware") out.push_back(e);
  }
  return out;
}

TEST_F(Endpoints, ProbeOfAClosedPort) {
  EXPECT_EQ(e().last_connection_status(), std::nullopt) << "absent before the first probe";
  const std::string port = std::to_string(test_support::closed_port());
  logging::Capture capture;
  logging::apply(logging::Filter::parse("hardware=debug").value(), false);
  auto s = probe(e(), "http://127.0.0.1:" + port);
  logging::apply(logging::Filter::info_default(), true);
  auto events = hardware_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Debug) << "a refused connection logs only at DEBUG";
  EXPECT_EQ(events[0].message, s.message + " stage=OLLAMA_CONNECT kind=ConnectionRefused port=" + port);
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.kind, K::ConnectionRefused);
  EXPECT_EQ(s.message,
            "[HARDWARE] Ollama não encontrado na porta " + port + ". Verifique se o serviço está rodando.");
  EXPECT_EQ(s.url_host, "127.0.0.1");
  EXPECT_EQ(s.url_port, port);
  ASSERT_TRUE(s.raw_error);
  EXPECT_NE(s.raw_error->find("127.0.0.1"), std::string::npos) << *s.raw_error;
}

TEST_F(Endpoints, ProbeStatusReplies) {
  EngineStandin engine;
  const std::string port = std::to_string(engine.port());
  engine.once("/api/version", Reply::text(404, "404 page not found"));
  logging::Capture capture;
  auto s = probe(e(), engine.base_url() + "//");
  auto events = hardware_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message, s.message + " stage=OLLAMA_CONNECT kind=http_status status=404");
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.kind, K::HttpStatus);
  EXPECT_EQ(s.code, "http_status");
  EXPECT_EQ(s.raw_error, "HTTP 404");
  EXPECT_EQ(s.message, "[HARDWARE] Ollama respondeu HTTP 404 na porta " + port +
                           ". Verifique se o serviço é realmente o Ollama.");
  EXPECT_EQ(engine.requests().back().target, "/api/version") << "trailing slashes are cut";

  for (unsigned code : {200u, 204u, 299u}) {
    engine.once("/api/version", Reply::text(code, ""));
    auto ok = probe(e(), engine.base_url());
    EXPECT_TRUE(ok.online) << code;
    EXPECT_EQ(ok.kind, K::Ok);
    EXPECT_EQ(ok.message, "[HARDWARE] Ollama online.");
    EXPECT_EQ(ok.raw_error, std::nullopt);
  }
  engine.once("/api/version", Reply::text(300, ""));
  EXPECT_EQ(probe(e(), engine.base_url()).kind, K::HttpStatus);
}

TEST_F(Endpoints, ProbeOfASilentServerTimesOut) {
  env.set("CORVANTI_OLLAMA_HEALTH_READ_TIMEOUT_SECS", "1");
  EngineStandin engine;
  Reply silent;
  silent.never_answer = true;
  engine.on("/api/version", silent);
  auto s = probe(e(), engine.base_url());
  EXPECT_EQ(s.kind, K::TimedOut);
  EXPECT_EQ(s.message, "[HARDWARE] Timeout. Ollama está muito lento para responder.");
  ASSERT_TRUE(s.raw_error);
  EXPECT_NE(s.raw_error->find("timed out"), std::string::npos) << *s.raw_error;
}

TEST_F(Endpoints, ProbeWithTlsAgainstAPlainServer) {
  EngineStandin engine;
  auto s = probe(e(), "https://127.0.0.1:" + std::to_string(engine.port()));
  EXPECT_EQ(s.kind, K::Other);
  ASSERT_TRUE(s.raw_error);
  EXPECT_EQ(s.message, "[HARDWARE] Falha ao conectar ao Ollama: " + *s.raw_error);
}

TEST_F(Endpoints, ProbeOfANameThatDoesNotResolve) {
  logging::Capture capture;
  auto s = probe(e(), "http://user:secret@ollama.invalid:11434");
  auto events = hardware_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, logging::Level::Warn);
  EXPECT_EQ(events[0].message, s.message + " stage=OLLAMA_CONNECT kind=Dns port=11434");
  EXPECT_EQ(s.kind, K::Dns);
  EXPECT_EQ(s.message, "[HARDWARE] Falha de DNS ao resolver o host do Ollama.");
  EXPECT_EQ(s.url_host, "ollama.invalid");
  EXPECT_EQ(s.url_port, "11434");
  ASSERT_TRUE(s.raw_error);
  EXPECT_EQ(s.raw_error->find("secret"), std::string::npos) << *s.raw_error;
}

TEST_F(Endpoints, ProbeOfAnUnparsableEndpoint) {
  auto s = probe(e(), "not a url");
  EXPECT_FALSE(s.online);
  EXPECT_EQ(s.url_host, "");
  EXPECT_EQ(s.url_port, "11434");
  EXPECT_EQ(s.kind, K::Other);
}

TEST_F(Endpoints, CancelledProbeStoresNothing) {
  EngineStandin engine;
  Reply silent;
  silent.never_answer = true;
  engine.on("/api/version", silent);
  e().set_ollama_url(engine.base_url(), EndpointSource::configured());
  auto outcome = test_support::run_cancelled(e().probe_connection(), [&] { EXPECT_TRUE(engine.wait_for_requests(1)); });
  EXPECT_TRUE(outcome.aborted());
  EXPECT_EQ(e().last_connection_status(), std::nullopt);
  EXPECT_TRUE(engine.wait_for_client_closes(1));
}

}  // namespace
