#include "git/read_guard.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace git {

namespace {

// The values of the overrides that name a setting (whose name may hold any character but a line
// end, "=" included, which "-c" cannot take: "--config-env" splits at the last "=").
constexpr std::string_view kOffVariable = "READ_SETTING_OFF";
constexpr std::string_view kNeverVariable = "READ_SETTING_NEVER";

// Transports refused whatever the configuration says; any other is refused by protocol.allow
// unless a setting of its own allows it, and such a setting is overridden too.
constexpr std::array<std::string_view, 8> kTransports = {"ext", "file", "git", "http", "https", "ssh", "ftp", "ftps"};

// The scopes of the user's and the system's settings; everything else is the repository's.
bool users_scope(std::string_view scope) { return scope == "system" || scope == "global" || scope == "command"; }

// "<section>.<name>.<variable>": the name and the variable, when the key has a name.
struct NamedKey {
  std::string_view name;
  std::string_view variable;
};
std::optional<NamedKey> named_key(std::string_view key, std::string_view section) {
  if (!key.starts_with(section) || key.size() <= section.size() || key[section.size()] != '.') return std::nullopt;
  const std::string_view rest = key.substr(section.size() + 1);
  const std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return NamedKey{rest.substr(0, dot), rest.substr(dot + 1)};
}

void add_once(std::vector<std::string>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

std::string config_env(std::string_view key, std::string_view variable) {
  return "--config-env=" + std::string(key) + "=" + std::string(variable);
}

}  // namespace

std::vector<std::string> read_settings_args() {
  return {"config", "--show-scope", "-z", "--get-regexp", "^(filter|protocol)\\.|^diff\\.submodule$"};
}

ReadGuard read_guard(std::string_view listing) {
  std::vector<std::string> filters;
  std::vector<std::string> transports;
  std::optional<std::string_view> submodule_format;

  // Entries: the scope, NUL, the key and, when the setting has a value, "\n" and the value, NUL.
  std::size_t at = 0;
  while (at < listing.size()) {
    const std::size_t scope_end = listing.find('\0', at);
    if (scope_end == std::string_view::npos) break;
    const std::string_view scope = listing.substr(at, scope_end - at);
    std::size_t entry_end = listing.find('\0', scope_end + 1);
    if (entry_end == std::string_view::npos) entry_end = listing.size();
    const std::string_view entry = listing.substr(scope_end + 1, entry_end - scope_end - 1);
    at = entry_end + 1;

    const std::size_t line_end = entry.find('\n');
    const std::string_view key = entry.substr(0, line_end);
    const std::optional<std::string_view> value =
        line_end == std::string_view::npos ? std::nullopt : std::optional(entry.substr(line_end + 1));
    if (key == "diff.submodule") {
      submodule_format = value;
    } else if (auto filter = named_key(key, "filter")) {
      const bool command = filter->variable == "clean" || filter->variable == "smudge" || filter->variable == "process";
      if (command && !users_scope(scope)) add_once(filters, filter->name);
    } else if (auto protocol = named_key(key, "protocol"); protocol && protocol->variable == "allow") {
      if (std::find(kTransports.begin(), kTransports.end(), protocol->name) == kTransports.end()) {
        add_once(transports, protocol->name);
      }
    }
  }

  ReadGuard guard;
  guard.args = {"--no-pager", "--no-optional-locks", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
                "-c", "protocol.allow=never"};
  for (std::string_view transport : kTransports) {
    guard.args.insert(guard.args.end(), {"-c", "protocol." + std::string(transport) + ".allow=never"});
  }
  for (const auto& transport : transports) {
    guard.args.push_back(config_env("protocol." + transport + ".allow", kNeverVariable));
  }
  for (const auto& filter : filters) {
    for (std::string_view variable : {"clean", "smudge", "process", "required"}) {
      guard.args.push_back(config_env("filter." + filter + "." + std::string(variable), kOffVariable));
    }
  }
  if (submodule_format == "diff") guard.args.insert(guard.args.end(), {"-c", "diff.submodule=log"});
  guard.env = {std::string(kOffVariable) + "=", std::string(kNeverVariable) + "=never"};
  return guard;
}

}  // namespace git
