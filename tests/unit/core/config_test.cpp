/*
 * Tests the config layer: the exact JSON the global and project configs encode to, and decoding
 * that skips unknown keys and accepts null but rejects wrong types. It also tests saving a project
 * link under .vorlik with private modes, and how writeFileAtomic treats new files, existing modes,
 * symbolic links and failures. The two helpers inspect the file system after each write, so a test
 * can check modes and that no temporary file is left beside the target.
 */
#include "core/config.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/temp_dir.h"
#include "support/unprivileged.h"
#include "util/fs.h"

namespace vorlik::test {
namespace {

// Keeps the low twelve mode bits (mask 07777), so results compare directly with values like 0600.
// A failed stat gives 0, which no expected mode equals, so a missing file fails the check rather
// than crashing the test.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return 0;
  }
  return st.st_mode & 07777;
}

// Names are sorted so comparisons don't depend on readdir's order, and an unopenable directory
// gives an empty list; tests use it to prove that no temporary file outlives a write.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      out.push_back(name);
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Output is indented by two spaces, keys follow field order (api_url, token, project_id;
// project_id, app_id, name), and there is no trailing newline.
TEST(ConfigFiles, EncodeFieldsInOrderWithoutAFinalLineBreak) {
  EXPECT_EQ(encodeGlobalConfig({"http://localhost:8080", "tok", "p1"}),
            "{\n  \"api_url\": \"http://localhost:8080\",\n  \"token\": \"tok\",\n"
            "  \"project_id\": \"p1\"\n}");
  // An empty project id is left out; an empty token is not.
  EXPECT_EQ(encodeGlobalConfig({"http://x/", "", ""}),
            "{\n  \"api_url\": \"http://x/\",\n  \"token\": \"\"\n}");
  EXPECT_EQ(encodeProjectConfig({"p1", "a1", "web"}),
            "{\n  \"project_id\": \"p1\",\n  \"app_id\": \"a1\",\n  \"name\": \"web\"\n}");
  // Each empty project field is dropped, unlike the global token, so {"", "a1", ""} keeps only
  // app_id and an all-empty config collapses to "{}".
  EXPECT_EQ(encodeProjectConfig({"", "a1", ""}), "{\n  \"app_id\": \"a1\"\n}");
  EXPECT_EQ(encodeProjectConfig({}), "{}");
  // Strings take the encoder's escapes.
  EXPECT_EQ(encodeProjectConfig({"", "", "a<b>&\"c\""}),
            "{\n  \"name\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\"\n}");
}

TEST(ConfigFiles, DecodeWhatEncodeWrites) {
  GlobalConfig g{"http://h:1", "t\xc3\xa9<", "p"};
  auto back = decodeGlobalConfig(encodeGlobalConfig(g));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->APIURL, g.APIURL);
  EXPECT_EQ(back->Token, g.Token);
  EXPECT_EQ(back->ProjectID, g.ProjectID);

  ProjectConfig p{"p", "a", "name"};
  auto pb = decodeProjectConfig(encodeProjectConfig(p));
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->ProjectID, "p");
  EXPECT_EQ(pb->AppID, "a");
  EXPECT_EQ(pb->Name, "name");
}

TEST(ConfigFiles, DecodeIgnoresUnknownKeysAndRejectsWrongTypes) {
  // The null token decodes as an empty string and the nested "extra" value is skipped whole.
  auto g = decodeGlobalConfig(
      R"({"api_url":"http://x","extra":{"deep":[1]},"token":null,"project_id":"p"})");
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->APIURL, "http://x");
  EXPECT_EQ(g->Token, "");
  EXPECT_EQ(g->ProjectID, "p");

  // Each input fails for its own reason: a known key holding a non-string, a top-level value that
  // is not an object, empty or truncated text, or data after the object.
  for (const char* bad : {R"({"api_url":1})", R"({"token":true})", R"({"project_id":["p"]})", "[]",
                          "\"x\"", "", "{", "{\"api_url\":\"x\"} trailing"}) {
    EXPECT_FALSE(decodeGlobalConfig(bad)) << bad;
  }
  for (const char* bad : {R"({"app_id":5})", R"({"name":{}})", R"({"project_id":1.5})"}) {
    EXPECT_FALSE(decodeProjectConfig(bad)) << bad;
  }
  // A literal null document decodes successfully, to empty fields.
  auto empty = decodeGlobalConfig("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->APIURL, "");
  auto p = decodeProjectConfig(R"({"app_id":"a","future_key":3})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->AppID, "a");
}

TEST(ProjectLink, SavesWithPrivateModesAndLoadsBack) {
  TempDir dir;
  // Before any save there is no .vorlik directory, yet load succeeds with empty fields, so "not
  // linked yet" reads as an empty config.
  auto missing = loadProjectConfig(dir.path());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->AppID, "");

  // The Status is false on success; the directory is created as 0700 and the file as 0600, holding
  // exactly the encoder's text.
  ASSERT_FALSE(saveProjectConfig(dir.path(), {"p", "a", "web"}));
  EXPECT_EQ(modeOf(dir.file(".vorlik")), 0700u);
  EXPECT_EQ(modeOf(dir.file(".vorlik/config.json")), 0600u);
  EXPECT_EQ(dir.read(".vorlik/config.json"), encodeProjectConfig({"p", "a", "web"}));
  auto loaded = loadProjectConfig(dir.path());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Name, "web");

  dir.write(".vorlik/config.json", R"({"app_id":7})");
  auto bad = loadProjectConfig(dir.path());
  ASSERT_FALSE(bad);
  // rfind at position 0 is a prefix test: the load error must start with "read <path>: " so the
  // user sees which file is bad.
  EXPECT_EQ(bad.error().text().rfind("read " + dir.file(".vorlik/config.json") + ": ", 0), 0u)
      << bad.error().text();
}

