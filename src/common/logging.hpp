#pragma once
// The logging facility: one line per event on standard output with time, level, target and message,
// for example
//   2025-01-31T09:15:02.123456Z  INFO extension_backend: Corvanti backend listening on http://...
// The target of a module's events is "extension_backend::<module>"; main's is "extension_backend".
//
// Which events are written is decided by the filter in SPDLOG_LEVEL: comma-separated directives
// `level`, `target` or `target=level`. A target directive applies to every target that begins with
// its text (the longest matching one wins); a bare target enables every level for it; a bare level
// applies to targets that no target directive matches. Unset: every target at INFO and above.
// Colour codes are written unless NO_COLOR is set to a non-empty value.
//
// Modules log through spdlog loggers from `logging::get`; loggers obey the filter whether they were
// created before or after `install`.

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/env.hpp"

namespace logging {

inline constexpr std::string_view kRootTarget = "extension_backend";
inline constexpr std::string_view kFilterVariable = "SPDLOG_LEVEL";

enum class Level { Trace, Debug, Info, Warn, Error, Off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR" ("OFF" for Off).
std::string_view level_name(Level level);

class Filter {
 public:
  // Every target at INFO and above.
  static Filter info_default();
  // No event at all.
  static Filter nothing();
  // Parses the directive list; the error text describes the first bad directive.
  static corvanti::Result<Filter, std::string> parse(std::string_view directives);

  // The most verbose level written for events of `target` (Off: none).
  Level threshold(std::string_view target) const;
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> targets_;            // longest target first
  std::optional<Level> default_ = Level::Info;  // for targets that no directive matches
};

// What the environment asks for: the filter, colours, and the line to write to standard error when the
// filter variable could not be used.
struct Config {
  Filter filter = Filter::info_default();
  bool color = true;
  std::optional<std::string> warning;
};
Config config_from(const env::Value& filter_variable, const env::Value& no_color);

// Reads SPDLOG_LEVEL and NO_COLOR, writes the warning line (if any) to standard error and applies the
// result. Returns false when the facility was already installed.
bool install();

// Applies a filter and the colour setting to every logger, present and future.
void apply(const Filter& filter, bool color);

// The logger of a module: get("") or get("main") is the root target, get("rate_limit") is
// "extension_backend::rate_limit". Cached: keep the pointer in a function-local static if it is hot.
std::shared_ptr<spdlog::logger> get(std::string_view module);
// The logger of a fixed target given whole, for the few events whose target is a short name of their
// own rather than the module path ("hardware" for the connectivity probe).
std::shared_ptr<spdlog::logger> get_target(std::string_view target);

// Collects the events written while it exists (those that pass the filter), for tests. Events still go
// to standard output too. One capture at a time.
class Capture {
 public:
  struct Event {
    std::string target;
    Level level;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // The number of events whose message contains `text` (at `level`, when given).
  std::size_t count(std::string_view text, std::optional<Level> level = std::nullopt) const;
  void clear();

  void record(Event event);  // called by the facility

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace logging
