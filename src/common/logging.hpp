#pragma once
// The logging facility: one line per event on standard output with time, level, target and message.
// The target of a module's events is "extension_backend::<module>"; main's is "extension_backend".

#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace logging {

inline constexpr std::string_view kRootTarget = "extension_backend";

// The logger of a module: get("") or get("main") is the root target, get("rate_limit") is
// "extension_backend::rate_limit". Cached: keep the pointer in a function-local static if it is hot.
std::shared_ptr<spdlog::logger> get(std::string_view module);

}  // namespace logging
