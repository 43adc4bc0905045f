/*
 * Implements the logging facility around one process-wide registry: every logger made by get or
 * get_target shares a single LineSink, and each logger's spdlog level comes from the registry's
 * filter for its target. install reads the environment once through config_from and hands the
 * result to apply, which stores the filter and re-levels every cached logger, so loggers made
 * before and after it agree. LineSink formats each event into one reused buffer, writes it to
 * standard output and copies it to the Capture that a test has registered by constructing one.
 */
#include "common/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>

#include "common/text.hpp"

namespace logging {

namespace {

// Off falls out of the switch to the final return, as does any value the switch does not list.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

// critical is folded into Error, the facility's most severe level; every other value, off
// included, reads as Off.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

// Matches a level by name or by digit, ASCII case-insensitively, so "WARN", "warn" and "2" all
// give Warn.
std::optional<Level> parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
      {"0", Level::Off},       {"1", Level::Error},     {"2", Level::Warn},
      {"3", Level::Info},      {"4", Level::Debug},     {"5", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (text::iequals_ascii(s, name)) return level;
  }
  return std::nullopt;
}

// ASCII letters, digits, underscore, colon and hyphen, so a module path such as
// extension_backend::rate_limit passes as a target.
bool is_target_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' ||
         u == ':' || u == '-';
}

// Writes events to standard output and to the active capture.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the base sink's mutex, the one spdlog holds around sink_it_, so no line is written half
  // with and half without colour.
  void set_color(bool color) {
    std::lock_guard lock(mutex_);
    color_ = color;
  }
  // The sink holds only a raw pointer; taking the mutex means no event is recorded into a capture
  // once set_capture(nullptr) has returned.
  void set_capture(Capture* capture) {
    std::lock_guard lock(mutex_);
    capture_ = capture;
  }

 protected:
  // Reusing line_ for every event relies on spdlog calling sink_it_ with the sink's mutex held.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const Level level = from_spdlog(msg.level);
    line_.clear();
    append_time(msg.time);
    line_ += ' ';
    const std::string_view name = level_name(level);
    if (color_) line_ += level_color(level);
    // Right-aligns the level in five columns: "INFO" gets one leading space, "ERROR" none.
    line_.append(5 - std::min<std::size_t>(5, name.size()), ' ');
    line_ += name;
    if (color_) line_ += "\x1b[0m";
    line_ += ' ';
    if (color_) line_ += "\x1b[2m";
    line_.append(msg.logger_name.data(), msg.logger_name.size());
    line_ += ':';
    if (color_) line_ += "\x1b[0m";
    line_ += ' ';
    line_.append(msg.payload.data(), msg.payload.size());
    line_ += '\n';
    std::fwrite(line_.data(), 1, line_.size(), stdout);
    // The capture gets the bare target, level and payload, without time or colour codes.
    if (capture_ != nullptr) {
      capture_->record(Capture::Event{std::string(msg.logger_name.data(), msg.logger_name.size()), level,
                                      std::string(msg.payload.data(), msg.payload.size())});
    }
  }
  void flush_() override { std::fflush(stdout); }

 private:
  // Error, and any level the switch does not list, takes the default colour.
  static std::string_view level_color(Level level) {
    switch (level) {
      case Level::Trace: return "\x1b[35m";
      case Level::Debug: return "\x1b[34m";
      case Level::Info: return "\x1b[32m";
      case Level::Warn: return "\x1b[33m";
      default: return "\x1b[31m";
    }
  }

  // The seconds part is formatted in UTC and reused for every event in the same second; the
  // remainder since_epoch - secs is printed as six digits, so 123456 microseconds becomes
  // ".123456Z".
  void append_time(std::chrono::system_clock::time_point t) {
    const auto since_epoch = t.time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch - secs).count();
    const std::time_t tt = static_cast<std::time_t>(secs.count());
    if (tt != cached_second_) {
      std::tm tm{};
      gmtime_r(&tt, &tm);
      char buf[32];
      std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
      cached_text_.assign(buf, n);
      cached_second_ = tt;
    }
    if (color_) line_ += "\x1b[2m";
    line_ += cached_text_;
    char frac[16];
    int n = std::snprintf(frac, sizeof frac, ".%06ldZ", static_cast<long>(micros));
    line_.append(frac, static_cast<std::size_t>(n));
    if (color_) line_ += "\x1b[0m";
  }

  bool color_ = true;
  Capture* capture_ = nullptr;
  std::string line_;
  // Starts at -1 so that the first event formats its second.
  std::time_t cached_second_ = -1;
  std::string cached_text_;
};