TEST(WriteFileAtomic, NewFileGetsTheModeAndNoTemporaryStays) {
  TempDir dir;
  std::string path = dir.file("config");
  ASSERT_FALSE(writeFileAtomic(path, "{}", 0600));
  EXPECT_EQ(dir.read("config"), "{}");
  EXPECT_EQ(modeOf(path), 0600u);
  ASSERT_FALSE(writeFileAtomic(dir.file("cache.json"), "x", 0644));
  EXPECT_EQ(modeOf(dir.file("cache.json")), 0644u);
  // Only the two targets remain in the directory, so no temporary created for the atomic write was
  // left behind.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"cache.json", "config"}));
}

TEST(WriteFileAtomic, ExistingFileKeepsItsMode) {
  TempDir dir;
  dir.write("config", "old content that is longer", 0640);
  // The old content is longer than "new", so reading back exactly "new" shows no stale tail
  // survives; the existing 0640 mode wins over the requested 0600.
  ASSERT_FALSE(writeFileAtomic(dir.file("config"), "new", 0600));
  EXPECT_EQ(dir.read("config"), "new");
  EXPECT_EQ(modeOf(dir.file("config")), 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config"});
}

TEST(WriteFileAtomic, ALinkedFileStaysLinked) {
  TempDir dir;
  dir.write("dotfiles/vorlik-config", "old", 0640);
  ASSERT_EQ(::mkdir(dir.file("home").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("../dotfiles/vorlik-config", dir.file("home/config").c_str()), 0);
  // A link to a link, the second one absolute.
  ASSERT_EQ(::symlink(dir.file("home/config").c_str(), dir.file("home/alias").c_str()), 0);

  // The write goes through alias, whose absolute link leads to home/config and then by a relative
  // link to dotfiles. The real file is replaced, both links stay links, and the file keeps its
  // 0640.
  ASSERT_FALSE(writeFileAtomic(dir.file("home/alias"), "new", 0600));
  struct stat st;
  ASSERT_EQ(::lstat(dir.file("home/config").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::lstat(dir.file("home/alias").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(dir.read("dotfiles/vorlik-config"), "new");
  EXPECT_EQ(modeOf(dir.file("dotfiles/vorlik-config")), 0640u);
  // No temporary is left in dotfiles, where the real file lives.
  EXPECT_EQ(entries(dir.file("dotfiles")), std::vector<std::string>{"vorlik-config"});

  // A link whose file does not exist yet: the file is made where it points.
  ASSERT_EQ(::symlink("../dotfiles/accounts.json", dir.file("home/accounts.json").c_str()), 0);
  // The link's target does not exist yet, so the file is created there with the requested 0600
  // mode.
  ASSERT_FALSE(writeFileAtomic(dir.file("home/accounts.json"), "{}", 0600));
  EXPECT_EQ(dir.read("dotfiles/accounts.json"), "{}");
  EXPECT_EQ(modeOf(dir.file("dotfiles/accounts.json")), 0600u);
  ASSERT_EQ(::lstat(dir.file("home/accounts.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(WriteFileAtomic, FailureInAReadOnlyFolderLeavesTheOldFile) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  dir.write("ro/config", "old", 0644);
  ::chmod(dir.file("ro").c_str(), 0555);
  std::string path = dir.file("ro/config");

  // A process with root rights passes directory permission checks, so the write runs through
  // runUnprivileged for the failure to happen.
  runUnprivileged([&] {
    Status err = writeFileAtomic(path, "new", 0600);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), "open " + path + ": permission denied");
  });
  // After the failure, the old content, its 0644 mode and the lone directory entry all remain.
  EXPECT_EQ(dir.read("ro/config"), "old");
  EXPECT_EQ(modeOf(path), 0644u);
  EXPECT_EQ(entries(dir.file("ro")), std::vector<std::string>{"config"});
}

}  // namespace
}  // namespace vorlik::test
