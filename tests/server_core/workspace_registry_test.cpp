/*
 * Tests a workspace registry that keys a list of root folders by a SHA-256 digest and refuses
 * request paths that fall outside those roots. The first tests call the pure functions directly:
 * normalise_path under the Windows and Posix grammars, id_material and canonical_id, and
 * lies_within_root. A fixture then builds real folders and links in a temporary home and drives
 * register_workspace, unregister, roots_of, require_registered_workspace and
 * check_path_in_workspace, comparing exact error strings. Later tests cover reading the workspace
 * header and the route-level header checks. The last test runs the registry from several threads
 * and checks that each entry stays whole.
 */
#include "server_core/workspace_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/message.hpp"
#include "server_core/api_error.hpp"
#include "support/digest.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using test_support::sha256_hex;
using workspace_registry::Grammar;
using workspace_registry::WorkspaceRegistry;

namespace {

// Builds the exact refusal text for an unknown id. The id is quoted as the registry trimmed it, so
// roots_of(" nope ") reports 'nope' and not ' nope '.
std::string not_registered(const std::string& id) {
  return "workspace '" + id + "' is not registered; call POST /workspaces/register first";
}

// The one message every containment refusal carries, whether the path failed lexically, through a
// link, or by naming no root at all.
const std::string kOutside = "path is outside registered workspace roots";

// ---- pure forms ----

TEST(WorkspaceNormalisation, WindowsGrammar) {
  // Each case pairs an input with its exact normalised form. Repeated separators and "."
  // components are dropped and a trailing separator is removed, except on a bare drive root or a
  // share root, which gains one. ".." is left in place. The "\\?\" prefix is stripped, and only
  // the upper-case "\\?\UNC\" form is rewritten to "\\".
  struct Case { std::string in, out; } cases[] = {
      {"C:/ws//a/./b/", "C:\\ws\\a\\b"},
      {"C:/tmp//x/", "C:\\tmp\\x"},
      {"c:\\Users\\Me\\Proj\\", "c:\\Users\\Me\\Proj"},
      {"\\\\?\\C:\\Users\\Me\\Proj", "C:\\Users\\Me\\Proj"},
      {"\\\\?\\UNC\\srv\\share\\dir", "\\\\srv\\share\\dir"},
      {"\\\\?\\unc\\srv\\share\\dir", "unc\\srv\\share\\dir"},  // only the exact UNC is rewritten
      {"C:\\a\\..\\b\\", "C:\\a\\..\\b"},
      {"//srv/share/x/", "//srv/share\\x"},  // the prefix stays as written
      {"\\\\srv\\share", "\\\\srv\\share\\"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"C:dir\\.\\x", "C:dir\\x"},
      {".\\a\\", ".\\a"},
      {"\\\\.\\pipe/x", "\\\\.\\pipe\\x"},
  };
  // Streaming the input after a failed expectation names the case that broke, since a loop gives
  // no other label.
  for (const auto& c : cases) EXPECT_EQ(workspace_registry::normalise_path(c.in, Grammar::Windows), c.out) << c.in;
}

TEST(WorkspaceNormalisation, PosixGrammar) {
  // Under the Posix grammar only '/' separates, so backslashes and a "\\?\" prefix are ordinary
  // name bytes. "//" collapses to "/", case is kept, and ".." is left as written.
  struct Case { std::string in, out; } cases[] = {
      {"/ws//a/./b/", "/ws/a/b"}, {"/", "/"},         {"//", "/"},           {"/a/../b", "/a/../b"},
      {"a/./b", "a/b"},           {"./a/", "./a"},    {"/a\\b/", "/a\\b"},   {"/Work/A", "/Work/A"},
      {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace_registry::normalise_path(c.in, Grammar::Posix), c.out) << c.in;
}

// For Windows, the id material lower-cases ASCII letters, writes separators as '/', sorts the
// roots and joins them with '|'. canonical_id is the hex SHA-256 of that material.
TEST(WorkspaceId, WindowsMaterialAndDigest) {
  using workspace_registry::canonical_id;
  using workspace_registry::id_material;
  const Grammar w = Grammar::Windows;
  // "C:\Users\Me\Proj" becomes "c:/users/me/proj": letters are lowered and the backslashes turned
  // into forward slashes.
  EXPECT_EQ(id_material(std::vector<std::string>{"C:\\Users\\Me\\Proj"}, w), "c:/users/me/proj");
  EXPECT_EQ(canonical_id(std::vector<std::string>{"C:\\Users\\Me\\Proj"}, w),
            "80e537bce8d64b25a1f2ea683fcc1bf103f7dc9a8262566ec7fa587d055b400b");
  const std::string ab = "2f6854d74b3ca68f2035a04caa5d7881cb73857ac376147e29492158801128a0";
  // The roots are sorted after lowering, so "D:\b","C:\a" gives "c:/a|d:/b". Both input orders in
  // the next two checks therefore hash to the same id.
  EXPECT_EQ(id_material(std::vector<std::string>{"D:\\b", "C:\\a"}, w), "c:/a|d:/b");
  EXPECT_EQ(canonical_id(std::vector<std::string>{"D:\\b", "C:\\a"}, w), ab);
  EXPECT_EQ(canonical_id(std::vector<std::string>{"C:\\a", "D:\\b"}, w), ab);
  // Duplicate roots are not removed: two copies of C:\a hash differently from the single C:\a
  // checked next.
  EXPECT_EQ(canonical_id(std::vector<std::string>{"C:\\a", "C:\\a"}, w),
            "9a108f11edf854a9485fe882708fa3400bb6865c3dc5063681945d2c8a9cea71");
  EXPECT_EQ(canonical_id(std::vector<std::string>{"C:\\a"}, w),
            "41192ddfee5265e6a66670218b8924ba429187cd859cbd1af1dd26e02b79e824");
  // Only ASCII letters are lower-cased.
  EXPECT_EQ(id_material(std::vector<std::string>{"C:\\\xc3\x89t\xc3\xa9"}, w), "c:/\xc3\x89t\xc3\xa9");
  // Two spellings of the same folder give the same id once normalised.
  std::vector<std::string> a{workspace_registry::normalise_path("C:\\Work\\A", w)};
  // Normalising removes the trailing separator and the mixed slashes, and the material lowers the
  // case, so both spellings reach the same material.
  std::vector<std::string> b{workspace_registry::normalise_path("c:/work/a/", w)};
  EXPECT_EQ(canonical_id(a, w), canonical_id(b, w));
  std::vector<std::string> tmp{workspace_registry::normalise_path("C:/tmp//x/", w)};
  EXPECT_EQ(canonical_id(tmp, w), "dde693298841ef1f5c50e0a9f2d31dc4f0dc791e4efeb3821d98807e314c2905");
}

TEST(WorkspaceId, PosixMaterialKeepsCaseAndSortsBytes) {
  using workspace_registry::canonical_id;
  using workspace_registry::id_material;
  // Posix material sorts the paths without changing case or separators and joins them with '|'.
  EXPECT_EQ(id_material(std::vector<std::string>{"/b", "/a"}, Grammar::Posix), "/a|/b");
  // Raw byte order puts 'B' (0x42) before 'a' (0x61), hence "/B|/a".
  EXPECT_EQ(id_material(std::vector<std::string>{"/a", "/B"}, Grammar::Posix), "/B|/a");
  EXPECT_EQ(id_material(std::vector<std::string>{"/x\\y"}, Grammar::Posix), "/x\\y");
  EXPECT_NE(canonical_id(std::vector<std::string>{"/x/A"}, Grammar::Posix),
            canonical_id(std::vector<std::string>{"/x/a"}, Grammar::Posix));
  // With a single Posix root the material is the path itself, so the id is simply that path's
  // digest.
  EXPECT_EQ(canonical_id(std::vector<std::string>{"/x/a"}, Grammar::Posix), sha256_hex("/x/a"));
}

TEST(WorkspaceContainment, LexicalComparisonByGrammar) {
  // A path lies within a root when, after normalising, it equals the root or continues it past a
  // separator, so "proj" does not contain "project". On Windows, ASCII case and the "\\?\" or
  // forward-slash spellings are ignored, while other letters must match exactly. A drive-relative
  // "C:ws" is never within a rooted root.
  struct Case { std::string path, root; bool within; } windows[] = {
      {"C:\\ws\\proj\\src\\a.rs", "c:\\WS\\Proj", true},
      {"C:\\ws\\proj", "C:\\ws\\proj", true},
      {"C:\\ws\\project", "C:\\ws\\proj", false},
      {"C:\\ws\\projX", "C:\\ws\\proj", false},
      {"C:\\WS\\PROJ\\x", "C:\\ws\\proj", true},
      {"C:\\ws\\proj\\new\\file", "C:\\ws\\proj", true},
      {"C:/ws//proj/x", "C:\\ws\\proj", true},
      {"\\\\?\\C:\\ws\\proj\\x", "C:\\ws\\proj", true},
      {"D:\\ws\\proj\\x", "C:\\ws\\proj", false},
      {"C:\\ws", "C:\\ws\\proj", false},
      {"C:ws\\proj\\x", "C:\\ws\\proj", false},  // no root separator
      {"C:\\\xc3\x89\\x", "C:\\\xc3\xa9", false},   // other letters keep their case
      {"\\\\SRV\\Share\\x", "\\\\srv\\share", true},
  };
  for (const auto& c : windows) {
    EXPECT_EQ(workspace_registry::lies_within_root(c.path, c.root, Grammar::Windows), c.within)
        << c.path << " in " << c.root;
  }
  // Posix comparison keeps case, "/" contains every absolute path, and a relative path never lies
  // within an absolute root.
  Case posix[] = {
      {"/ws/proj/x", "/ws/proj", true},  {"/ws/proj", "/ws/proj", true},   {"/ws/Proj/x", "/ws/proj", false},
      {"/ws/projX", "/ws/proj", false},  {"/ws", "/ws/proj", false},       {"/anything", "/", true},
      {"ws/proj/x", "/ws/proj", false},  {"//ws//proj/", "/ws/proj", true},
  };
  for (const auto& c : posix) {
    EXPECT_EQ(workspace_registry::lies_within_root(c.path, c.root, Grammar::Posix), c.within)
        << c.path << " in " << c.root;
  }
}

// ---- the registry on real folders ----

class Registry : public testing::Test {
 protected:
  // The temporary folder is canonicalised so that p() yields exactly the link-free form the
  // registry reports after resolving roots. proj/src/a.rs serves as content inside a root, and
  // other/secret.txt as a target outside it.
  void SetUp() override {
    base_ = fs::canonical(tmp_.path());
    fs::create_directories(base_ / "proj" / "src");
    fs::create_directories(base_ / "other");
    std::ofstream(base_ / "proj" / "src" / "a.rs") << "fn main() {}";
    std::ofstream(base_ / "other" / "secret.txt") << "secret";
  }

  // Joins a relative name onto the canonical base and returns it as a native string, the form the
  // expected values use.
  std::string p(const std::string& rel) const { return (base_ / rel).string(); }

  // Forwards to register_workspace, letting cases leave out the client id.
  corvanti::Result<workspace_registry::Registration, std::string> reg(
      std::vector<std::string> roots, std::optional<std::string_view> client = std::nullopt) {
    return registry_.register_workspace(roots, client);
  }

  // Registers the proj folder and returns its id.
  std::string register_proj() {
    auto r = reg({p("proj")});
    // ASSERT_* cannot be used in a function that returns a value, so a failure is recorded here
    // and an empty id is returned instead.
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->workspace_id : std::string();
  }

  // Each test gets its own temporary folder and a fresh, empty registry.
  test_support::TempDir tmp_;
  fs::path base_;
  WorkspaceRegistry registry_;
};

TEST_F(Registry, RegistersNormalisedResolvedRootsUnderTheirDigest) {
  // The reply lists the roots normalised and in request order. The id hashes them sorted, and
  // "other" sorts before "proj/src", which gives the material order in the expected digest.
  auto r = reg({base_.string() + "//proj/./src/", p("other")});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->roots, (std::vector<std::string>{p("proj/src"), p("other")}));
  EXPECT_EQ(r->workspace_id, sha256_hex(p("other") + "|" + p("proj/src")));
  EXPECT_TRUE(registry_.is_registered(r->workspace_id));
  EXPECT_EQ(*registry_.roots_of(r->workspace_id), r->roots);

  // A root reached through a link is registered as the folder it leads to.
  fs::create_directory_symlink(base_ / "proj", base_ / "link");
  auto via_link = reg({p("link")});
  ASSERT_TRUE(via_link.ok());
  EXPECT_EQ(via_link->roots, std::vector<std::string>{p("proj")});
  EXPECT_EQ(via_link->workspace_id, sha256_hex(p("proj")));
}

TEST_F(Registry, OrderDuplicatesAndMissingFolders) {
  auto ab = reg({p("proj"), p("other")});
  auto ba = reg({p("other"), p("proj")});
  ASSERT_TRUE(ab.ok() && ba.ok());
  // The ids match because the material is sorted, while each reply keeps its own request order.
  EXPECT_EQ(ab->workspace_id, ba->workspace_id);
  EXPECT_EQ(ba->roots, (std::vector<std::string>{p("other"), p("proj")}));  // request order

  auto twice = reg({p("proj"), p("proj")});
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->roots.size(), 2u);
  // Both copies of proj stay in the reply and in the material, so this id differs from registering
  // proj once.
  EXPECT_EQ(twice->workspace_id, sha256_hex(p("proj") + "|" + p("proj")));
  EXPECT_NE(twice->workspace_id, register_proj());

