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

// What the listings name: the drivers and transports to override, the submodule diff format.
struct Named {
  std::vector<std::string> filters;
  std::vector<std::string> transports;
  std::optional<std::string_view> submodule_format;
};

// Entries: the scope, NUL, the key and, when the setting has a value, "\n" and the value, NUL.
void read_listing(std::string_view listing, Named& named) {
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
      named.submodule_format = value;
    } else if (auto filter = named_key(key, "filter")) {
      const bool command = filter->variable == "clean" || filter->variable == "smudge" || filter->variable == "process";
      if (command && !users_scope(scope)) add_once(named.filters, filter->name);
    } else if (auto protocol = named_key(key, "protocol"); protocol && protocol->variable == "allow") {
      if (std::find(kTransports.begin(), kTransports.end(), protocol->name) == kTransports.end()) {
        add_once(named.transports, protocol->name);
      }
    }
  }
}

}  // namespace

std::vector<std::string> read_settings_args() {
  return {"config", "--show-scope", "-z", "--get-regexp", "^(filter|protocol)\\.|^diff\\.submodule$"};
}

std::vector<std::string> submodule_settings_args() {
  return {"config", "--show-scope", "-z", "--get-regexp", "^(filter|protocol)\\."};
}

std::vector<std::string> index_entries_args() { return {"ls-files", "--stage", "-z", "--full-name", ":/"}; }

std::vector<std::string> gitlink_paths(std::string_view listing) {
  // Entries: the mode, " ", the object, " ", the stage, a tab and the path, NUL. A conflicted
  // gitlink comes once per stage.
  constexpr std::string_view kGitlink = "160000 ";
  std::vector<std::string> paths;
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = listing.find('\0', at);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view entry = listing.substr(at, end - at);
    at = end + 1;
    const std::size_t tab = entry.find('\t');
    if (!entry.starts_with(kGitlink) || tab == std::string_view::npos || tab + 1 == entry.size()) continue;
    const std::string_view path = entry.substr(tab + 1);
    if (paths.empty() || paths.back() != path) paths.emplace_back(path);
  }
  return paths;
}

ReadGuard read_guard(std::string_view listing, const std::vector<std::string>& submodule_listings) {
  Named named;
  read_listing(listing, named);
  const std::optional<std::string_view> submodule_format = named.submodule_format;
  for (const auto& submodule : submodule_listings) read_listing(submodule, named);
  const auto& filters = named.filters;
  const auto& transports = named.transports;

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
