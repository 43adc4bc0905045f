// The retrieval routes whose handlers are still being written: each answers 501 once its request has
// decoded.

#include "routes/rag.hpp"
#include "routes/rag_frame.hpp"

namespace routes::rag {

namespace {
// Every handler below shares this one reply: 501 with code "not_implemented", built through
// failure, so it carries no retryable flag.
http::Response pending() { return failure(501, "not_implemented", "route not available yet"); }
}  // namespace

// The parameters are unnamed: each handler accepts its decoded request and drops it without
// reading any field.
asio::awaitable<http::Response> search(const RagServices&, http::Request&, wire_types::SearchRequest) { co_return pending(); }
asio::awaitable<http::Response> delete_(const RagServices&, http::Request&, DeleteRequest) { co_return pending(); }
asio::awaitable<http::Response> rename(const RagServices&, http::Request&, wire_types::RenameRequest) { co_return pending(); }
asio::awaitable<http::Response> reset(const RagServices&, http::Request&, wire_types::WorkspaceBody) { co_return pending(); }
asio::awaitable<http::Response> chunks(const RagServices&, http::Request&, wire_types::ChunksRequest) { co_return pending(); }
asio::awaitable<http::Response> mtimes(const RagServices&, http::Request&, wire_types::RagQuery) { co_return pending(); }
asio::awaitable<http::Response> mtime(const RagServices&, http::Request&, wire_types::RagQuery) { co_return pending(); }
asio::awaitable<http::Response> backup(const RagServices&, http::Request&, wire_types::BackupBody) { co_return pending(); }
// Restore differs from the others because it reads the raw body itself. A body that cannot be read
// is answered with read_raw_body's error response. Only a body read in full reaches the 501.
asio::awaitable<http::Response> restore(const RagServices&, http::Request& req, wire_types::RagQuery) {
  auto body = co_await read_raw_body(req);
  if (!body) co_return std::move(body).error();
  co_return pending();
}

}  // namespace routes::rag
