// `vorlik doctor` on a build context over 50 MB names what makes it large.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Kept as off_t so products such as 500 * kMB stay in the file-size type; the expected text below
// prints 40 * kMB + 2 * kMB under media/ as "42.0 MB".
constexpr off_t kMB = off_t{1024} * 1024;
// The five uploaded entries in falling size, with media/ summed as one entry (40 + 2 = 42 MB).
// node_modules/huge.node, though largest, is absent, and src/app.js at 15 B is the sixth and is
// cut off.
constexpr const char* kLargest =
    "largest: media/ (42.0 MB), model.bin (15.0 MB), a.txt (100 B), b.txt (100 B), "
    "Dockerfile (23 B)";

// A signed-in project whose context is 57 MB of files that take no room on disk.
struct LargeContext : ::testing::Test {
  SignedIn s;
  // doctor's sign-in step is answered by the /api/v1/auth/me route, so every test here starts from
  // a passing account check.
  LargeContext() {
    s.fake.route("GET", "/api/v1/auth/me", {Reply{200, R"({"email":"ada@example.com"})"}});
    s.sb.work.write("Dockerfile", "FROM scratch\nEXPOSE 80\n");  // 23 bytes
    // An empty .dockerignore counts as present, so doctor does not write one;
    // TheSizeThatCountsIsTheOneUploaded removes it to get the generated one.
    s.sb.work.write(".dockerignore", "");
    sparse("media/intro.mp4", 40 * kMB);
    sparse("media/poster.png", 2 * kMB);
    sparse("model.bin", 15 * kMB);
    sparse("node_modules/huge.node", 500 * kMB);  // never uploaded, never named
    sparse("a.txt", 100);
    sparse("b.txt", 100);
    sparse("src/app.js", 15);  // the sixth largest: left out
  }
  // Creates the file empty, then truncate extends it to `size`, so the reported size is large
  // while no data is written. A failed ASSERT returns only from this helper, and the constructor
  // goes on.
  void sparse(const std::string& rel, off_t size) {
    s.sb.work.write(rel, "");
    ASSERT_EQ(::truncate(s.sb.work.file(rel).c_str(), size), 0) << rel;
  }
};

TEST_F(LargeContext, UploadSizeStepNamesTheFiveLargestEntries) {
  RunResult r = s.sb.run({"doctor"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // 57.0 MB is 42 MB + 15 MB plus a few hundred bytes of small files; the 500 MB under
  // node_modules would have made the total far larger.
  EXPECT_THAT(r.out, HasSubstr("✓ .dockerignore present — context is 57.0 MB\n")) << r;
  EXPECT_THAT(r.out, HasSubstr("· " + std::string(kLargest) + "\n")) << r;

  // Under the mark nothing is named.
  std::filesystem::remove(s.sb.work.file("model.bin"));
  // Without model.bin the context is 42 MB, below the mark, so the size line is printed and no
  // "largest" line follows.
  r = s.sb.run({"doctor"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("context is 42.0 MB\n")) << r;
  EXPECT_THAT(r.out, Not(HasSubstr("largest"))) << r;
}

// The generated .dockerignore leaves out node_modules and dist. The 80 MB bundle therefore shows
// only in the "before" size of the message, and nothing large is left to name.
TEST_F(LargeContext, TheSizeThatCountsIsTheOneUploaded) {
  // No .dockerignore: the generated one leaves "dist" out, and what is left is small.
  std::filesystem::remove(s.sb.work.file(".dockerignore"));
  std::filesystem::remove(s.sb.work.file("model.bin"));
  std::filesystem::remove_all(s.sb.work.file("media"));
  sparse("dist/bundle.js", 80 * kMB);
  RunResult r = s.sb.run({"doctor"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // The match stops at the arrow, so the size after ignoring is not pinned, only that it was
  // computed after writing the file.
  EXPECT_THAT(r.out, HasSubstr("wrote .dockerignore (node_modules, dist) — context 80.0 MB → "))
      << r;
  EXPECT_THAT(r.out, Not(HasSubstr("largest"))) << r;
}

TEST_F(LargeContext, JsonReportCarriesItAsAFinding) {
  RunResult r = s.sb.run({"doctor", "-json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  auto doc = vorlik::parseOrderedJson(r.out);
  ASSERT_TRUE(doc) << r;
  // A finding counts only if it has all three fields, with kLargest as its text.
  vorlik::OrderedJson want = {{"step", "Upload size"}, {"level", "note"}, {"text", kLargest}};
  int found = 0;
  for (const auto& f : (*doc)["findings"]) {
    if (f == want) {
      ++found;
    }
  }
  // Exactly one, so the note appears once in findings even though the context holds more than five
  // entries.
  EXPECT_EQ(found, 1) << r.out;
}

TEST_F(LargeContext, RefusedOversizedUploadNamesThemAfterItsText) {
  // With no project link, deploy first creates the app and then uploads its build to app_new,
  // which answers 413 with an HTML page rather than JSON.
  s.fake.route("POST", "/api/v1/apps", {Reply{201, R"({"id":"app_new","name":"x"})"}});
  s.fake.route(
      "POST", "/api/v1/apps/app_new/build",
      {Reply{413, "<html><title>413 Request Entity Too Large</title></html>", "text/html"}});
  RunResult r = s.sb.run({"deploy"});
  // The rejected upload ends with exit code 6. The error text points at doctor and repeats the
  // largest entries before the "next:" hint.
  ASSERT_EQ(r.exitCode, 6) << r;
  EXPECT_THAT(r.err, HasSubstr("    `vorlik doctor` prints what is currently being uploaded.\n"
                               "    " +
                               std::string(kLargest) + "\n\nnext: run `vorlik doctor`"))
      << r;
}

}  // namespace
}  // namespace vorlik::test