  // A folder that does not exist is registered as written, normalised.
  auto missing = reg({base_.string() + "/not//there/./yet/"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->roots, std::vector<std::string>{p("not/there/yet")});
  EXPECT_EQ(missing->workspace_id, sha256_hex(p("not/there/yet")));
}

TEST_F(Registry, ReRegistrationReplacesTheEntry) {
  // Both spellings normalise to base/later, so the id depends only on what that path resolves to
  // at registration time.
  const std::string spelled_1 = base_.string() + "/later";
  const std::string spelled_2 = base_.string() + "//later/";
  auto first = reg({spelled_1});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*registry_.roots_of(first->workspace_id), std::vector<std::string>{p("later")});

  // Once the folder exists behind a link, the same id now holds the on-disk folder.
  fs::create_directories(base_ / "real");
  // later now leads to real, so the same spelling resolves to real and yields real's id. The first
  // entry is left untouched.
  fs::create_directory_symlink(base_ / "real", base_ / "later");
  auto second = reg({spelled_2});
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->workspace_id, first->workspace_id);  // resolved to another folder, another id
  fs::remove(base_ / "later");
  fs::create_directories(base_ / "later");
  // With the link replaced by a real folder, the spelling resolves to itself again. The entry
  // under the first id is replaced, not duplicated.
  auto third = reg({spelled_2});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->workspace_id, first->workspace_id);
  EXPECT_EQ(*registry_.roots_of(first->workspace_id), std::vector<std::string>{p("later")});
  // Two entries remain: the one for later and the one for real from the second registration.
  EXPECT_EQ(registry_.size(), 2u);
}

