#include "support/temp_home.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace {

// The folders made and not yet removed. A benchmark keeps its backend (and the folder under it) until
// the process ends; what is still here at exit is removed then, by the process that made it (never by
// a forked child that exits).
struct LiveFolders {
  std::mutex mutex;
  std::set<std::filesystem::path> paths;
  pid_t owner = getpid();
};

LiveFolders& live_folders() {
  // Never destroyed: the exit handler below may run after static destructors.
  static LiveFolders* folders = [] {
    auto* f = new LiveFolders;
    std::atexit([] {
      LiveFolders& live = live_folders();
      if (getpid() != live.owner) return;
      std::lock_guard lock(live.mutex);
      for (const auto& p : live.paths) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
      live.paths.clear();
    });
    return f;
  }();
  return *folders;
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvanti-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  LiveFolders& live = live_folders();
  std::lock_guard lock(live.mutex);
  live.paths.insert(path_);
}

TempDir::~TempDir() {
  {
    LiveFolders& live = live_folders();
    std::lock_guard lock(live.mutex);
    live.paths.erase(path_);
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

TempHome::TempHome() {
  if (const char* h = getenv("HOME")) {
    had_home_ = true;
    old_home_ = h;
  }
  setenv("HOME", dir_.path().c_str(), 1);
  unsetenv("USERPROFILE");
  unsetenv("LOCALAPPDATA");
  unsetenv("XDG_DATA_HOME");
}

TempHome::~TempHome() {
  if (had_home_) {
    setenv("HOME", old_home_.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace test_support