// All process-wide state, guarded by mutex: cached loggers by target, the one sink they share, the
// current filter and whether install has run.
struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();
  Filter filter = Filter::info_default();
  bool installed = false;
};

// A function-local static, so it is built on first use, even when a logger is fetched during
// static initialisation.
Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
  return *r;
}

// The debug form of bytes that are not valid UTF-8: valid stretches as in text::debug_quoted, every
// other byte as \xNN, all between double quotes.
std::string debug_bytes(std::string_view bytes) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t j = i;
    // The longest valid stretch from i.
    while (j < bytes.size()) {
      // The lead byte alone picks the candidate length (four, three, two or one bytes); the
      // candidate is then checked whole, so a truncated sequence or a stray continuation byte ends
      // the stretch. For the bytes a, 0xFF, b: "a" is a stretch; 0xFF asks for four bytes past the
      // end and breaks; then "b".
      std::size_t len = 1;
      unsigned char c = static_cast<unsigned char>(bytes[j]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      if (j + len > bytes.size() || !text::is_valid_utf8(bytes.substr(j, len))) break;
      j += len;
    }
    if (j > i) {
      std::string quoted = text::debug_quoted(bytes.substr(i, j - i));
      // Drops the first and last character of debug_quoted's output so that every stretch ends up
      // inside the one pair of quotes opened here.
      out.append(quoted, 1, quoted.size() - 2);
      i = j;
      continue;
    }
    // A byte that starts no valid stretch is written as \x and two upper-case hex digits, and the
    // scan moves on by one byte.
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(bytes[i]));
    out += buf;
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
  }
  return "OFF";
}

Filter Filter::info_default() { return Filter(); }

// With a default of Off and no directives, threshold gives Off for every target.
Filter Filter::nothing() {
  Filter f;
  f.default_ = Level::Off;
  return f;
}