TEST_F(Registry, RefusalsStoreNothing) {
  struct Case {
    std::vector<std::string> roots;
    std::optional<std::string> client;
    std::string error;
  };
  // One slash plus 32767 letters makes 32768 bytes, one past the limit named in the message.
  std::string long_root = "/" + std::string(32767, 'a');
  const std::string canonical = sha256_hex(p("proj"));
  std::string upper = canonical;
  // The upper-cased digest shows that a client id is compared with the canonical id exactly, with
  // no case folding.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Roots are checked in order and the first failing one decides the message. An empty list is
  // refused before any client id is examined. The client id is trimmed before its length check and
  // before comparison, and the mismatch message quotes the trimmed value. On this platform a drive
  // path such as "C:\ws" is not absolute.
  const Case cases[] = {
      {{p("proj"), "relative/dir"}, std::nullopt, "path must be absolute"},
      {{"relative/dir", "also\x01" "bad"}, std::nullopt, "path must be absolute"},  // first failing root
      {{p("proj"), ""}, std::nullopt, "path must not be empty"},
      {{p("proj") + "/../other"}, std::nullopt, "path must not contain '..' components"},
      {{p("proj") + "\n"}, std::nullopt, "path contains control characters"},
      {{std::string("/a\0b", 4)}, std::nullopt, "path contains control characters"},
      {{long_root}, std::nullopt, "path exceeds maximum length of 32767 bytes"},
      {{"C:\\ws"}, std::nullopt, "path must be absolute"},
      {{}, std::nullopt, "roots must contain at least one absolute path"},
      {{}, canonical, "roots must contain at least one absolute path"},
      {{p("proj")}, std::string(300, 'a'), "workspace_id exceeds maximum length"},
      {{p("proj")}, " " + std::string(257, 'f') + " ", "workspace_id exceeds maximum length"},
      {{p("proj")}, upper, "workspace_id mismatch: client '" + upper + "' != canonical '" + canonical + "'"},
      {{p("proj")}, "  abc\t", "workspace_id mismatch: client 'abc' != canonical '" + canonical + "'"},
  };
  for (const auto& c : cases) {
    // Labels any failure with the expected message, since the cases have no names.
    SCOPED_TRACE(c.error);
    auto r = c.client ? reg(c.roots, std::string_view(*c.client)) : reg(c.roots);
    // Mapping success to a sentinel lets one comparison report both an unexpected success and a
    // wrong message.
    EXPECT_EQ(r.ok() ? std::string("(registered)") : r.error(), c.error);
  }
  // None of the refused calls left an entry behind.
  EXPECT_EQ(registry_.size(), 0u);
}

