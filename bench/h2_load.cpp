// HTTP/2 load generator (prior knowledge): C connections, one request in flight on each, for D
// seconds; every request carries the token and one of K client ids (shared out over the connections)
// in turn (with K = 0, a new client id for every request).
//   h2_load PORT PATH CONNECTIONS SECONDS TOKEN [CLIENT_IDS]
// Prints: requests=<n> rps=<r> p50_ms=<x> p99_ms=<y> non2xx=<m> failed=<f>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: h2_load PORT PATH CONNECTIONS SECONDS TOKEN [CLIENT_IDS, 0: a new one per request]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const std::string path = argv[2];
  const int connections = std::atoi(argv[3]);
  const auto duration = std::chrono::seconds(std::atoi(argv[4]));
  const std::string token = argv[5];
  const int ids = argc > 6 ? std::atoi(argv[6]) : 9000;
  const int ids_per_connection = std::max(1, ids / std::max(1, connections));

  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  std::atomic<long> non2xx{0}, failed{0};
  const auto start = Clock::now();
  const auto end = start + duration;
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      test_support::Http2Connection conn(port);
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(1 << 20);
      long n = 0;
      while (Clock::now() < end) {
        const test_support::HeaderList headers = {
            {"x-corvanti-token", token},
            {"x-corvanti-client", "h2-" + std::to_string(c) + "-" +
                                      std::to_string(ids == 0 ? n++ : n++ % ids_per_connection)}};
        const auto t0 = Clock::now();
        const std::int32_t id = conn.submit("GET", path, headers);
        auto r = id < 0 ? std::nullopt : conn.wait_response(id);
        const auto t1 = Clock::now();
        if (!r) {
          ++failed;
          break;
        }
        conn.release(id);
        if (r->status < 200 || r->status > 299) ++non2xx;
        mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))]; };
  std::printf("requests=%zu rps=%.0f p50_ms=%.3f p99_ms=%.3f non2xx=%ld failed=%ld\n", all.size(),
              static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99), non2xx.load(), failed.load());
  return failed.load() == 0 ? 0 : 1;
}
