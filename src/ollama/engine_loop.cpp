/*
 * Sets up the process-wide engine I/O in three lazy steps, each built once through a
 * function-local static: curl's global init, one detached thread running an io_context, and the
 * CoreLoop over that context. None of them is ever freed, so they outlive static destruction.
 */
#include "ollama/engine_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <curl/curl.h>

#include <exception>
#include <thread>

#include "common/logging.hpp"

namespace ollama::client::detail {

void curl_ready() {
  static const bool ready = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)ready;
}

asio::io_context& engine_io() {
  struct EngineIo {
    asio::io_context ctx{1};
    // The work guard keeps run() from returning when no work is queued.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
    std::thread thread;
  };
  static EngineIo* io = [] {
    curl_ready();
    auto* e = new EngineIo;
    e->thread = std::thread([e] {
      for (;;) {
        try {
          // When a handler throws, the error is logged and run() is entered again, so one failing
          // handler does not stop the thread.
          e->ctx.run();
          return;
        } catch (const std::exception& ex) {
          logging::get("ollama")->error("[ollama] engine I/O handler failed: {}", ex.what());
        }
      }
    });
    e->thread.detach();
    return e;
  }();
  return io->ctx;
}

const std::shared_ptr<CoreLoop>& engine_loop() {
  static const auto* loop = new std::shared_ptr<CoreLoop>(std::make_shared<CoreLoop>(engine_io()));
  return *loop;
}

}  // namespace ollama::client::detail
