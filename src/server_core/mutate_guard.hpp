#pragma once
// Who may change state: the mutate guard that every deleting, overwriting or redirecting handler
// calls before it changes anything.

#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/result.hpp"
#include "http/message.hpp"
#include "server_core/api_error.hpp"

namespace traffic_controller {

inline constexpr std::string_view kMutateClientsVariable = "CORVANTI_MUTATE_CLIENTS";
// The trusted client list when CORVANTI_MUTATE_CLIENTS is unset, not valid UTF-8 or blank.
inline constexpr std::string_view kDefaultMutateClients = "vs";
inline constexpr std::string_view kConfirmHeader = "x-corvanti-confirm";
inline constexpr std::string_view kMutateScopeHeader = "x-corvanti-mutate-scope";

// The trusted client ids of a CORVANTI_MUTATE_CLIENTS value: split at every ",", each piece trimmed
// of white space and ASCII-lower-cased, empty pieces dropped (so ", ," gives no id at all). An unset,
// non-UTF-8 or blank value gives the default list.
std::vector<std::string> parse_mutate_clients(const env::Value& value);

// Passes when the request is confirmed: by x-corvanti-confirm ("1", "true" or "yes" in any ASCII
// case, trimmed), or by a client listed in CORVANTI_MUTATE_CLIENTS (read at every call) that sends
// x-corvanti-mutate-scope exactly "trusted". Only a header's first value counts, and one holding a
// byte other than a tab or visible ASCII counts as missing. Otherwise the 403 error
// "MUTATE_CONFIRM_REQUIRED" (retryable) naming the client id, which the handler returns unchanged.
corvanti::Status<api_error::ApiError> require_mutation_confirmation(const http::Headers& headers);

}  // namespace traffic_controller
