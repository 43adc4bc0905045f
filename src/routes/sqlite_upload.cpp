/*
 * Buffers a restore upload, picks the workspace it targets and screens its bytes before staging.
 * read_upload turns a failed body read into a plain rejection response. chosen_workspace prefers a
 * non-blank given id over the header. refusal runs three checks in a fixed order, so the first one
 * that fails names the error.
 */
#include "routes/sqlite_upload.hpp"

#include "common/text.hpp"
#include "http/json_body.hpp"
#include "server_core/api_error.hpp"
#include "server_core/workspace_registry.hpp"

namespace routes::sqlite_upload {

namespace {
// The view holds 15 characters and no terminating zero, so the comparison covers bytes 0 to 14
// only.
constexpr std::string_view kSqliteHeader = "SQLite format 3";
}  // namespace

boost::asio::awaitable<corvanti::Result<std::string, http::Response>> read_upload(http::Request& req) {
  auto body = co_await req.read_body();
  if (body) co_return std::move(body).value();
  const http::BodyError& e = body.error();
  // Only the TooLarge kind becomes 413; every other body error, such as a cut body, becomes 400.
  co_return corvanti::err(http::Rejection{e.kind == http::BodyError::Kind::TooLarge ? 413u : 400u,
                                          "Failed to buffer the request body: " + e.text}
                              .into_response());
}

std::optional<std::string> chosen_workspace(const std::optional<std::string>& given, const http::Headers& headers) {
  if (given) {
    const std::string_view trimmed = text::trim(*given);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return workspace_registry::workspace_header(headers);
}

std::optional<api_error::ApiError> refusal(std::string_view bytes) {
  using api_error::ApiError;
  if (bytes.empty()) return ApiError(api_error::code::backup_empty, "backup body is empty");
  // This runs before the header check, so an oversized body that still starts with the SQLite text
  // is refused as too large.
  if (bytes.size() > kMaxUploadBytes) {
    return ApiError(api_error::code::backup_too_large, "backup exceeds " + std::to_string(kMaxUploadBytes) + " bytes");
  }
  // The sixteenth byte (the header's terminating zero) must be there; it is not compared.
  if (bytes.size() < 16 || bytes.substr(0, kSqliteHeader.size()) != kSqliteHeader) {
    return ApiError(api_error::code::backup_not_sqlite, "body is not a SQLite database");
  }
  return std::nullopt;
}

}  // namespace routes::sqlite_upload
