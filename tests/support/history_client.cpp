/*
 * Sends the history client's requests: each call opens a fresh HTTP/1.1 connection to the loopback
 * port with a 60-second limit and returns the reply, or a default HttpResponse when nothing
 * answered. The shared header list always starts with the token and JSON content type, then the
 * workspace header once one is set, then any extras. Query values are percent-encoded before they
 * join a target, and reply bodies are parsed as JSON only when a caller asks.
 */
#include "support/history_client.hpp"

#include "wire_types/json/record.hpp"

namespace test_support {

// Each byte is read as unsigned so bytes above 0x7F index the hex table correctly. For example, "a
// b" becomes "a%20b" and the UTF-8 bytes 0xC3 0xA9 become "%C3%A9", while "/" passes through
// unchanged.
std::string query_escape(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high nibble comes first, then the low one, so a space (0x20) becomes '2' then '0'.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

HeaderList HistoryClient::headers(const HeaderList& extra) const {
  // Extras are appended, never substituted, so an extra header with the same name as a default one
  // is sent twice.
  HeaderList h{{"x-corvanti-token", token_}, {"content-type", "application/json"}};
  if (!workspace_.empty()) h.emplace_back("x-corvanti-workspace", workspace_);
  h.insert(h.end(), extra.begin(), extra.end());
  return h;
}

HttpResponse HistoryClient::send(std::string_view method, std::string_view target, const HeaderList& headers,
                                 std::string_view body) const {
  // The Http1Connection constructor throws when the connect fails. Catching it here lets a test
  // against a stopped server get an empty response instead of an exception.
  try {
    Http1Connection c(port_);
    auto r = c.request(method, target, headers, body, std::chrono::seconds(60));
    // A send failure, a timeout or an unreadable head also yields the empty response.
    return r ? std::move(*r) : HttpResponse{};
  } catch (const std::exception&) {
    return HttpResponse{};  // no server to connect to
  }
}

HttpResponse HistoryClient::get(std::string_view target, const HeaderList& extra) const {
  return send("GET", target, headers(extra), {});
}
HttpResponse HistoryClient::post(std::string_view target, std::string_view body, const HeaderList& extra) const {
  return send("POST", target, headers(extra), body);
}
HttpResponse HistoryClient::del(std::string_view target, const HeaderList& extra) const {
  return send("DELETE", target, headers(extra), {});
}

std::string HistoryClient::register_workspace(const std::vector<std::string>& roots) const {
  std::string body = "{\"roots\":[";
  for (std::size_t i = 0; i < roots.size(); ++i) body += (i ? "," : "") + json_quote(roots[i]);
  body += "]}";
  // Uses explicit headers without the workspace header, so registration works before set_workspace
  // and never carries a previously set workspace.
  auto r = send("POST", "/workspaces/register", {{"x-corvanti-token", token_}, {"content-type", "application/json"}}, body);
  // Any status other than 200 gives an empty id, and so does a reply whose workspace_id is missing
  // or not a string.
  if (r.status != 200) return {};
  const wire_types::JsonValue reply = json(r);
  const auto* id = reply.find("workspace_id");
  return id && id->is_string() ? id->as_string() : std::string();
}

HttpResponse HistoryClient::save(std::string_view project, std::string_view role, std::string_view content,
                                 std::optional<std::string_view> conv_id) const {
  std::string body = "{\"project\":" + json_quote(project) + ",\"role\":" + json_quote(role) + ",\"content\":" + json_quote(content);
  // Without a conv_id the field is left out of the body entirely rather than sent as null.
  if (conv_id) body += ",\"conv_id\":" + json_quote(*conv_id);
  return post("/history", body + "}");
}

HttpResponse HistoryClient::load(std::string_view project, std::optional<std::string_view> conv_id) const {
  std::string target = "/history?project=" + query_escape(project);
  if (conv_id) target += "&conv_id=" + query_escape(*conv_id);
  return get(target);
}

HttpResponse HistoryClient::list(std::string_view project) const {
  return get("/conversations?project=" + query_escape(project));
}

wire_types::JsonValue HistoryClient::json(const HttpResponse& r) {
  auto v = wire_types::decode_document<wire_types::JsonValue>(r.body);
  // A body that does not decode gives a default JsonValue.
  return v ? std::move(v).value() : wire_types::JsonValue();
}

}  // namespace test_support
