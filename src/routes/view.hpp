#pragma once
// The handlers of a route group that works over a view of the process (a struct of references that
// app::build_router fills) take the view first, then the request and its decoded query or body:
//
//   auto bind = routes::bind_view(services);
//   group.get("/memory/items", http::with_query<wire_types::MemoryQuery>(bind(list_items)));
//
// Each handler receives its own copy of the view.

#include <utility>

#include "http/message.hpp"

namespace routes {

// Turns `handler(view, req, decoded)` into the `f(req, decoded)` that http::with_json_body and
// http::with_query call.
template <class View>
auto bind_view(View view) {
  return [view](auto handler) {
    return [view, handler](http::Request& req, auto decoded) { return handler(view, req, std::move(decoded)); };
  };
}

}  // namespace routes
