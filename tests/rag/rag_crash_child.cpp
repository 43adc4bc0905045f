// The child of the crash-safety test: writes 200 files twice through the retrieval store, printing
// "<ack FILE GENERATION>" after each commit, then restores workspace "restored" from the backup named
// by its argument ("<restoring>" before, "<restored>" after), and waits to be killed.
//
//   rag_crash_child BACKUP_PATH          (HOME names the folder of rag.db)

#include <cstdio>
#include <string>
#include <thread>

#include "rag/rag_store.hpp"
#include "rag_crash_plan.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: rag_crash_child BACKUP_PATH\n", stderr);
    return 2;
  }
  // rag.db under HOME, as the backend's start-up opens it.
  rag_store::RagPool db;
  for (int generation = 0; generation < rag_crash::kGenerations; ++generation) {
    for (int file = 0; file < rag_crash::kFiles; ++file) {
      auto written = rag_store::upsert_file_chunks(db, rag_crash::kWorkspace, rag_crash::file_entry(file),
                                                   rag_crash::file_chunks(file, generation), rag_crash::identity());
      if (!written) {
        std::fprintf(stderr, "upsert failed: %s\n", written.error().message.c_str());
        return 1;
      }
      std::printf("<ack %d %d>\n", file, generation);
      std::fflush(stdout);
    }
  }
  std::printf("<restoring>\n");
  std::fflush(stdout);
  auto restored = rag_store::restore_workspace(db, rag_crash::kRestored, argv[1]);
  if (!restored) {
    std::fprintf(stderr, "restore failed: %s\n", restored.error().c_str());
    return 1;
  }
  std::printf("<restored>\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}
