#include "common/runtime.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

namespace {
std::atomic<std::size_t> g_blocking_work{0};
}  // namespace

namespace detail {
void blocking_work_started() noexcept { g_blocking_work.fetch_add(1, std::memory_order_relaxed); }
void blocking_work_ended() noexcept { g_blocking_work.fetch_sub(1, std::memory_order_release); }
}  // namespace detail

bool wait_blocking_idle(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (g_blocking_work.load(std::memory_order_acquire) != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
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
