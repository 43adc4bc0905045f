#include "rag_indexer/discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "rag_indexer/file_tree.hpp"
#include "rag_indexer/index_ids.hpp"
#include "rag_indexer/index_policy.hpp"
#include "server_core/workspace_registry.hpp"
#include "support/temp_home.hpp"

namespace {

using rag_indexer::DiscoveredFile;
using rag_indexer::DiscoveryStatus;
using rag_indexer::ExcludeRule;
using rag_indexer::IndexPolicyLimits;
using rag_indexer_test::FileTree;
using workspace_registry::WorkspaceRegistry;

constexpr auto I = DiscoveryStatus::Index;
constexpr auto E = DiscoveryStatus::Excluded;
constexpr auto T = DiscoveryStatus::TooLarge;

struct Expected {
  std::string relative_path;
  DiscoveryStatus status;
};

// A registered workspace over some roots of a tree, and discovery over it.
class DiscoveryTest : public ::testing::Test {
 protected:
  std::vector<std::string> register_roots(std::vector<std::string> roots) {
    auto r = registry.register_workspace(roots);
    EXPECT_TRUE(r.ok()) << (r ? "" : r.error());
    workspace_id = r->workspace_id;
    return r->roots;
  }

  corvanti::Result<rag_indexer::DiscoveryResult, std::string> discover(const std::vector<std::string>& roots,
                                                                       std::vector<std::string> excludes = {}) {
    return rag_indexer::discover_files(registry, {workspace_id, roots, excludes, "v1", limits}, cancel);
  }

  WorkspaceRegistry registry;
  std::string workspace_id;
  IndexPolicyLimits limits;
  std::atomic<bool> cancel{false};
};

std::vector<Expected> listed(const std::vector<DiscoveredFile>& files) {
  std::vector<Expected> out;
  for (const auto& f : files) out.push_back({f.relative_path, f.status});
  return out;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.relative_path == b.relative_path && a.status == b.status;
}

void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(e.relative_path) << ", " << static_cast<int>(e.status) << "}";
}

