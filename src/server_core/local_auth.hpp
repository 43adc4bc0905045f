#pragma once
// The local token check and the CORS settings of the backend.
//
// Every request but those to "/health" must present the token given to the process in
// CORVANTI_BACKEND_TOKEN in the header x-corvanti-token; the comparison takes the same time wherever
// the first difference lies.

#include <optional>
#include <string>
#include <string_view>

#include "http/router.hpp"
#include "common/env.hpp"

namespace local_auth {

inline constexpr std::string_view kTokenVariable = "CORVANTI_BACKEND_TOKEN";
inline constexpr std::string_view kMissingTokenLine =
    "[local_auth] ERROR: CORVANTI_BACKEND_TOKEN must be set in release builds";
inline constexpr std::size_t kMaxTokenBytes = 128;

// The token from the variable's value: nothing when it is unset, not valid UTF-8, or empty or white
// space only; otherwise the whole value, untrimmed.
std::optional<std::string> token_from(const env::Value& value);

// The configured token. When there is none, writes kMissingTokenLine to standard error and ends the
// process with exit status 1.
std::string token_from_env();

// True when `presented` equals `configured`, compared over the longer of the two lengths in constant
// time. Texts longer than 128 bytes never match.
bool tokens_match(std::string_view presented, std::string_view configured);

// The token layer: "/health" passes; every other request needs the token, else 401 with the body
// "missing or invalid X-Corvanti-Token" and no content type.
http::Middleware require_token(std::string token);

// Whether a browser origin may read the replies: an empty origin, "http://localhost" and
// "http://127.0.0.1" alone or followed by ":" or "/", and "vscode-webview://" followed by a host.
bool origin_allowed(std::string_view origin);

// The CORS layer: answers every OPTIONS request itself (200, empty body, the preflight headers) and
// adds the allow-origin, expose and vary headers to every other reply.
http::Middleware cors_layer();

}  // namespace local_auth
