/*
 * Decides whether a request may change state. A client named in the environment's trusted list
 * that sends the trusted scope header passes, as does any request with a yes-like confirm header;
 * every other request gets an API error naming the client.
 */
#include "server_core/mutate_guard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"
#include "server_core/rate_limit.hpp"

namespace traffic_controller {

std::vector<std::string> parse_mutate_clients(const env::Value& value) {
  std::string_view list = kDefaultMutateClients;
  if (value.is_text() && !text::is_blank(value.bytes)) list = value.bytes;
  std::vector<std::string> ids;
  for (;;) {
    const std::size_t comma = list.find(',');
    std::string_view piece = text::trim(list.substr(0, comma));
    if (!piece.empty()) ids.push_back(text::ascii_lower(piece));
    if (comma == std::string_view::npos) break;
    // Example: " VS, ,Foo " yields "vs", then an empty piece that is dropped, then "foo".
    list.remove_prefix(comma + 1);
  }
  return ids;
}

namespace {

bool confirmed(std::optional<std::string_view> value) {
  if (!value) return false;
  // Visible ASCII and tabs: valid UTF-8 whose only white space is ASCII.
  const std::string_view v = text::trim(*value);
  return v == "1" || text::iequals_ascii(v, "true") || text::iequals_ascii(v, "yes");
}

}  // namespace

corvanti::Status<api_error::ApiError> require_mutation_confirmation(const http::Headers& headers) {
  // The client id is lower-cased (or "anonymous"), and so are the listed ids, so the lookup
  // ignores ASCII case.
  const std::string client = rate_limit::client_id(headers.first_visible("x-corvanti-client"));
  if (headers.first_visible(kMutateScopeHeader) == std::optional<std::string_view>("trusted")) {
    // The list is parsed on every call, so a changed variable takes effect at once.
    const auto trusted = parse_mutate_clients(env::get_utf8(kMutateClientsVariable));
    if (std::find(trusted.begin(), trusted.end(), client) != trusted.end()) return corvanti::ok_unit;
  }
  if (confirmed(headers.first_visible(kConfirmHeader))) return corvanti::ok_unit;
  return corvanti::err(api_error::ApiError{
      api_error::code::mutate_confirm_required,
      fmt::format("Client '{}' cannot mutate without confirmation; send header X-Corvanti-Confirm: 1 (or "
                  "X-Corvanti-Mutate-Scope: trusted for trusted clients)",
                  client),
      true});
}

}  // namespace traffic_controller
