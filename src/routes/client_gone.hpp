#pragma once
// For handlers whose blocking store job must run to its end once started: after the job, a handler
// whose client went away meanwhile (the server cancels the handler then) ends here as it would at its
// next wait, with operation_aborted. The job's change stands; what the handler would do next (empty a
// cache, answer) belongs to the request and is skipped. A log line of the job's outcome that must be
// written whether the client stayed or not is written before this call.
//
//   auto done = co_await run_store_job(...);
//   co_await routes::end_if_client_gone();
//   s.state.invalidate_query_cache();

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace routes {

inline boost::asio::awaitable<void> end_if_client_gone() {
  const boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace routes