TEST_F(Registry, ClientIdTrimmedOrIgnoredWhenBlank) {
  const std::string canonical = sha256_hex(p("proj"));
  // The client id is trimmed of spaces, tabs and the ideographic space U+3000. An id that is blank
  // after trimming counts as absent, so all four calls succeed with the canonical id.
  for (std::string client : {"  " + canonical + "\t", canonical, std::string(), std::string(" \t\xe3\x80\x80 ")}) {
    auto r = reg({p("proj")}, std::string_view(client));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->workspace_id, canonical);
  }
  // Registering the same roots again replaces the entry, so one entry remains.
  EXPECT_EQ(registry_.size(), 1u);
}

TEST_F(Registry, RootTextsReplaceBytesThatAreNotUtf8) {
  // Byte 0xFF is not valid UTF-8. The folder is reached through the plain link, so resolving the
  // root yields the raw bytes.
  const std::string odd = "a\xff" "b";
  fs::create_directories(base_ / odd);
  fs::create_directory_symlink(base_ / odd, base_ / "plain");
  auto r = reg({p("plain")});
  ASSERT_TRUE(r.ok());
  // The reply writes the bad byte as U+FFFD (EF BF BD), and the id hashes that reply text rather
  // than the raw bytes.
  EXPECT_EQ(r->roots, std::vector<std::string>{p("a\xef\xbf\xbd" "b")});  // U+FFFD in the reply
  EXPECT_EQ(r->workspace_id, sha256_hex(r->roots[0]));
  // The stored root keeps the raw bytes, so containment is still checked against the folder that
  // exists on disk.
  EXPECT_EQ(*registry_.roots_of(r->workspace_id), std::vector<std::string>{p(odd)});  // the real folder is kept
  EXPECT_TRUE(registry_.check_path_in_workspace(r->workspace_id, p(odd) + "/x").ok());
}