// Splits on commas and trims each piece. A piece that reads as a level sets the default, the last
// such piece winning; any other piece is a target with an optional =level, and an empty level
// after = keeps Trace. One bad piece fails the whole parse.
corvanti::Result<Filter, std::string> Filter::parse(std::string_view directives) {
  Filter f;
  // With no bare level in the list, targets that no directive matches get Off from threshold:
  // "extension_backend::rate_limit=debug" alone silences every other target.
  f.default_.reset();
  bool any = false;
  std::size_t start = 0;
  // The <= also visits the empty piece after a trailing comma, and the whole input when it is
  // empty; start then passes the end and the loop stops.
  while (start <= directives.size()) {
    std::size_t end = directives.find(',', start);
    if (end == std::string_view::npos) end = directives.size();
    std::string_view piece = text::trim_ascii(directives.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    any = true;
    if (auto level = parse_level(piece)) {
      f.default_ = *level;
      continue;
    }
    std::string_view target = piece;
    Level level = Level::Trace;  // a bare target enables every level
    if (auto eq = piece.find('='); eq != std::string_view::npos) {
      target = piece.substr(0, eq);
      std::string_view level_text = piece.substr(eq + 1);
      if (!level_text.empty()) {
        auto parsed = parse_level(level_text);
        if (!parsed) return corvanti::err(std::string("invalid filter directive"));
        level = *parsed;
      }
    }
    if (target.empty() || !std::all_of(target.begin(), target.end(), is_target_char)) {
      return corvanti::err(std::string("invalid filter directive"));
    }
    // A later directive for the same target replaces an earlier one.
    std::erase_if(f.targets_, [&](const Directive& d) { return d.target == target; });
    f.targets_.push_back(Directive{std::string(target), level});
  }
  // Input holding only commas and blanks counts as unset and gives the INFO default, not an empty
  // filter.
  if (!any) return info_default();
  // Longest target first lets threshold return its first prefix match as the longest one; equal
  // targets cannot tie because duplicates were erased.
  std::stable_sort(f.targets_.begin(), f.targets_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

// A plain text prefix, not bounded by "::": a directive for "extension_backend::rate" also matches
// "extension_backend::rate_limit".
Level Filter::threshold(std::string_view target) const {
  for (const auto& d : targets_) {
    if (target.substr(0, d.target.size()) == d.target) return d.level;
  }
  return default_.value_or(Level::Off);
}

// Levels run from Trace to Error, so a threshold of Warn passes Warn and Error; Off on either side
// passes nothing.
bool Filter::enabled(std::string_view target, Level level) const {
  const Level t = threshold(target);
  return t != Level::Off && level != Level::Off && level >= t;
}

// NO_COLOR set to any non-empty bytes, even bytes that are not UTF-8, turns colour off. A filter
// variable that is not UTF-8 keeps the INFO default with a warning; text that fails to parse
// switches every target off, with a warning naming the value and the error.
Config config_from(const env::Value& filter_variable, const env::Value& no_color) {
  Config config;
  config.color = no_color.kind == env::Value::Kind::Unset || no_color.bytes.empty();
  switch (filter_variable.kind) {
    case env::Value::Kind::Unset:
      break;
    case env::Value::Kind::NotUnicode:
      config.warning = "Ignoring `" + std::string(kFilterVariable) +
                       "`: environment variable was not valid unicode: " + debug_bytes(filter_variable.bytes);
      break;
    case env::Value::Kind::Text: {
      auto parsed = Filter::parse(filter_variable.bytes);
      if (parsed) {
        config.filter = std::move(parsed).value();
      } else {
        config.filter = Filter::nothing();
        config.warning = "Ignoring `" + std::string(kFilterVariable) + "=" + text::debug_quoted(filter_variable.bytes) +
                         "`: " + parsed.error();
      }
      break;
    }
  }
  return config;
}

// The flag is set under the mutex before the environment is read, so only the first caller goes
// on; later callers return false at once, possibly before that filter is applied.
bool install() {
  {
    std::lock_guard lock(registry().mutex);
    if (registry().installed) return false;
    registry().installed = true;
  }
  // The lock above is already released here, since apply takes the same non-recursive mutex.
  Config config = config_from(env::get_utf8(kFilterVariable), env::get_utf8("NO_COLOR"));
  if (config.warning) {
    std::string line = *config.warning + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  apply(config.filter, config.color);
  return true;
}

// Storing the filter under the registry mutex means get_target's new loggers see it; each cached
// logger is re-levelled by its own target.
void apply(const Filter& filter, bool color) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = filter;
  r.sink->set_color(color);
  for (auto& [target, logger] : r.loggers) logger->set_level(to_spdlog(filter.threshold(target)));
}

std::shared_ptr<spdlog::logger> get(std::string_view module) {
  std::string target(kRootTarget);
  if (!module.empty() && module != "main") {
    target += "::";
    target += module;
  }
  return get_target(target);
}

// Lookup and creation share one lock, so two threads asking for the same target get the same
// logger; a new logger takes its level from the current filter.
std::shared_ptr<spdlog::logger> get_target(std::string_view target_name) {
  std::string target(target_name);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(target, r.sink);
  logger->set_level(to_spdlog(r.filter.threshold(target)));
  logger->flush_on(spdlog::level::trace);  // every line reaches the output at once
  r.loggers.emplace(std::move(target), logger);
  return logger;
}

// Registers this object with the shared sink; the destructor unregisters it, after which the sink
// records into no capture.
Capture::Capture() { registry().sink->set_capture(this); }
Capture::~Capture() { registry().sink->set_capture(nullptr); }

// Called from the sink while the sink's mutex is held; mutex_ guards events_ against readers on
// the test's thread.
void Capture::record(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<Capture::Event> Capture::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Matches a substring of the message only, never the target; with a level given, the event's level
// must be equal to it, not merely as severe.
std::size_t Capture::count(std::string_view text, std::optional<Level> level) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [&](const Event& e) {
    return e.message.find(text) != std::string::npos && (!level || e.level == *level);
  }));
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace logging