TEST_F(DiscoveryTest, FixtureTree) {
  FileTree t;
  constexpr std::int64_t kTime = 1700000000123456789;
  t.file("README.MD", "x", kTime);
  t.file("old.rs", "x", -5000000000);
  for (const char* f : {"Makefile", "Makefile.am", "main.rs.bak", "notes.", ".c", ".bashrc", "a.md", "id_rsa.pub",
                        ".env.local", "server.key", "my_secret_notes.md", "Credentials.json", "id_rsa", "a.gen.txt",
                        "keep.gen.txt", "builds/b.rs", "Node_Modules/x.js", ".GIT/y.json", "Build/x.rs", "vendor/v.rs",
                        "src/main.rs", "src/lib.rs", "src.md", "sub/a.md", "sub/x/b.md", "deep/x.txt",
                        "deep/a/keep.txt", "deep/a/other.txt", "deep/a/b.json", "bad\xff.rs", "back\\slash.rs",
                        "new\nline.rs", "d\xfe/inner.rs"}) {
    t.file(f);
  }
  t.file("exact.rs", std::string(100, 'e'));
  t.file("big.rs", std::string(101, 'b'));
  t.file("big.log.txt", std::string(101, 'b'));
  t.file(".gitignore", "*.log.txt\n# comment\n*.gen.txt\n!keep.gen.txt\n");
  t.file(".GITIGNORE", "*.rs\n");  // not an ignore file (names are exact)
  t.file("sub/.gitignore", "*.md\r\n");
  t.file("deep/.gitignore", "*.txt\n");
  t.file("deep/a/.corvantiignore", "!keep.txt\n");
  t.file("deep/a/corvanti.ragExclude", "*.json");
  t.file("vendor/.gitignore", "*\n");        // in a skipped folder: never read
  t.file("d\xfe/.gitignore", "*.rs\n");      // in a folder whose name is not UTF-8: never read
  t.file("src/rules.txt", "*.rs\n");
  t.link(".corvantiignore", "src/rules.txt");  // an ignore file that is a link: never read
  t.link("link_dir", "src");
  t.file("src/.gitignore", "*.none\n");  // read once, through its real folder, never through link_dir
  t.link("link_file.rs", "src/main.rs");
  t.link("dangling.rs", "missing");
  t.link("loop", "loop");
  t.link("outside.rs", "/etc/passwd");
  t.dir("sub2");
  t.fifo("sub2/.gitignore");  // never opened (no reader may hang on it)
  t.fifo("fifo.rs");          // listed like any other entry

  auto roots = register_roots({t.root()});
  limits.max_file_size = 100;
  auto r = discover(roots, {"*.never", "   ", "../bad"});
  ASSERT_TRUE(r.ok()) << r.error();

  const std::vector<Expected> expected = {
      {".env.local", E},
      {"Credentials.json", E},
      {"Makefile", I},
      {"README.MD", I},
      {"a.gen.txt", E},
      {"a.md", I},
      {"back/slash.rs", I},  // a "\" in a name reads as a separator
      {"bad\xEF\xBF\xBD.rs", I},
      {"big.log.txt", E},  // a rule wins over the size
      {"big.rs", T},
      {"builds/b.rs", I},
      {"deep/a/b.json", E},
      {"deep/a/keep.txt", I},
      {"deep/a/other.txt", E},
      {"deep/x.txt", E},
      {"d\xEF\xBF\xBD/inner.rs", I},
      {"exact.rs", I},
      {"fifo.rs", I},
      {"id_rsa", E},
      {"keep.gen.txt", I},
      {"my_secret_notes.md", E},
      {"new\nline.rs", I},
      {"old.rs", I},
      {"server.key", E},
      {"src/lib.rs", I},
      {"src/main.rs", I},
      {"src/rules.txt", I},
      {"src.md", I},
      {"sub/a.md", E},
      {"sub/x/b.md", E},
  };
  EXPECT_EQ(listed(r->files), expected);

  const std::string root_id = rag_indexer::root_id_for(roots[0]);
  for (const auto& f : r->files) {
    EXPECT_EQ(f.root_id, root_id);
    EXPECT_EQ(f.path.rfind(t.root() + "/", 0), 0u) << f.path;
  }
  auto find = [&](std::string_view rel) {
    for (const auto& f : r->files) {
      if (f.relative_path == rel) return f;
    }
    ADD_FAILURE() << rel;
    return DiscoveredFile{};
  };
  EXPECT_EQ(find("README.MD").mtime_ns, kTime);
  EXPECT_EQ(find("README.MD").mtime, static_cast<double>(kTime) / 1e9);
  EXPECT_EQ(find("old.rs").mtime_ns, 0);  // before the epoch
  EXPECT_EQ(find("old.rs").mtime, 0.0);
  EXPECT_EQ(find("big.rs").size_bytes, 101);
  EXPECT_EQ(find("bad\xEF\xBF\xBD.rs").path, t.path("bad\xff.rs"));  // the real bytes
  EXPECT_EQ(find("back/slash.rs").path, t.path("back\\slash.rs"));

  const std::vector<ExcludeRule> rules = {
      {"", "*.never", false},      {"", "*.log.txt", false},       {"", "*.gen.txt", false},
      {"", "keep.gen.txt", true},  {"deep", "*.txt", false},       {"deep/a", "keep.txt", true},
      {"deep/a", "*.json", false}, {"src", "*.none", false},      {"sub", "*.md", false},
  };
  EXPECT_EQ(r->policy.rules.list(), rules);
  EXPECT_EQ(r->policy.policy_fingerprint, rag_indexer::policy_fingerprint("v1", limits, rules));
  EXPECT_EQ(r->policy.policy_version, "v1");
  EXPECT_EQ(r->policy.roots, roots);
}

TEST_F(DiscoveryTest, RootsSharingAFolder) {
  FileTree t;
  t.file("A/x.rs");
  t.file("A/sub/y.rs");
  t.file("A/sub/a.tmp.md");
  t.file("B/sub/a.tmp.md");
  t.file("B/a.tmp.md");
  t.file("A/sub/.gitignore", "*.tmp.md\n");

  auto roots = register_roots({t.path("A"), t.path("A/sub")});
  auto r = discover(roots);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(listed(r->files), (std::vector<Expected>{{"sub/a.tmp.md", E}, {"sub/y.rs", I}, {"x.rs", I}}));
  for (const auto& f : r->files) EXPECT_EQ(f.root_id, rag_indexer::root_id_for(roots[0]));

  roots = register_roots({t.path("A/sub"), t.path("A")});
  r = discover(roots);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(listed(r->files), (std::vector<Expected>{{"a.tmp.md", E}, {"y.rs", I}, {"x.rs", I}}));
  EXPECT_EQ(r->files[0].root_id, rag_indexer::root_id_for(roots[0]));
  EXPECT_EQ(r->files[2].root_id, rag_indexer::root_id_for(roots[1]));

  // Rules carry no root: the rule of A/sub (base "sub" under A) applies to sub/ of every root.
  roots = register_roots({t.path("A"), t.path("B")});
  r = discover(roots);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(listed(r->files), (std::vector<Expected>{{"sub/a.tmp.md", E}, {"sub/y.rs", I}, {"x.rs", I},
                                                     {"a.tmp.md", I}, {"sub/a.tmp.md", E}}));
}

