#include "common/runtime.hpp"

#include <algorithm>
#include <thread>

#include "common/logging.hpp"

namespace runtime {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

void log_detached_failure(const std::string& label, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logging::get("runtime")->error("[runtime] task {} ended with an error: {}", label, ex.what());
  } catch (...) {
    logging::get("runtime")->error("[runtime] task {} ended with an unknown error", label);
  }
}

}  // namespace runtime
