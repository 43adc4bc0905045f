// The other process of the staging tests: makes a staging folder as a backup or restore does, with a
// file in it, prints "<staged PATH>" and waits to be killed.
//
//   staging_child          (TMPDIR names the temporary directory)

#include <unistd.h>

#include <cstdio>

#include "common/staging.hpp"

int main() {
  auto dir = staging::PrivateDir::create();
  if (!dir) {
    std::fprintf(stderr, "staging failed: %s\n", dir.error().c_str());
    return 1;
  }
  auto written = staging::write_new_file(dir->path() / "corvanti-rag-restore-upload.db", "rows of the workspace");
  if (!written) {
    std::fprintf(stderr, "write failed: %s\n", written.error().c_str());
    return 1;
  }
  std::printf("<staged %s>\n", dir->path().c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
