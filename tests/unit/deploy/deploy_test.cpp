/*
 * Tests for the deploy command's parts. They cover the multipart frame around the uploaded archive
 * and its random boundary, the upload progress line and how often it redraws, and the count of
 * failures a Stepper left unfixed. They also cover reading the multi-app list, naming an app from
 * its path, and runDeployAll end to end. FakeEnv supplies the clock, output, random bytes, working
 * directory, config and scripted HTTP replies, so nothing here touches a real network or terminal.
 * The two replies registered for creating an app are handed out in the order registered, as the
 * app_a/app_b results show.
 */
#include "deploy/deploy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/config.h"
#include "core/terminal.h"
#include "deploy/deploy_all.h"
#include "deploy/preflight.h"
#include "support/fake_env.h"
#include "support/multipart_form.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;

TEST(MultipartFrame, OneFilePartAroundTheArchive) {
  FakeEnv env;
  // The archives are empty, 13 bytes holding a NUL, CRLF and "--" (the length argument keeps the
  // NUL), and 100000 bytes; each must come back from the frame byte for byte.
  const std::string archives[] = {"", std::string("tar\0bytes\r\n--", 13),
                                  std::string(100000, 'x')};
  for (const std::string& archive : archives) {
    auto boundary = newBoundary(env.env);
    ASSERT_TRUE(boundary);
    MultipartFrame f = multipartFrame(*boundary);
    // The body is head, archive, tail in that order; the content type carries the boundary that
    // readOnePart splits on.
    auto part = readOnePart(f.contentType, f.head + archive + f.tail);
    ASSERT_TRUE(part) << *boundary;
    EXPECT_EQ(part->headers,
              "Content-Disposition: form-data; name=\"file\"; filename=\"context.tar\"\r\n"
              "Content-Type: application/octet-stream");
    EXPECT_EQ(part->content, archive);
  }
}

