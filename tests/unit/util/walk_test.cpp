/*
 * Checks walkTree, which hands each entry under a root to a callback with its path relative to the
 * root, its stat result and any error. The callback's WalkAction decides whether the walk
 * continues, skips a directory's contents or stops. Trees are built in a TempDir, and the recorded
 * paths show the visiting order and what was left out. Failures come through the same callback,
 * and walkErrorText turns them into messages.
 */
#include "util/walk.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/fd_limit.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

// Siblings are sorted by byte value: "B" comes before "a" because uppercase sorts first, and "a-b"
// comes before "a.txt" because '-' is below '.'. A directory's contents are visited right after
// it. The symlink is reported as a link and not entered.
TEST(WalkTree, LexicalDepthFirstWithoutFollowingLinks) {
  TempDir dir;
  for (const char* f : {"a.txt", "a-b", "B", "a/c", "a/Z/y"}) {
    dir.write(f, "x");
  }
  ::symlink("a", dir.file("link").c_str());
  std::vector<std::string> seen;
  bool finished = walkTree(dir.path(), [&](const WalkEntry& e) {
    EXPECT_EQ(e.err, 0) << e.path;
    // Directories get a "/" and links get an "@", so the expected list shows entry types as well
    // as order.
    seen.push_back(std::string(e.path) + (S_ISDIR(e.st->st_mode)   ? "/"
                                          : S_ISLNK(e.st->st_mode) ? "@"
                                                                   : ""));
    EXPECT_TRUE(e.path.ends_with(e.name));
    return WalkAction::Continue;
  });
  EXPECT_TRUE(finished);
  EXPECT_EQ(seen,
            (std::vector<std::string>{"B", "a/", "a/Z/", "a/Z/y", "a/c", "a-b", "a.txt", "link@"}));
}

// SkipDir on "a" hides "a/1". Stop at "b/2" ends the walk before "c", and walkTree then returns
// false.
TEST(WalkTree, SkipAndStop) {
  TempDir dir;
  for (const char* f : {"a/1", "b/2", "c/3"}) {
    dir.write(f, "x");
  }
  std::vector<std::string> seen;
  bool finished = walkTree(dir.path(), [&](const WalkEntry& e) {
    seen.emplace_back(e.path);
    if (e.path == "a") {
      return WalkAction::SkipDir;
    }
    return e.path == "b/2" ? WalkAction::Stop : WalkAction::Continue;
  });
  EXPECT_FALSE(finished);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b/2"}));
}

// A low descriptor limit makes opening "a/b" fail. The callback still receives that entry with its
// stat, op "open" and the errno, and the walk goes on to "z".
TEST(WalkTree, FailuresGoToTheCallback) {
  TempDir dir;
  dir.write("a/b/c", "x");
  dir.write("z", "x");
  std::vector<std::string> seen;
  {
    FdLimit limit(2);
    walkTree(dir.path(), [&](const WalkEntry& e) {
      std::string line(e.path);
      if (e.err != 0) {
        line += std::string(" ") + e.op + " " + std::strerror(e.err);
        EXPECT_NE(e.st, nullptr);
        // walkErrorText joins the operation, the full path under the root and a lowercased error
        // text.
        EXPECT_EQ(walkErrorText(dir.path(), e),
                  "open " + dir.file("a/b") + ": too many open files");
      }
      seen.push_back(line);
      return WalkAction::Continue;
    });
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a/b", "a/b open Too many open files", "z"}));

  std::vector<std::string> errors;
  // A missing root reaches the callback once, with an empty path and the open error. walkTree
  // still returns true because nothing stopped it.
  EXPECT_TRUE(walkTree(dir.file("missing"), [&](const WalkEntry& e) {
    errors.push_back(walkErrorText(dir.file("missing"), e));
    EXPECT_TRUE(e.path.empty());
    return WalkAction::Continue;
  }));
  EXPECT_EQ(errors, std::vector<std::string>{"open " + dir.file("missing") +
                                             ": no such file or directory"});
}

}  // namespace
}  // namespace vorlik::test
