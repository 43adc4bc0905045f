#include "common/logging.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <mutex>
#include <string>

namespace logging {

namespace {
std::mutex g_mutex;
std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> g_loggers;
}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  std::string target(kRootTarget);
  if (!module.empty() && module != "main") {
    target += "::";
    target += module;
  }
  std::lock_guard lock(g_mutex);
  auto it = g_loggers.find(target);
  if (it != g_loggers.end()) return it->second;
  static auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>(target, sink);
  logger->set_level(spdlog::level::info);
  g_loggers.emplace(target, logger);
  return logger;
}

}  // namespace logging
