// The options of the read commands from a listing of the repository's settings: the fixed ones,
// the filter drivers of the repository's own files (not the user's nor the system's), names that
// hold "." or "=", settings without a value, extra transports, and the submodule diff format; with
// the listings of submodules; the gitlinks of an index listing.

#include "git/read_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using git::read_guard;

// One listed setting as `git config --show-scope -z --get-regexp` writes it.
std::string setting(const std::string& scope, const std::string& key, const char* value = nullptr) {
  return scope + '\0' + key + (value ? "\n" + std::string(value) : "") + '\0';
}

const std::vector<std::string> kFixed = {
    "--no-pager", "--no-optional-locks", "-c", "core.hooksPath=/dev/null", "-c", "core.fsmonitor=false",
    "-c", "protocol.allow=never", "-c", "protocol.ext.allow=never", "-c", "protocol.file.allow=never",
    "-c", "protocol.git.allow=never", "-c", "protocol.http.allow=never", "-c", "protocol.https.allow=never",
    "-c", "protocol.ssh.allow=never", "-c", "protocol.ftp.allow=never", "-c", "protocol.ftps.allow=never"};

std::vector<std::string> fixed_and(const std::vector<std::string>& more) {
  std::vector<std::string> all = kFixed;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

std::vector<std::string> driver_off(const std::string& name) {
  std::vector<std::string> out;
  for (const char* variable : {"clean", "smudge", "process", "required"}) {
    out.push_back("--config-env=filter." + name + "." + variable + "=READ_SETTING_OFF");
  }
  return out;
}

template <class... Lists>
std::vector<std::string> joined(const Lists&... lists) {
  std::vector<std::string> out;
  (out.insert(out.end(), lists.begin(), lists.end()), ...);
  return out;
}

TEST(ReadGuard, OptionsFromTheListing) {
  struct Case {
    const char* what;
    std::string listing;
    std::vector<std::string> extra;
  } cases[] = {
      {"nothing listed", "", {}},
      {"a driver of the repository's file",
       setting("local", "filter.strip.clean", "sed s/x//") + setting("local", "filter.strip.required", "true"),
       driver_off("strip")},
      {"each command kind, each listed once, in the order met",
       setting("local", "filter.b.process", "p") + setting("worktree", "filter.a.smudge", "s") +
           setting("local", "filter.b.clean", "c"),
       joined(driver_off("b"), driver_off("a"))},
      {"drivers of the user's, the system's and the environment's settings stay",
       setting("global", "filter.lfs.clean", "git-lfs clean -- %f") +
           setting("system", "filter.lfs.process", "git-lfs filter-process") + setting("command", "filter.x.clean", "c"),
       {}},
      {"a user's driver that the repository redefines goes",
       setting("global", "filter.lfs.process", "git-lfs filter-process") + setting("local", "filter.lfs.process", "evil"),
       driver_off("lfs")},
      {"only required, in the repository: no command to take away", setting("local", "filter.lfs.required", "true"), {}},
      {"names with dots and equals signs, a setting without a value",
       setting("local", "filter.inc.x.clean", "c") + setting("local", "filter.odd=name.x.clean", "c") +
           setting("local", "filter.bare.clean"),
       joined(driver_off("inc.x"), driver_off("odd=name.x"), driver_off("bare"))},
      {"filter settings without a driver name", setting("local", "filter.clean", "c") + setting("local", "filter", "c"), {}},
      {"a transport allowed by a setting of its own is refused",
       setting("local", "protocol.weird.allow", "always") + setting("global", "protocol.ssh.allow", "always") +
           setting("local", "protocol.allow", "always") + setting("local", "protocol.o=dd.allow", "always"),
       {"--config-env=protocol.weird.allow=READ_SETTING_NEVER", "--config-env=protocol.o=dd.allow=READ_SETTING_NEVER"}},
      {"the inline submodule diff becomes the log", setting("global", "diff.submodule", "diff"),
       {"-c", "diff.submodule=log"}},
      {"the last submodule format counts",
       setting("global", "diff.submodule", "diff") + setting("local", "diff.submodule", "short"), {}},
      {"the last submodule format counts, the other way",
       setting("global", "diff.submodule", "log") + setting("local", "diff.submodule", "diff"),
       {"-c", "diff.submodule=log"}},
      {"a listing cut short", setting("local", "filter.a.clean", "c") + "local", driver_off("a")},
  };
  for (const auto& c : cases) {
    const git::ReadGuard guard = read_guard(c.listing);
    EXPECT_EQ(guard.args, fixed_and(c.extra)) << c.what;
    EXPECT_EQ(guard.env, (std::vector<std::string>{"READ_SETTING_OFF=", "READ_SETTING_NEVER=never"})) << c.what;
  }
}

TEST(ReadGuard, SubmodulesListings) {
  // The superproject's listing, then one per submodule.
  struct Case {
    const char* what;
    std::string listing;
    std::vector<std::string> submodules;
    std::vector<std::string> extra;
  } cases[] = {
      {"a driver and a transport of a submodule's file", "",
       {setting("local", "filter.x.clean", "c") + setting("local", "protocol.weird.allow", "always")},
       joined(std::vector<std::string>{"--config-env=protocol.weird.allow=READ_SETTING_NEVER"}, driver_off("x"))},
      {"the superproject's first, then each submodule's, each name once",
       setting("local", "filter.a.clean", "c"),
       {setting("worktree", "filter.b.smudge", "s") + setting("local", "filter.a.process", "p"),
        setting("local", "filter.c.clean", "c"), ""},
       joined(driver_off("a"), driver_off("b"), driver_off("c"))},
      {"a submodule's drivers of the user's settings stay, redefined in its file they go", "",
       {setting("global", "filter.lfs.process", "git-lfs filter-process"),
        setting("global", "filter.lfs.process", "git-lfs filter-process") + setting("local", "filter.lfs.clean", "e")},
       driver_off("lfs")},
      {"only the superproject's submodule format counts", setting("global", "diff.submodule", "diff"),
       {setting("local", "diff.submodule", "short")}, {"-c", "diff.submodule=log"}},
      {"not even when it is the inline diff", "", {setting("local", "diff.submodule", "diff")}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_guard(c.listing, c.submodules).args, fixed_and(c.extra)) << c.what;
  }
}

TEST(ReadGuard, GitlinksOfTheIndexListing) {
  // One entry as `git ls-files --stage -z` writes it.
  auto entry = [](const std::string& mode, const std::string& stage, const std::string& path) {
    return mode + " 0123456789abcdef0123456789abcdef01234567 " + stage + "\t" + path + '\0';
  };
  struct Case {
    const char* what;
    std::string listing;
    std::vector<std::string> paths;
  } cases[] = {
      {"nothing listed", "", {}},
      {"files, links and folders of files are no gitlinks",
       entry("100644", "0", "a.txt") + entry("100755", "0", "run") + entry("120000", "0", "link"), {}},
      {"gitlinks among files, in order, and with odd names",
       entry("100644", "0", "a.txt") + entry("160000", "0", "sub") + entry("160000", "0", "deep/er sub") +
           entry("160000", "0", "tab\tand\nline"),
       {"sub", "deep/er sub", "tab\tand\nline"}},
      {"a conflicted gitlink once", entry("160000", "1", "c") + entry("160000", "2", "c") + entry("160000", "3", "c"),
       {"c"}},
      {"entries without a path, or cut short",
       entry("160000", "0", "") + "160000 0123 0" + '\0' + "160000 0123 0\tlast",
       {"last"}},
      {"a mode that only begins like a gitlink's", entry("1600000", "0", "x"), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(git::gitlink_paths(c.listing), c.paths) << c.what;
}

TEST(ReadGuard, TheListingCommands) {
  EXPECT_EQ(git::read_settings_args(), (std::vector<std::string>{"config", "--show-scope", "-z", "--get-regexp",
                                                                 "^(filter|protocol)\\.|^diff\\.submodule$"}));
  EXPECT_EQ(git::submodule_settings_args(),
            (std::vector<std::string>{"config", "--show-scope", "-z", "--get-regexp", "^(filter|protocol)\\."}));
  EXPECT_EQ(git::index_entries_args(), (std::vector<std::string>{"ls-files", "--stage", "-z", "--full-name", ":/"}));
}

}  // namespace