TEST_F(DiscoveryTest, EmptyRootAndFailures) {
  FileTree t;
  t.dir("empty");
  t.file("full/a.rs");
  auto roots = register_roots({t.path("empty")});
  auto r = discover(roots);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->files.empty());

  // A root that does not exist: the file system's error.
  auto missing = discover({t.path("gone")});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  // Cancelled before it starts: the flag is tested before a folder is looked at, so a missing root
  // makes no difference.
  cancel = true;
  for (const auto& where : {roots, std::vector<std::string>{t.path("gone")}}) {
    auto cancelled = discover(where);
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error(), "cancelled");
  }
  cancel = false;

  // No longer registered: nothing is read.
  ASSERT_TRUE(registry.unregister(workspace_id).ok());
  auto gone = discover({t.path("gone")});
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "workspace_invalidated");
}

TEST_F(DiscoveryTest, WalkStopsAtCancelAndInvalidation) {
  FileTree t;
  for (int i = 0; i < 20; ++i) t.file("f" + std::to_string(i) + ".rs");
  auto roots = register_roots({t.root()});
  auto policy = rag_indexer::build_index_policy(registry, {workspace_id, roots, {}, "v", limits}, cancel);
  ASSERT_TRUE(policy.ok());
  std::unordered_set<std::string> seen;
  std::vector<DiscoveredFile> files;
  std::atomic<bool> raised{true};
  rag_indexer::WalkContext cancelled{registry, workspace_id, *policy, raised, seen, files};
  auto s = rag_indexer::walk_directory(t.root(), "id", "", cancelled);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "cancelled");
  EXPECT_TRUE(files.empty());

  WorkspaceRegistry other;  // where the workspace is not registered
  rag_indexer::WalkContext invalid{other, workspace_id, *policy, cancel, seen, files};
  s = rag_indexer::walk_directory(t.root(), "id", "", invalid);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "workspace_invalidated");

  // A folder outside the policy's roots.
  FileTree elsewhere;
  rag_indexer::WalkContext outside{registry, workspace_id, *policy, cancel, seen, files};
  s = rag_indexer::walk_directory(elsewhere.root(), "id", "", outside);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "workspace_invalidated");
}