TEST_F(Registry, UnregisterByTrimmedId) {
  const std::string id = register_proj();
  // The id is trimmed before use, and an id that is blank after trimming is refused.
  EXPECT_EQ(registry_.unregister(" \t").error(), "workspace_id must not be empty");
  EXPECT_EQ(registry_.unregister("").error(), "workspace_id must not be empty");
  // Removing an unknown id succeeds, which makes unregister safe to repeat.
  EXPECT_TRUE(registry_.unregister("never-registered").ok());
  EXPECT_TRUE(registry_.is_registered(id));
  EXPECT_TRUE(registry_.unregister("  " + id + "\n").ok());
  EXPECT_FALSE(registry_.is_registered(id));
  EXPECT_TRUE(registry_.unregister(id).ok());  // again: nothing to remove, still a success
}

TEST_F(Registry, LookupsTrimButIsRegisteredIsExact) {
  const std::string id = register_proj();
  EXPECT_TRUE(registry_.is_registered(id));
  // is_registered takes the id exactly as given, so a leading space misses.
  EXPECT_FALSE(registry_.is_registered(" " + id));
  // roots_of trims the id, and its errors quote the trimmed value.
  EXPECT_EQ(*registry_.roots_of(" " + id + " "), std::vector<std::string>{p("proj")});
  EXPECT_EQ(registry_.roots_of("  ").error(), "workspace_id must not be empty");
  EXPECT_EQ(registry_.roots_of(" nope ").error(), not_registered("nope"));
}

TEST_F(Registry, RequireRegisteredWorkspaceOrderOfChecks) {
  const std::string id = register_proj();
  struct Case {
    std::optional<std::string> header;
    std::string body;
    std::string error;  // empty: passes
  };
  const std::string header_required = "X-Corvanti-Workspace required; call POST /workspaces/register first";
  // The checks run in a fixed order. A blank body id is refused first, then an absent or blank
  // header, then a header that differs from the body after both are trimmed, and last an id that
  // matches but is unknown.
  const Case cases[] = {
      {std::nullopt, "  ", "workspace_id required"},  // the body id is tested first
      {std::string("other"), "", "workspace_id required"},
      {std::nullopt, id, header_required},
      {std::string(" \t "), id, header_required},
      {std::string("other"), id, "workspace_id mismatch: header 'other' != body '" + id + "'"},
      {std::string(" other "), " x ", "workspace_id mismatch: header 'other' != body 'x'"},
      {std::string("unknown"), " unknown ", not_registered("unknown")},
      {id, id, ""},
      {"  " + id, id + "\t", ""},
      // The body id is trimmed of Unicode White_Space (ideographic and no-break spaces), and only of it.
      {id, "\xe3\x80\x80" + id + "\xc2\xa0", ""},
      {id, id + "\xe2\x80\x8b",
       "workspace_id mismatch: header '" + id + "' != body '" + id + "\xe2\x80\x8b'"},  // zero-width space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The string_view points into the case, which outlives the call.
    auto header = c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    auto r = registry_.require_registered_workspace(header, c.body);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.error);
  }
}

