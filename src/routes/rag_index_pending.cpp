// The index routes until their handlers land: each answers 501 once its request has decoded.

#include "routes/rag.hpp"
#include "routes/rag_frame.hpp"

namespace routes::rag {

namespace {

http::Response not_built() { return failure(501, "not_implemented", "index routes are not available yet"); }

}  // namespace

asio::awaitable<http::Response> index_start(const RagServices&, http::Request&, wire_types::IndexStartRequest) {
  co_return not_built();
}

asio::awaitable<http::Response> index_status(const RagServices&, http::Request&, wire_types::RagQuery) {
  co_return not_built();
}

asio::awaitable<http::Response> index_events(const RagServices&, http::Request&, wire_types::RagQuery) {
  co_return not_built();
}

asio::awaitable<http::Response> index_cancel(const RagServices&, http::Request&, wire_types::IndexCancelRequest) {
  co_return not_built();
}

}  // namespace routes::rag
