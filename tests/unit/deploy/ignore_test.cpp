/*
 * Tests for .dockerignore handling: parsing into rules after three built-ins, the exclusion
 * predicate, loading from a folder, and the generated file's text. They also cover measuring the
 * upload context under the rules, and settleIgnoreRules. That function measures the context,
 * writes a .dockerignore when heavy folders exist, and appends it to Preflight::wrote. Permission
 * tests run their checks through runUnprivileged so the denied access takes effect, then restore
 * the modes.
 */
#include "deploy/ignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/fd_limit.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace vorlik::test {
namespace {

TEST(ParseDockerignore, BuiltinsFirstThenCleanedLines) {
  // Built-ins .git, node_modules and .vorlik come first. Lines lose CR and surrounding spaces, and
  // blank or # lines, even indented, are skipped. A leading "./" and trailing "/" are dropped, and
  // "!" marks a keep rule. A trailing "# output" stays part of the pattern; "/" becomes "" and a
  // lone "!" becomes "." kept.
  auto rules = parseDockerignore(
      "# comment\r\n"
      "\n"
      "  build/  \r\n"
      "./dist\n"
      "! keep.txt \n"
      "dist # output\n"
      "/\n"
      "!\n"
      "   # an indented comment\n");
  std::vector<std::pair<std::string, bool>> got;
  for (const Rule& r : rules) {
    got.emplace_back(r.pattern, r.keep);
  }
  std::vector<std::pair<std::string, bool>> want = {
      {".git", false}, {"node_modules", false}, {".vorlik", false},       {"build", false},
      {"dist", false}, {"keep.txt", true},      {"dist # output", false}, {"", false},
      {".", true},
  };
  EXPECT_EQ(got, want);
}

struct PredicateCase {
  const char* dockerignore;
  const char* path;
  bool excluded;
};

TEST(IgnorePredicate, RulesAsUsersWriteThem) {
  // Each case builds a predicate from its own rules, so the built-ins apply to every row.
  const PredicateCase cases[] = {
      // Built-in rules apply at the top only.
      {"", ".git", true},
      {"", ".git/HEAD", true},
      {"", "node_modules", true},
      {"", "web/node_modules", false},
      {"", ".vorlik/config.json", true},
      {"", "src/app.js", false},
      // "**/" compares the rest with the last element, at any depth.
      {"**/node_modules", "web/node_modules", true},
      {"**/node_modules", "a/b/node_modules", true},
      {"**/Dockerfile", "sub/Dockerfile", true},
      {"**/foo/bar", "foo/bar", false},
      {"**/foo/bar", "x/foo/bar", false},
      // Top-level globs do not reach into folders.
      {"*.log", "app.log", true},
      {"*.log", "logs/app.log", false},
      {".DS_Store", "src/.DS_Store", false},
      // A named folder and everything inside it.
      {"build/", "build", true},
      {"./build", "build/out/x.o", true},
      {"build", "builder", false},
      // A top-level folder whose name fits the glob.
      {"src*", "src2/app.js", true},
      {"web/*", "web/a", true},
      // Paths never start with "/".
      {"/dist", "dist", false},
      {"dist # output", "dist", false},
      // The last matching rule wins.
      {"!node_modules", "node_modules", false},
      {"!node_modules", "node_modules/x/index.js", false},
      {"dist\n!", "dist", true},
      {"*.json", "package*.json", true},
      // A malformed pattern matches only by plain equality.
      {"dist[", "dist", false},
      {"dist[", "dist[/x", true},
      {"[", "[", true},
  };
  for (const auto& c : cases) {
    IgnorePredicate excluded(parseDockerignore(c.dockerignore));
    EXPECT_EQ(excluded(c.path), c.excluded) << "rules " << c.dockerignore << " path " << c.path;
  }
}

TEST(LoadDockerignore, AbsentOrUnreadableLeavesBuiltins) {
  TempDir dir;
  // Three rules are the built-ins alone; a directory named .dockerignore cannot be read as rules,
  // so it leaves the same three.
  EXPECT_EQ(loadDockerignore(dir.path()).rules().size(), 3u);
  std::filesystem::create_directory(dir.file(".dockerignore"));
  EXPECT_EQ(loadDockerignore(dir.path()).rules().size(), 3u);
}

TEST(GeneratedDockerignore, CommentFoundDirsThenSecretsAndLogs) {
  // The header comment, the found folders in the order given, then four fixed patterns for env
  // files, logs and .DS_Store.
  EXPECT_EQ(generatedDockerignore({"node_modules", "dist"}),
            "# Written by `vorlik deploy`. Anything listed here is not uploaded.\n"
            "node_modules\n"
            "dist\n"
            ".env\n"
            ".env.*\n"
            "*.log\n"
            ".DS_Store\n");
}

TEST(ContextSize, CountsRegularFilesTheRulesKeep) {
  TempDir dir;
  dir.write("a.txt", std::string(100, 'a'));
  dir.write("src/b.js", std::string(20, 'b'));
  dir.write("node_modules/x/index.js", std::string(1000, 'x'));
  dir.write(".git/objects/y", std::string(1000, 'y'));
  dir.write("dist/out.js", std::string(7, 'd'));
  dir.write("build/keep.txt", std::string(3, 'k'));
  ::symlink("a.txt", dir.file("link").c_str());
  ::mkfifo(dir.file("pipe").c_str(), 0644);
  // Only regular files count: the symlink, the fifo, and node_modules and .git (excluded by
  // built-ins) add nothing, giving 100 + 20 + 7 + 3 = 130.
  EXPECT_EQ(contextSize(dir.path()), 100u + 20u + 7u + 3u);

  // The rules apply to the Dockerfile too; "!build/keep.txt" cannot reach into an
  // excluded folder.
  dir.write(".dockerignore", "dist\nbuild\n!build/keep.txt\n.dockerignore\n");
  // dist and build are now excluded, and .dockerignore excludes itself, leaving 120.
  EXPECT_EQ(contextSize(dir.path()), 100u + 20u);
}

TEST(ContextSize, SkipsFoldersItCannotOpen) {
  TempDir dir;
  dir.write("top.txt", "1234");
  dir.write("a/mid.txt", "12");
  dir.write("a/b/deep.txt", "123456789");
  uint64_t size;
  {
    // Root and "a" can be opened; "a/b" cannot.
    FdLimit limit(2);
    size = contextSize(dir.path());
  }
  // top.txt and mid.txt give 4 + 2 = 6; the unopenable folder is skipped without failing the
  // total.
  EXPECT_EQ(size, 6u);
  // A folder without permissions: skipped the same way.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(dir.file("a").c_str(), 0);
  // With "a" closed to the unprivileged user, only top.txt's 4 bytes remain.
  runUnprivileged([&] { EXPECT_EQ(contextSize(dir.path()), 4u); });
  ::chmod(dir.file("a").c_str(), 0755);
}

TEST(SettleIgnoreRules, WritesFileForHeavyDirsAndReportsBothSizes) {
  TempDir dir;
  ProjectConfig cfg;
  dir.write("index.js", std::string(10, 'i'));
  dir.write("node_modules/m.js", std::string(500, 'm'));
  dir.write("dist/bundle.js", std::string(40, 'd'));
  dir.write("build", "not a folder");  // a file named like a heavy folder
  std::filesystem::create_directory(dir.file("real-vendor"));
  ::symlink("real-vendor", dir.file("vendor").c_str());
  Preflight p{.root = dir.path(), .cfg = cfg};
  p.wrote = {"Dockerfile"};

  auto out = settleIgnoreRules(p);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_FALSE(out->present);
  // Found lists existing heavy folders, with the vendor symlink to a directory included; "build"
  // is a plain file and is not listed.
  EXPECT_EQ(out->found, (std::vector<std::string>{"node_modules", "dist", "vendor"}));
  // The 12 is the file named "build" ("not a folder"); the vendor symlink adds nothing.
  EXPECT_EQ(out->before, 10u + 40u + 12u);  // node_modules already excluded
  // After the write, dist is excluded, and the new .dockerignore is itself counted.
  EXPECT_EQ(out->after, 10u + 12u + static_cast<uint64_t>(dir.read(".dockerignore").size()));
  EXPECT_EQ(p.wrote, (std::vector<std::string>{"Dockerfile", ".dockerignore"}));
  EXPECT_EQ(dir.read(".dockerignore"), generatedDockerignore(out->found));
  struct stat st;
  ASSERT_EQ(::stat(dir.file(".dockerignore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A second run finds the file and leaves it alone.
  auto again = settleIgnoreRules(p);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->present);
  EXPECT_EQ(again->before, out->after);
  EXPECT_EQ(p.wrote.size(), 2u);
}

TEST(SettleIgnoreRules, NothingHeavyNothingWritten) {
  TempDir dir;
  ProjectConfig cfg;
  dir.write("index.html", "<p>hi</p>");
  Preflight p{.root = dir.path(), .cfg = cfg};
  auto out = settleIgnoreRules(p);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->present);
  EXPECT_TRUE(out->found.empty());
  // Only the 9 bytes of index.html; with no heavy folder nothing is written or recorded.
  EXPECT_EQ(out->before, 9u);
  EXPECT_FALSE(dir.exists(".dockerignore"));
  EXPECT_TRUE(p.wrote.empty());
}

TEST(SettleIgnoreRules, WriteFailureNamesTheFile) {
  TempDir dir;
  ProjectConfig cfg;
  std::filesystem::create_directory(dir.file("dist"));
  ::chmod(dir.path().c_str(), 0555);
  runUnprivileged([&] {
    Preflight p{.root = dir.path(), .cfg = cfg};
    auto out = settleIgnoreRules(p);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text().starts_with("write .dockerignore: ")) << out.error().text();
    EXPECT_TRUE(p.wrote.empty());
  });
  ::chmod(dir.path().c_str(), 0755);
  EXPECT_FALSE(dir.exists(".dockerignore"));
}

}  // namespace
}  // namespace vorlik::test