TEST_F(Registry, CheckPathWithoutAnIdChecksNothing) {
  // With no id, or a blank one, no containment check is made at all.
  EXPECT_TRUE(registry_.check_path_in_workspace(std::nullopt, "/etc/passwd").ok());
  EXPECT_TRUE(registry_.check_path_in_workspace(" \t", "/etc/passwd").ok());
  // A non-blank unknown id is refused, and the message quotes it trimmed.
  EXPECT_EQ(registry_.check_path_in_workspace(" ghost ", p("proj")).error(), not_registered("ghost"));
}

TEST_F(Registry, ContainmentOnDisk) {
  const std::string id = register_proj();
  // The links set up here include links inside proj that lead outside (a folder, a file, and a
  // dangling target), a dangling link that stays inside, a relative link resolved from proj, a
  // self-referencing loop, and an alias outside the root that leads into it.
  fs::create_directory_symlink(base_ / "other", base_ / "proj" / "out_dir");
  fs::create_symlink(base_ / "other" / "secret.txt", base_ / "proj" / "out_file");
  fs::create_symlink(base_ / "other" / "new.txt", base_ / "proj" / "dangling_out");
  fs::create_symlink(base_ / "proj" / "src" / "new.txt", base_ / "proj" / "dangling_in");
  fs::create_symlink("src/a.rs", base_ / "proj" / "relative_in");
  fs::create_symlink("loop", base_ / "proj" / "loop");
  fs::create_directory_symlink(base_ / "proj", base_ / "alias");

  // Each path is checked both through the registry and through path_within_roots with the same
  // single root. The existing part of a path is resolved through links and any missing tail is
  // appended lexically. ".." is accepted only while it steps over existing folders. Paths with NUL
  // bytes, relative paths and the empty path are refused.
  struct Case { std::string path; bool inside; } cases[] = {
      {p("proj"), true},
      {p("proj/src/a.rs"), true},
      {base_.string() + "//proj/./src//a.rs", true},
      {p("proj/src/new/deeper/file.rs"), true},   // does not exist yet
      {p("proj/src/../src/a.rs"), true},          // ".." over existing folders is resolved
      {p("proj/src/../../other/secret.txt"), false},
      {p("proj/new/../src/a.rs"), false},         // ".." after a missing component is refused
      {p("proj/new/../../other/secret.txt"), false},
      {p("proj/src/a.rs/../a.rs"), false},        // nothing lies below a file
      {p("projX"), false},
      {p("proj2/x"), false},
      {p("other/secret.txt"), false},
      {p("proj/out_dir/secret.txt"), false},      // links leading outside are outside
      {p("proj/out_dir/new.txt"), false},
      {p("proj/out_dir"), false},
      {p("proj/out_file"), false},
      {p("proj/dangling_out"), false},
      {p("proj/dangling_in"), true},
      {p("proj/relative_in"), true},
      {p("proj/loop"), false},
      {p("alias/src/a.rs"), true},                // a link from outside into the root
      {p("alias/new/file"), true},
      {p("proj/src/new\x01name"), true},          // control bytes are valid in Linux names
      {p("proj/") + std::string("a\0/../../other", 14), false},
      {p("proj/") + std::string("a\0b", 3), false},
      {"src/a.rs", false},                        // relative paths are not made absolute
      {"", false},
      {p("proj/") + std::string(32768, 'a'), true},  // too long to exist, still below the root
      {p("proj/") + std::string(32768, 'a') + "/../../other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 200));
    auto r = registry_.check_path_in_workspace(id, c.path);
    // Every refusal uses the same outside message, so the expected value is either empty or
    // kOutside.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.inside ? std::string() : kOutside);
    std::vector<std::string> roots{p("proj")};
    // The free function must give the same answer as the registry for the same root list.
    EXPECT_EQ(workspace_registry::path_within_roots(c.path, roots), c.inside);
  }
  // An empty root list contains nothing.
  EXPECT_FALSE(workspace_registry::path_within_roots(p("proj/src/a.rs"), std::vector<std::string>{}));
}

TEST_F(Registry, ContainmentInAnyOfSeveralRoots) {
  auto r = reg({p("proj/src"), p("other")});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(registry_.check_path_in_workspace(r->workspace_id, p("other/secret.txt")).ok());
  EXPECT_TRUE(registry_.check_path_in_workspace(r->workspace_id, p("proj/src/a.rs")).ok());
  // Only proj/src was registered, so its parent proj lies outside both roots.
  EXPECT_EQ(registry_.check_path_in_workspace(r->workspace_id, p("proj")).error(), kOutside);
}

// The header name matches case-insensitively, and only the first field is read. Its value is
// trimmed of spaces and tabs and returned only if what remains is non-empty visible ASCII. Bytes
// of 0x80 and above, control bytes and DEL all give nullopt. A blank first value gives nullopt
// even when a later field holds text.
TEST(WorkspaceHeader, VisibleAsciiTrimmedFirstValue) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{{"x-corvanti-workspace", "abc"}}, "abc"},
      {{{"X-Corvanti-Workspace", " \tabc def\t "}}, "abc def"},
      {{{"x-corvanti-workspace", "   "}}, std::nullopt},
      {{{"x-corvanti-workspace", ""}}, std::nullopt},
      {{{"x-corvanti-workspace", "ab\x80" "c"}}, std::nullopt},
      {{{"x-corvanti-workspace", "caf\xc3\xa9"}}, std::nullopt},
      {{{"x-corvanti-workspace", "ab\x01"}}, std::nullopt},
      {{{"x-corvanti-workspace", "ab\x7f"}}, std::nullopt},
      {{{"x-corvanti-workspace", " "}, {"x-corvanti-workspace", "second"}}, std::nullopt},
      {{{"x-other", "abc"}, {"x-corvanti-workspace", "first"}, {"x-corvanti-workspace", "second"}}, "first"},
  };
  for (const auto& c : cases) {
    http::Headers headers;
    for (const auto& [name, value] : c.fields) headers.add(name, value);
    EXPECT_EQ(workspace_registry::workspace_header(headers), c.expected);
  }
}