TEST_F(DiscoveryTest, UnreadableFolderFailsWithTheSystemError) {
  FileTree t;
  t.file("open/a.rs");
  t.file("locked/b.rs");
  ::chmod(t.root().c_str(), 0755);
  ::chmod(t.path("locked").c_str(), 0);
  auto roots = register_roots({t.root()});
  auto refused = [&] {
    auto r = discover(roots);
    return !r.ok() && r.error().find("Permission denied") != std::string::npos;
  };
  if (::geteuid() != 0) {
    EXPECT_TRUE(refused());
  } else {
    // Root reads every folder: the walk runs in a child process that gives up root first.
    EXPECT_EXIT(
        {
          if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(2);
          std::_Exit(refused() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
  ::chmod(t.path("locked").c_str(), 0700);
}

TEST_F(DiscoveryTest, IgnoreFileBounds) {
  struct Case {
    std::string name;
    std::string content;
    std::size_t rules;
  };
  const std::string head = "*.gen.rs\n";
  auto padded = [&](std::size_t total) {
    std::string s = head + "#";
    s.append(total - s.size() - 1, 'p');
    s.push_back('\n');
    return s;
  };
  std::string many;
  for (int i = 0; i < 100000; ++i) many += "f" + std::to_string(i) + ".rs\n";
  const std::vector<Case> cases = {
      {"exactly 1 MiB", padded(1048576), 1},
      {"1 MiB and 1 byte", padded(1048577), 0},
      {"invalid UTF-8", head + "ok.rs\n\xff\n", 0},
      {"100,000 lines", many, 100000},
      {"a byte-order mark", "\xEF\xBB\xBF*.gen.rs\nz.rs\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTree t;
    t.file(".gitignore", c.content);
    t.file("a.gen.rs");
    t.file("f99999.rs");
    auto roots = register_roots({t.root()});
    auto r = discover(roots);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->policy.rules.list().size(), c.rules);
  }
}

// A chain of `depth` folders named "d" below `root` with the file "f.rs" at the bottom, made and
// removed through descriptors so that no path longer than the system allows is ever needed.
void make_chain(const std::string& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  const int file = ::openat(fd, "f.rs", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
}

void remove_chain(const std::string& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < depth; ++i) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::unlinkat(fd, "f.rs", 0);
  for (int i = 0; i < depth; ++i) {  // back up through "..", removing each emptied level
    const int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = parent;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

TEST_F(DiscoveryTest, DeepTreesAndLongPaths) {
  // 2,000 levels: the walk keeps no stack frame and no descriptor per level.
  FileTree t;
  make_chain(t.root(), 2000);
  t.file(std::string(200, 'n') + "/" + std::string(200, 'm') + ".rs");
  auto roots = register_roots({t.root()});
  auto r = discover(roots);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->files.size(), 2u);
  std::string deep;
  for (int i = 0; i < 2000; ++i) deep += "d/";
  EXPECT_EQ(r->files[0].relative_path, deep + "f.rs");
  remove_chain(t.root(), 2000);

  // Deeper than a path may be long: a defined failure with the system's text.
  FileTree deeper;
  make_chain(deeper.root(), 2100);
  roots = register_roots({deeper.root()});
  r = discover(roots);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("File name too long"), std::string::npos) << r.error().substr(0, 80);
  remove_chain(deeper.root(), 2100);
}

TEST_F(DiscoveryTest, SwappedFileIsNeverRead) {
  FileTree t;
  FileTree outside;
  outside.file("hosts.txt", "outside");
  t.file("a.rs", "inside");
  t.file("s/hosts.txt", "inside");
  auto roots = register_roots({t.root()});
  auto r = discover(roots);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->files.size(), 2u);

  auto read = [&](const DiscoveredFile& f) { return rag_indexer::read_file_within_roots(f.path, roots, 1 << 20); };
  EXPECT_EQ(read(r->files[0]).value_or("failed"), "inside");

  // The file becomes a link to a system file, and the folder becomes a link to a folder outside.
  t.remove("a.rs");
  t.link("a.rs", "/etc/passwd");
  t.remove("s");
  t.link("s", outside.root());
  EXPECT_FALSE(read(r->files[0]).ok());
  EXPECT_FALSE(read(r->files[1]).ok());

  // A FIFO under a discovered name does not block the reader.
  t.remove("a.rs");
  t.fifo("a.rs");
  EXPECT_FALSE(read(r->files[0]).ok());
}

TEST(DiscoveryLists, NamesAndExtensions) {
  struct Case {
    std::string name;
    bool indexable;
    bool sensitive;
  };
  const std::vector<Case> cases = {
      {"README.MD", true, false},     {"Makefile", true, false},       {"CMakeLists.txt", true, false},
      {"Dockerfile", true, false},    {"main.RS", true, false},        {"x.jsonc", true, false},
      {"x.psd1", true, false},        {"Makefile.am", false, false},   {"main.rs.bak", false, false},
      {"notes.", false, false},       {".c", false, false},            {".bashrc", false, false},
      {"..c", true, false},           {"noext", false, false},         {"x.swiftx", false, false},
      {".env", true, true},           {".ENV.local", true, true},      {".envrc", false, false},
      {"server.KEY", true, true},     {"cert.pem", true, true},        {"a.p12", true, true},
      {"a.pfx", true, true},          {"id_rsa", true, true},          {"id_ed25519", true, true},
      {"id_rsa.pub", false, false},   {"my_secret_notes.md", true, true}, {"Credentials.json", true, true},
      {"x.\xff", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rag_indexer::is_indexable_name(c.name), c.indexable) << c.name;
    EXPECT_EQ(rag_indexer::is_sensitive_name(c.name), c.sensitive) << c.name;
  }
  EXPECT_TRUE(rag_indexer::is_skipped_dir_name("Node_Modules"));
  EXPECT_TRUE(rag_indexer::is_skipped_dir_name(".GIT"));
  EXPECT_TRUE(rag_indexer::is_skipped_dir_name("__pycache__"));
  EXPECT_FALSE(rag_indexer::is_skipped_dir_name("builds"));
  EXPECT_FALSE(rag_indexer::is_skipped_dir_name("node_module"));

  EXPECT_EQ(rag_indexer::language_for_path("/w/src/Main.RS"), "rs");
  EXPECT_EQ(rag_indexer::language_for_path("/w/Makefile"), std::nullopt);
  EXPECT_EQ(rag_indexer::language_for_path("/w/.bashrc"), std::nullopt);

  EXPECT_EQ(rag_indexer::join_relative("/a/", "/b/"), "a/b");
  EXPECT_EQ(rag_indexer::join_relative("", "b/"), "b");
  EXPECT_EQ(rag_indexer::join_relative("a", ""), "a");
}

TEST(DiscoveryLists, PathOrderIsByComponent) {
  std::vector<std::string> paths = {"/w/src.md", "/w/src/a.rs", "/w/src/b/c.rs", "/w/Src", "/w/src-x", "/w/src"};
  std::sort(paths.begin(), paths.end(), rag_indexer::path_less);
  EXPECT_EQ(paths, (std::vector<std::string>{"/w/Src", "/w/src", "/w/src/a.rs", "/w/src/b/c.rs", "/w/src-x",
                                             "/w/src.md"}));
}

TEST(DiscoveryPipelineOps, ManifestUnchanged) {
  rag_indexer::IndexPolicy policy;
  policy.policy_version = "v";
  policy.policy_fingerprint = "f";
  DiscoveredFile file;
  file.mtime_ns = 5;
  file.size_bytes = 7;
  rag_store::FileManifestEntry row;
  row.last_status = "indexed";
  row.mtime_ns = 5;
  row.size_bytes = 7;
  row.policy_version = "v";
  row.policy_fingerprint = "f";
  EXPECT_TRUE(rag_indexer::manifest_unchanged(row, file, policy));
  EXPECT_FALSE(rag_indexer::manifest_unchanged(std::nullopt, file, policy));
  auto changed = [&](auto mutate) {
    auto r = row;
    auto p = policy;
    mutate(r, p);
    return rag_indexer::manifest_unchanged(r, file, p);
  };
  EXPECT_FALSE(changed([](auto& r, auto&) { r.last_status = "excluded"; }));
  EXPECT_FALSE(changed([](auto& r, auto&) { r.mtime_ns = 6; }));
  EXPECT_FALSE(changed([](auto& r, auto&) { r.size_bytes = 8; }));
  EXPECT_FALSE(changed([](auto& r, auto&) { r.policy_version = "v "; }));
  EXPECT_FALSE(changed([](auto& r, auto&) { r.policy_fingerprint = "g"; }));
  EXPECT_FALSE(changed([](auto&, auto& p) { p.limits.full = true; }));
}

TEST(DiscoveryPipelineOps, ChunkRowsPairInOrder) {
  DiscoveredFile file;
  file.path = "/w/src/Lib.RS";
  file.root_id = "abc";
  file.relative_path = "src/Lib.RS";
  std::vector<rag_indexer::TextChunk> chunks = {{"one", 1, 2}, {"two", 2, 3}, {"three", 3, 4}};
  EXPECT_EQ(rag_indexer::batch_texts(chunks), (std::vector<std::string>{"one", "two", "three"}));
  std::vector<std::vector<float>> vectors = {{1.0f}, {2.0f}};
  auto rows = rag_indexer::build_chunk_rows(file, chunks, std::move(vectors));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].path, "/w/src/Lib.RS");
  EXPECT_EQ(rows[1].content, "two");
  EXPECT_EQ(rows[1].embedding, std::vector<float>{2.0f});
  EXPECT_EQ(rows[1].language, "rs");
  EXPECT_EQ(rows[1].root_id, "abc");
  EXPECT_EQ(rows[1].relative_path, "src/Lib.RS");
  EXPECT_EQ(rows[1].start_line, 2);
  EXPECT_EQ(rows[1].end_line, 3);
  // The chunks' texts moved into the rows instead of copied: the same rows.
  std::vector<std::vector<float>> again = {{1.0f}, {2.0f}};
  EXPECT_EQ(rag_indexer::build_chunk_rows(file, std::move(chunks), std::move(again)), rows);
}

}  // namespace
