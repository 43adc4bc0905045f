#include "support/temp_home.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace test_support {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvanti-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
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