// The header checks of the routes: the request's header read as workspace_header reads it, every
// refusal a 400 "validation_failed" with the registry's message.
TEST_F(Registry, TheHeaderChecksOfTheRoutes) {
  // check_workspace_header applies the same order as require_registered_workspace to the header as
  // workspace_header reads it. required_workspace_header only demands the header and returns the
  // same value workspace_header gives.
  const std::string id = register_proj();
  const std::string header_required = "X-Corvanti-Workspace required; call POST /workspaces/register first";
  struct Case {
    std::vector<std::string> header_values;
    std::string body;
    std::string registered_error;  // check_workspace_header; empty: passes
    std::string header_error;      // required_workspace_header; empty: gives the trimmed header
  };
  const Case cases[] = {
      {{}, id, header_required, header_required},
      {{" \t "}, id, header_required, header_required},
      {{"caf\xc3\xa9"}, id, header_required, header_required},  // not visible ASCII: as if absent
      {{" ", id}, id, header_required, header_required},         // the first value only
      {{id}, " ", "workspace_id required", ""},                   // the body id is tested first
      {{"other"}, id, "workspace_id mismatch: header 'other' != body '" + id + "'", ""},
      {{"unknown"}, "unknown", not_registered("unknown"), ""},
      {{"\t" + id + " "}, id, "", ""},
  };
  // A refusal as "<status> <code> <message> <retryable>", or "" when there is none.
  const auto refusal = [](const api_error::ApiError* e) {
    // A null pointer means the call succeeded. Otherwise status, code, message and the retryable
    // flag are joined so that one comparison checks all four.
    if (e == nullptr) return std::string();
    return std::to_string(e->status) + " " + e->code + " " + e->message + (e->retryable ? " retryable" : "");
  };
  const auto expected = [](const std::string& message) {
    // Every expected refusal is a non-retryable 400 validation_failed.
    return message.empty() ? std::string() : "400 validation_failed " + message;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header_values.empty() ? std::string("no header") : c.header_values.front());
    http::Headers headers;
    for (const auto& value : c.header_values) headers.add("x-corvanti-workspace", value);

    auto checked = workspace_registry::check_workspace_header(registry_, headers, c.body);
    EXPECT_EQ(refusal(checked.ok() ? nullptr : &checked.error()), expected(c.registered_error));

    auto header = workspace_registry::required_workspace_header(headers);
    EXPECT_EQ(refusal(header.ok() ? nullptr : &header.error()), expected(c.header_error));
    if (header.ok()) {
      // On success the required header is exactly the trimmed value workspace_header yields.
      EXPECT_EQ(*header, workspace_registry::workspace_header(headers));
    }
  }
}

