#include "common/staging.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "support/backend.hpp"
#include "support/scoped_env.hpp"
#include "support/subprocess.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::Subprocess;

// A process that makes a staging folder in `tmp` as a backup or restore does, and waits to be killed.
Subprocess::Options staging_child(const fs::path& tmp) {
  Subprocess::Options options;
  options.program = STAGING_CHILD;
  options.env = {{"TMPDIR", tmp.string()}};
  return options;
}

// The folder the child made.
fs::path staged_by(Subprocess& child) {
  const auto line = child.wait_for_stdout("<staged ", std::chrono::seconds(30));
  if (!line) return {};
  const std::size_t from = line->find("<staged ") + 8;
  return fs::path(line->substr(from, line->rfind('>') - from));
}

void write_file(const fs::path& path) { std::ofstream(path) << "bytes"; }

bool present(const fs::path& path) { return fs::symlink_status(path).type() != fs::file_type::not_found; }

void make_old(const fs::path& path) { fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(25)); }

}  // namespace

TEST(StagingAbandoned, RemovesOnlyFoldersOfThisUserWhoseOwnerHasEnded) {
  test_support::TempDir tmp, outside;
  test_support::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());

  Subprocess killed(staging_child(tmp.path())), alive(staging_child(tmp.path()));
  const fs::path dead = staged_by(killed), live = staged_by(alive);
  ASSERT_FALSE(dead.empty()) << killed.stderr_text();
  ASSERT_FALSE(live.empty()) << alive.stderr_text();
  killed.kill(9);
  ASSERT_TRUE(killed.wait_exit());
  // In the killed child's folder: a folder and links to things outside, which must stay.
  write_file(outside.path() / "kept.txt");
  fs::create_directory_symlink(outside.path(), dead / "link-to-folder");
  fs::create_symlink(outside.path() / "kept.txt", dead / "link-to-file");
  fs::create_directories(dead / "sub" / "deeper");
  write_file(dead / "sub" / "deeper" / "file");

  // This process's own folder, in use.
  auto own = staging::PrivateDir::create();
  ASSERT_TRUE(own.ok()) << own.error();
  // Folders without an owner file: unchanged for a day, and fresh.
  fs::create_directory(tmp.path() / "corvanti-stage-unmarked-old");
  write_file(tmp.path() / "corvanti-stage-unmarked-old" / "upload.db");
  make_old(tmp.path() / "corvanti-stage-unmarked-old");
  fs::create_directory(tmp.path() / "corvanti-stage-unmarked-new");
  // A link named like a staging folder, to a folder that would go if it were one; a file named like one;
  // a folder named otherwise.
  fs::create_directory(outside.path() / "target");
  make_old(outside.path() / "target");
  fs::create_directory_symlink(outside.path() / "target", tmp.path() / "corvanti-stage-link");
  write_file(tmp.path() / "corvanti-stage-file");
  fs::create_directory(tmp.path() / "other-stage-old");
  make_old(tmp.path() / "other-stage-old");

  EXPECT_EQ(staging::remove_abandoned(), 2u);
  const std::pair<fs::path, bool> stays[] = {
      {dead, false},
      {tmp.path() / "corvanti-stage-unmarked-old", false},
      {live / "corvanti-rag-restore-upload.db", true},
      {own->path(), true},
      {tmp.path() / "corvanti-stage-unmarked-new", true},
      {tmp.path() / "corvanti-stage-link", true},
      {outside.path() / "target", true},
      {outside.path() / "kept.txt", true},
      {tmp.path() / "corvanti-stage-file", true},
      {tmp.path() / "other-stage-old", true},
  };
  for (const auto& [path, kept] : stays) EXPECT_EQ(present(path), kept) << path;

  // Once its owner has ended, the live child's folder goes too.
  alive.kill(9);
  ASSERT_TRUE(alive.wait_exit());
  EXPECT_EQ(staging::remove_abandoned(), 1u);
  EXPECT_FALSE(present(live));
  EXPECT_TRUE(present(own->path()));
}

TEST(StagingAbandoned, AFolderMadeThroughPrivateDirIsPrivateAndGoesWithIt) {
  test_support::TempDir tmp;
  test_support::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  fs::path path;
  {
    auto dir = staging::PrivateDir::create();
    ASSERT_TRUE(dir.ok()) << dir.error();
    path = dir->path();
    EXPECT_EQ(path.parent_path(), tmp.path());
    EXPECT_TRUE(path.filename().string().starts_with("corvanti-stage-"));
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    auto moved = std::move(*dir);
    EXPECT_EQ(staging::remove_abandoned(), 0u);  // still locked by the folder moved to
  }
  EXPECT_FALSE(present(path));
}

TEST(StagingAbandoned, StartUpRemovesTheFolderOfAKilledProcess) {
  test_support::TempDir tmp;
  test_support::ScopedEnv env;
  env.set("TMPDIR", tmp.path().string());
  Subprocess killed(staging_child(tmp.path())), alive(staging_child(tmp.path()));
  const fs::path dead = staged_by(killed), live = staged_by(alive);
  ASSERT_FALSE(dead.empty()) << killed.stderr_text();
  ASSERT_FALSE(live.empty()) << alive.stderr_text();
  killed.kill(9);
  ASSERT_TRUE(killed.wait_exit());
  ASSERT_TRUE(present(dead / "corvanti-rag-restore-upload.db"));

  test_support::TestBackend backend;
  EXPECT_FALSE(present(dead));
  EXPECT_TRUE(present(live / "corvanti-rag-restore-upload.db"));
}
