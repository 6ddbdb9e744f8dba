// What makes a build context large: its largest top-level entries, measured in the walk that
// counts it, and where they are named.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "deploy/archive.h"
#include "deploy/ignore.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

// A file of `size` bytes that takes no room on disk.
void sparse(const TempDir& dir, const std::string& rel, off_t size) {
  dir.write(rel, "");
  ASSERT_EQ(::truncate(dir.file(rel).c_str(), size), 0) << rel;
}

std::vector<std::string> described(const std::vector<ContextEntry>& entries) {
  std::vector<std::string> out;
  for (const ContextEntry& e : entries) {
    out.push_back(e.name + (e.folder ? "/" : "") + "=" + std::to_string(e.size));
  }
  return out;
}

TEST(MeasureContext, LargestTopLevelEntriesOfWhatIsUploaded) {
  TempDir dir;
  sparse(dir, "data/a.bin", 300);
  sparse(dir, "data/sub/b.bin", 200);  // a folder counts everything below it
  sparse(dir, "video.mp4", 400);
  sparse(dir, "node_modules/huge.js", 10000);  // built-in rule: never uploaded
  sparse(dir, "logs/app.log", 900);
  sparse(dir, "logs/keep.txt", 5);  // what the rules keep inside a folder still counts
  sparse(dir, "aaa", 50);           // ties stay in name order
  sparse(dir, "bbb", 50);
  sparse(dir, "ccc", 50);
  dir.write("empty/.keep", "");  // uploads nothing: not named
  dir.write(".dockerignore", "**/*.log\n");
  ::symlink("video.mp4", dir.file("link").c_str());

  ContextMeasure m = measureContext(dir.path());
  EXPECT_EQ(m.total, 300u + 200u + 400u + 5u + 150u + dir.read(".dockerignore").size());
  EXPECT_EQ(m.total, contextSize(dir.path()));
  EXPECT_EQ(described(m.largest),
            (std::vector<std::string>{"data/=500", "video.mp4=400", "aaa=50", "bbb=50", "ccc=50"}));
}

TEST(MeasureContext, FewerEntriesThanShownAndEmptyTrees) {
  TempDir dir;
  EXPECT_TRUE(measureContext(dir.path()).largest.empty());
  sparse(dir, "one", 7);
  dir.write(".git/objects/x", "xxxx");
  ContextMeasure m = measureContext(dir.path());
  EXPECT_EQ(described(m.largest), (std::vector<std::string>{"one=7"}));
}

TEST(LargestEntriesText, FoldersMarkedSizesForPeople) {
  struct Case {
    std::vector<ContextEntry> entries;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{{"data", 60 * 1048576ULL, true}}, "data/ (60.0 MB)"},
      {{{"data", 3 * 1073741824ULL, true}, {"a.iso", 2048, false}, {"x", 12, false}},
       "data/ (3.0 GB), a.iso (2 KB), x (12 B)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(largestEntriesText(c.entries), c.want);
  }
}

}  // namespace
}  // namespace vorlik::test