TEST(MultipartFrame, BoundariesAreFreshHexFromTheEnvsRandomSource) {
  FakeEnv f;
  auto a = newBoundary(f.env), b = newBoundary(f.env);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // 60 lowercase hex characters are 30 random bytes at two digits each.
  EXPECT_EQ(a->size(), 60u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);

  // 29 bytes of 0x0f then one 0xf0 give "0f" 29 times then "f0": bytes are encoded in order, high
  // digit first.
  f.randomBytes = std::string(29, '\x0f') + '\xf0';
  auto pinned = newBoundary(f.env);
  ASSERT_TRUE(pinned);
  std::string want;
  for (int i = 0; i < 29; ++i) {
    want += "0f";
  }
  EXPECT_EQ(*pinned, want + "f0");

  // A failing random source makes newBoundary fail with that error's text unchanged.
  f.randomFailure = "read getrandom: no entropy";
  auto failed = newBoundary(f.env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read getrandom: no entropy");
}

TEST(RenderUploadProgress, BarBytesRateAndTimeLeft) {
  using std::chrono::milliseconds;
  // Worked rows: 5 MB of 10 MB after 1 s fills 10 of 20 cells, runs at 5.0 MB/s, and has 5 MB
  // left, so "1s left". 1 MB of 100 MB after 2 s is 0.2 of a cell, shown as none; 512 KB/s leaves
  // 99 MB for 198 s, shown as 3m18s. With nothing sent, no rate or time is shown.
  struct Case {
    uint64_t sent, total;
    milliseconds elapsed;
    std::string want;
  } cases[] = {
      {0, 10 << 20, milliseconds(600), "      [--------------------] 0 B of 10.0 MB"},
      {5 << 20, 10 << 20, milliseconds(1000),
       "      [##########----------] 5.0 MB of 10.0 MB  5.0 MB/s  1s left"},
      {1 << 20, 100 << 20, milliseconds(2000),
       "      [--------------------] 1.0 MB of 100.0 MB  512 KB/s  3m18s left"},
      {10 << 20, 10 << 20, milliseconds(4000),
       "      [####################] 10.0 MB of 10.0 MB  2.5 MB/s  0s left"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renderUploadProgress(c.sent, c.total, c.elapsed), c.want);
  }
}

// The first draw comes only 500 ms after the bar is made, and later draws at least 100 ms apart;
// skipped updates write nothing.
TEST(UploadProgress, DrawsAfterHalfASecondAtMostTenTimesASecondAndErases) {
  FakeEnv f;
  UploadProgress bar(f.env);
  auto advance = [&](int ms) { f.clock.t += std::chrono::milliseconds(ms); };
  bar.update(1, 100);  // at 0 ms: too early
  advance(499);
  bar.update(2, 100);  // still too early
  EXPECT_EQ(f.out.str(), "");
  advance(1);
  bar.update(3, 100);  // 500 ms: drawn
  advance(99);
  bar.update(4, 100);  // 99 ms after the last: skipped
  advance(1);
  bar.update(5, 100);  // drawn
  std::string out = f.out.str();
  // Two carriage returns means exactly two draws, for the updates at 500 ms and 600 ms; 5 of 100
  // bytes fills one cell of 20.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\r'), 2);
  EXPECT_THAT(out, HasSubstr("\r      [--------------------] 3 B of 100 B"));
  EXPECT_THAT(out, HasSubstr("\x1b[K\r      [#-------------------] 5 B of 100 B"));
  bar.finish();
  EXPECT_TRUE(f.out.str().ends_with("\r\x1b[K"));
  size_t before = f.out.str().size();
  // Once the line has been cleared, finish writes nothing more.
  bar.finish();  // nothing left to erase
  EXPECT_EQ(f.out.str().size(), before);

  // An upload that ends before the first draw leaves the output empty, finish included.
  FakeEnv quick;
  UploadProgress shortUpload(quick.env);
  shortUpload.update(100, 100);
  shortUpload.finish();
  EXPECT_EQ(quick.out.str(), "");
}

// A Fail is fixed only by a later Fixed in the same step, and each Fixed pairs with one Fail, so
// one fix against two failures leaves 1. A Note does not fix, and a Warn in between does not break
// the pairing. countFailures counts every Fail.
TEST(CountUnfixedFailures, AFixInTheSameStepCounts) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, StepLevel>> lines;  // step, level
    int unfixed;
    int failures;
  } cases[] = {
      {"fixed on the spot",
       {{"Dockerfile", StepLevel::Fail}, {"Dockerfile", StepLevel::Fixed}},
       0,
       1},
      {"declined", {{"Dockerfile", StepLevel::Fail}, {"Dockerfile", StepLevel::Note}}, 1, 1},
      {"fix in a later step",
       {{"Dockerfile", StepLevel::Fail}, {"Environment", StepLevel::Fixed}},
       1,
       1},
      {"fix before the failure", {{"Port", StepLevel::Fixed}, {"Port", StepLevel::Fail}}, 1, 1},
      {"one fix, two failures",
       {{"Dockerfile", StepLevel::Fail},
        {"Dockerfile", StepLevel::Fail},
        {"Dockerfile", StepLevel::Fixed}},
       1,
       2},
      {"warnings between",
       {{"Dockerfile", StepLevel::Fail},
        {"Dockerfile", StepLevel::Warn},
        {"Dockerfile", StepLevel::Fixed}},
       0,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv f;
    Stepper steps(f.env, 10);
    for (const auto& [step, level] : c.lines) {
      // Entries are pushed straight into the Stepper, so only their step and level matter here.
      steps.entries.push_back({step, level, "x", ""});
    }
    EXPECT_EQ(countUnfixedFailures(steps), c.unfixed);
    EXPECT_EQ(countFailures(steps), c.failures);
  }
}

// .vorlik-apps lists one path per line, with spaces and tabs trimmed and blank and # lines
// skipped. If it yields no path, vorlik-apps.json's "apps" string array is used, and other keys
// are ignored. An empty array, non-string entries or no file give the "not found" error naming the
// folder. When both files list apps, the plain list wins.
TEST(LoadVorlikApps, ListFormats) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> want;  // empty: not found
  } cases[] = {
      {"plain list",
       {{".vorlik-apps", "  web \n# comment\n\n\tservices/api\n"}},
       {"web", "services/api"}},
      {"only comments falls back to json",
       {{".vorlik-apps", "# nothing\n\n"}, {"vorlik-apps.json", R"({"apps":["a"],"x":1})"}},
       {"a"}},
      {"only comments and no json", {{".vorlik-apps", "# nothing\n"}}, {}},
      {"json with an empty list", {{"vorlik-apps.json", R"({"apps":[]})"}}, {}},
      {"json that does not decode", {{"vorlik-apps.json", R"({"apps":[1]})"}}, {}},
      {"plain list wins",
       {{".vorlik-apps", "b\n"}, {"vorlik-apps.json", R"({"apps":["a"]})"}},
       {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const auto& [path, text] : c.files) {
      dir.write(path, text);
    }
    auto paths = loadVorlikApps(dir.path());
    if (c.want.empty()) {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().text(), "no .vorlik-apps or vorlik-apps.json found in " + dir.path());
      continue;
    }
    ASSERT_TRUE(paths) << paths.error().text();
    EXPECT_EQ(*paths, c.want);
  }
}

