#pragma once
// Requests to the history and conversation routes of a backend on 127.0.0.1, each on a fresh HTTP/1.1
// connection, with the token, the JSON content type and (once set) the workspace header.
//
//   test_support::HistoryClient api(backend.port(), backend.token());
//   api.set_workspace(api.register_workspace({root}));
//   auto r = api.save(project, "user", "hello");            // r.status, r.body
//   auto messages = api.json(api.load(project))["messages"];

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/engine_standin.hpp"
#include "support/http_client.hpp"
#include "wire_types/json/json_value.hpp"

namespace test_support {

// Percent-encodes a query value (everything but unreserved characters and "/").
std::string query_escape(std::string_view value);
// json_quote (a JSON string literal of a text) comes from the engine stand-in's helpers.

class HistoryClient {
 public:
  HistoryClient(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  void set_workspace(std::string id) { workspace_ = std::move(id); }
  const std::string& workspace() const { return workspace_; }

  // The token, "content-type: application/json" and the workspace header, then `extra`.
  HeaderList headers(const HeaderList& extra = {}) const;
  // Status 0 when no reply came (or nothing listens).
  HttpResponse get(std::string_view target, const HeaderList& extra = {}) const;
  HttpResponse post(std::string_view target, std::string_view body, const HeaderList& extra = {}) const;
  HttpResponse del(std::string_view target, const HeaderList& extra = {}) const;
  HttpResponse send(std::string_view method, std::string_view target, const HeaderList& headers, std::string_view body) const;

  // POST /workspaces/register; the id (empty when refused).
  std::string register_workspace(const std::vector<std::string>& roots) const;

  HttpResponse save(std::string_view project, std::string_view role, std::string_view content,
                    std::optional<std::string_view> conv_id = std::nullopt) const;
  HttpResponse load(std::string_view project, std::optional<std::string_view> conv_id = std::nullopt) const;
  HttpResponse list(std::string_view project) const;

  // The body as a JSON value (null when it is not JSON).
  static wire_types::JsonValue json(const HttpResponse& r);

 private:
  std::uint16_t port_;
  std::string token_;
  std::string workspace_;
};

}  // namespace test_support
