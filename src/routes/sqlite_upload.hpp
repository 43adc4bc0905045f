#pragma once
// What the backup and restore routes of the stores share: the workspace a download or an upload is
// for, and the checks of an uploaded SQLite file before it is staged.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "http/headers.hpp"
#include "http/message.hpp"
#include "server_core/api_error.hpp"

namespace routes::sqlite_upload {

// The largest upload a restore takes (the restore routes' own body limit).
inline constexpr std::size_t kMaxUploadBytes = 64u * 1024u * 1024u;

// The whole request body under the route's body limit, whatever its content type; a body that cannot
// be read is answered as the framework answers it (413 over the limit, 400 for a cut body, plain text).
boost::asio::awaitable<corvanti::Result<std::string, http::Response>> read_upload(http::Request& req);

// The id given in the body or the query, trimmed of Unicode white space, when it is not blank; else
// the value of the workspace header; nothing when neither gives one.
std::optional<std::string> chosen_workspace(const std::optional<std::string>& given, const http::Headers& headers);

// The refusal of an upload that cannot be a SQLite database, in this order: 400 "backup_empty"
// "backup body is empty"; 400 "backup_too_large" "backup exceeds 67108864 bytes"; 400
// "backup_not_sqlite" "body is not a SQLite database" (shorter than 16 bytes, or not starting with
// "SQLite format 3"). Nothing for an upload that passes.
std::optional<api_error::ApiError> refusal(std::string_view bytes);

}  // namespace routes::sqlite_upload