// One registry as the routes use it: registered once, then the header's value goes straight into
// the guards.
TEST(RegistryOfTheRoutes, TheHeadersValueGoesStraightIntoTheGuards) {
  // Uses a standalone registry and folder, without the fixture.
  test_support::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  std::vector<std::string> roots{root};
  WorkspaceRegistry registry;
  auto r = registry.register_workspace(roots);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(registry.is_registered(r->workspace_id));
  EXPECT_EQ(*registry.roots_of(r->workspace_id), roots);
  http::Headers headers;
  // The leading space is trimmed by workspace_header, so the header's value matches the registered
  // id unchanged.
  headers.add("X-Corvanti-Workspace", " " + r->workspace_id);
  const auto header = workspace_registry::workspace_header(headers);
  EXPECT_TRUE(registry.require_registered_workspace(header, r->workspace_id).ok());
  EXPECT_TRUE(registry.check_path_in_workspace(header, root + "/x").ok());
  // "/" is the parent of the registered root and so lies outside it.
  EXPECT_EQ(registry.check_path_in_workspace(r->workspace_id, "/").error(), kOutside);
  EXPECT_TRUE(registry.unregister(r->workspace_id).ok());
  // After removal, lookups report the id as not registered.
  EXPECT_EQ(registry.roots_of(r->workspace_id).error(), not_registered(r->workspace_id));
}

// Several threads register, check and unregister at once. Every call sees some serial state: a
// registered id always holds its whole root list, and the end state is that of the last operation
// on each id.
TEST_F(Registry, ConcurrentUseKeepsEachEntryWhole) {
  // 8 threads each run 150 rounds.
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  fs::create_directories(base_ / "shared");
  const std::string shared_id = sha256_hex(p("shared"));
  // All three spellings normalise to the same folder, so every thread registers the same shared
  // id; the index (i + t) % 3 rotates through them.
  const std::vector<std::string> shared_spellings = {p("shared"), base_.string() + "//shared/", p("shared/.")};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    fs::create_directories(base_ / ("own" + std::to_string(t)));
    // t is captured by value because the loop variable changes; the fixture and the failure
    // counter are shared by reference.
    threads.emplace_back([&, t] {
      const std::string own = p("own" + std::to_string(t));
      for (int i = 0; i < kRounds; ++i) {
        auto mine = registry_.register_workspace(std::vector<std::string>{own, own + "/sub"});
        const std::string mine_id = sha256_hex(own + "|" + own + "/sub");
        if (!mine.ok() || mine->workspace_id != mine_id) ++failures;
        // No other thread touches this thread's own ids, so its two-root entry must be present and
        // whole right after registration.
        auto roots = registry_.roots_of(mine_id);
        if (!roots.ok() || roots->size() != 2) ++failures;
        auto shared = registry_.register_workspace(
            std::vector<std::string>{shared_spellings[static_cast<std::size_t>(i + t) % 3]});
        if (!shared.ok() || shared->workspace_id != shared_id) ++failures;
        auto check = registry_.check_path_in_workspace(shared_id, p("shared/file"));
        // Another thread may unregister the shared id between calls, so a not-registered refusal
        // is allowed. Any other error, or a partial root list, counts as a failure.
        if (!check.ok() && check.error() != not_registered(shared_id)) ++failures;
        auto shared_roots = registry_.roots_of(shared_id);
        if (shared_roots.ok() && *shared_roots != std::vector<std::string>{p("shared")}) ++failures;
        if (!registry_.unregister(shared_id).ok()) ++failures;
        // The own two-root entry is removed only on even rounds, so the last round, 149, leaves it
        // registered.
        if (i % 2 == 0 && !registry_.unregister(mine_id).ok()) ++failures;
      }
      // The last operation on the own id is a registration.
      if (!registry_.register_workspace(std::vector<std::string>{own}).ok()) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every thread unregistered the shared id after its last registration of it.
  EXPECT_FALSE(registry_.is_registered(shared_id));
  for (int t = 0; t < kThreads; ++t) {
    const std::string own = p("own" + std::to_string(t));
    EXPECT_EQ(*registry_.roots_of(sha256_hex(own)), std::vector<std::string>{own});
    // Odd rounds left the two-root entry registered; the last round (149) is odd.
    EXPECT_TRUE(registry_.is_registered(sha256_hex(own + "|" + own + "/sub")));
  }
  // Each thread leaves its single-root entry and its two-root entry, so 2 × 8 = 16 entries remain.
  EXPECT_EQ(registry_.size(), static_cast<std::size_t>(2 * kThreads));
}

}  // namespace