TEST(AppNameFor, LastElement) {
  // The name is the last element of the resolved target, so a trailing slash or dot path gives the
  // folder's own name, and the root stays "/".
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"web", "/repo/web", "web"},
      {"services/api", "/repo/services/api", "api"},
      {"services/api/", "/repo/services/api", "api"},
      {"/abs/x", "/repo/abs/x", "x"},
      {".", "/repo", "repo"},
      {"..", "/", "/"},
      {"a/..", "/repo", "repo"},
  };
  for (const auto& [path, target, want] : cases) {
    EXPECT_EQ(appNameFor(path, target), want) << path;
  }
}

// Each app deploys from its own directory: the context in force (folder and link) is swapped
// for each app's and the one the command started in is back whichever way it ended; the
// process's own directory never moves.
TEST(RunDeployAll, DeploysEachAppFromItsFolderAndPutsBackTheContextItStartedIn) {
  struct Case {
    const char* name;
    std::string list;
    int createStatus;
    std::string error;  // empty: success
  } cases[] = {
      {"success", "a\nb\n", 201, ""},
      {"missing second path", "a\nmissing\n", 201, "app path \"missing\" not found: stat "},
      {"refused create", "a\n", 500, "a: create app failed: busy"},
      {"a file, not a directory", "a/index.html\n", 201, ": not a directory"},
  };
  // Recorded so the test can show runDeployAll works through the injected directory and never
  // changes the process's own.
  const auto processDir = std::filesystem::current_path();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir repo;
    repo.write(".vorlik-apps", c.list);
    repo.write("a/index.html", "a");
    repo.write("b/index.html", "b");
    repo.write("deep/er/keep", "");
    FakeEnv f;
    // Starting two levels below the repo makes runDeployAll find .vorlik-apps by searching upward.
    f.cwd = repo.file("deep/er");
    f.env.configInForce = GlobalConfig{"http://cp.test", "tok", ""};
    f.env.project = projectContextIn(f.cwd);
    // The first create reply varies by case; the second always yields app_b, and both builds
    // succeed.
    f.http.reply("POST", "/api/v1/apps", c.createStatus,
                 c.createStatus == 201 ? R"({"id":"app_a"})" : "busy");
    f.http.reply("POST", "/api/v1/apps", c.createStatus, R"({"id":"app_b"})");
    f.http.reply("POST", "/api/v1/apps/app_a/build", 200, "{}");
    f.http.reply("POST", "/api/v1/apps/app_b/build", 200, "{}");
    Status err = runDeployAll(f.env, "");
    EXPECT_EQ(std::filesystem::current_path(), processDir);
    ASSERT_TRUE(f.env.project);
    // Success or failure, the context is back on the starting folder with a link whose AppID is
    // empty.
    EXPECT_EQ(f.env.project->root, repo.file("deep/er"));
    ASSERT_TRUE(f.env.project->link);
    EXPECT_EQ(f.env.project->link->AppID, "");
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err->text();
      // Each app's link is written into its own folder, and none into the folder the command
      // started in.
      EXPECT_THAT(repo.read("a/.vorlik/config.json"), HasSubstr("\"app_a\""));
      EXPECT_THAT(repo.read("b/.vorlik/config.json"), HasSubstr("\"app_b\""));
      EXPECT_FALSE(repo.exists("deep/er/.vorlik"));
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err->text(), HasSubstr(c.error));
    }
  }
}

// With no list above the starting directory, the error says it searched up from there. An apps
// file with an empty array gives the "found in" error naming its folder instead.
TEST(RunDeployAll, SearchesUpFromTheInjectedWorkingDirectory) {
  TempDir repo;
  repo.write("deep/er/keep", "");
  FakeEnv f;
  f.cwd = repo.file("deep/er");
  Status err = runDeployAll(f.env, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(),
            "no .vorlik-apps or vorlik-apps.json found (searched up from " + f.cwd + ")");
  f.cwd = repo.path();
  repo.write("vorlik-apps.json", R"({"apps":[]})");
  err = runDeployAll(f.env, "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "no .vorlik-apps or vorlik-apps.json found in " + repo.path());
}

}  // namespace
}  // namespace vorlik::test
