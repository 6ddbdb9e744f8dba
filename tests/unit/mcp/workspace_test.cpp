/*
 * Checks how the MCP server confines the folders a tool may touch. It covers the tests for home or
 * root folders and for containment by whole path segments, and a Workspace that resolves paths
 * against its roots and refuses anything outside them, missing, or not a folder. It also covers
 * client-supplied roots replacing the start folder, and per-key locks whose waiters can be
 * cancelled.
 */
#include "mcp/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace vorlik::test {
namespace {

// The refused folders are / itself, /root, a user folder directly under /home or /Users, and a
// folder equal to the given home; a folder inside home, or /home itself, is not refused. With home
// empty, the /root, /home/... and /Users/... rows still match.
TEST(IsHomeOrRoot, RootAndHomeFoldersOnly) {
  struct Case {
    std::string folder;
    std::string home;
    bool is;
  } cases[] = {
      {"/", "/home/ada", true},      {"/root", "", true},
      {"/home/ada", "", true},       {"/Users/ada", "", true},
      {"/srv/me", "/srv/me", true},  {"/home/ada/app", "/home/ada", false},
      {"/home", "/home/ada", false}, {"/srv/me/app", "/srv/me", false},
      {"/tmp/x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isHomeOrRoot(c.folder, c.home), c.is) << c.folder << " home " << c.home;
  }
}

// Containment compares whole segments, so /ab is not inside /a. A folder is inside itself and
// inside /, and nothing is inside an empty root.
TEST(IsInside, WholeSegmentsOnly) {
  EXPECT_TRUE(isInside("/a/b", "/a"));
  EXPECT_TRUE(isInside("/a", "/a"));
  EXPECT_TRUE(isInside("/a", "/"));
  EXPECT_FALSE(isInside("/ab", "/a"));
  EXPECT_FALSE(isInside("/a", "/a/b"));
  EXPECT_FALSE(isInside("/a", ""));
}

// Relative paths are read against ws, and .. is resolved before the check, so app/.. comes back to
// ws while app/../../other is refused. An empty path means ws itself, and a fault is matched by a
// substring of its text.
TEST(Workspace, FoldersResolveInsideTheRootsOnly) {
  TempDir dir;
  dir.write("ws/app/index.html", "x");
  dir.write("ws/file", "x");
  dir.write("other/app/index.html", "x");
  std::string ws = dir.file("ws");
  Workspace w(ws);
  struct Case {
    std::string path;
    std::string folder;  // "" when refused
    std::string fault;
  } cases[] = {
      {"", ws, ""},
      {"app", ws + "/app", ""},
      {"app/..", ws, ""},
      {ws + "/app", ws + "/app", ""},
      {"..", "", "outside the workspace"},
      {"app/../../other", "", "outside the workspace"},
      {dir.file("other"), "", "outside the workspace"},
      {"/etc", "", "outside the workspace"},
      {"missing", "", "does not exist"},
      {"file", "", "is not a directory"},
  };
  for (const Case& c : cases) {
    auto got = w.folderFor(c.path);
    if (c.folder.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_NE(got.error().text().find(c.fault), std::string::npos) << got.error().text();
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().text();
      EXPECT_EQ(*got, c.folder);
    }
  }
  // A link out of the workspace leads outside it.
  ASSERT_EQ(::symlink(dir.file("other").c_str(), dir.file("ws/out").c_str()), 0);
  EXPECT_FALSE(w.folderFor("out"));
}

// Roots arrive as file URIs, and %20 is decoded to a space. A file URI naming a host, or a path
// that does not exist, is dropped, and when no root remains the start folder becomes the only one.
TEST(Workspace, ClientRootsReplaceTheStartFolder) {
  TempDir dir;
  dir.write("start/a/x", "x");
  dir.write("root one/b/x", "x");
  Workspace w(dir.file("start"));
  w.setRoots({"file://" + dir.file("root%20one")});
  EXPECT_EQ(w.roots(), std::vector<std::string>{dir.file("root one")});
  // The start folder lies outside the roots: relative paths are read against the first root.
  EXPECT_EQ(w.base(), dir.file("root one"));
  EXPECT_EQ(w.folderFor("b").value_or(""), dir.file("root one/b"));
  EXPECT_FALSE(w.folderFor(dir.file("start/a")));
  // No usable root: back to the start folder.
  w.setRoots({"file://elsewhere/x", "/no/such/folder"});
  EXPECT_EQ(w.roots(), std::vector<std::string>{dir.file("start")});
}

TEST(KeyedLocks, OneHolderPerKeyAndAWaiterStaysCancellable) {
  KeyedLocks locks;
  auto first = locks.lock("app 1", CancelToken());
  ASSERT_TRUE(first);
  // Another key is free.
  EXPECT_TRUE(locks.lock("app 2", CancelToken()));
  CancelToken cancel = CancelToken::create();
  // gotIt starts true, so reading false afterwards proves the waiter's call really returned no
  // lock.
  std::atomic<bool> gotIt{true};
  std::thread waiter([&] { gotIt = locks.lock("app 1", cancel).has_value(); });
  // The cancel can land before or after the waiter starts waiting, and both orders must leave it
  // without the lock.
  cancel.cancel();
  waiter.join();
  EXPECT_FALSE(gotIt);
  // Once the holder unlocks, the same key can be taken again.
  first->unlock();
  EXPECT_TRUE(locks.lock("app 1", CancelToken()));
}

}  // namespace
}  // namespace vorlik::test
