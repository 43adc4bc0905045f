#include "common/runtime.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <thread>

#include "common/logging.hpp"

namespace runtime {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool = [] {
    // OpenSSL is initialised here, configuration included, before the pool exists: its exit-time
    // cleanup then runs after the pool has been joined. Otherwise the first digest on a pool thread
    // would initialise it there, and the per-thread state of that thread would outlive the cleanup
    // (reported as a leak at exit).
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // Database connection waits (up to 30 s), retry sleeps and compactions run here: enough threads
    // that a few slow calls cannot stall every other database user.
    return asio::thread_pool(std::max(16u, 2 * std::thread::hardware_concurrency()));
  }();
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
