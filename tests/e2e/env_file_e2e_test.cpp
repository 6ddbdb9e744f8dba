// The environment as a dotenv file end to end: env import, pull and diff against the fake
// control plane.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A signed-in sandbox linked to app_1, whose environment is A=1, KEEP=k and SECRET=hunter2.
struct EnvFile : ::testing::Test {
  SignedIn s;
  // Links the sandbox to app_1 through a config that holds only app_id.
  EnvFile() { s.sb.work.write(".vorlik/config.json", R"({"app_id":"app_1"})"); }
  // The app's record as the control plane answers it, and whether it takes a PATCH.
  void app(bool patchable, const std::string& record =
                               R"({"id":"app_1","env":{"A":"1","KEEP":"k","SECRET":"hunter2"}})") {
    s.fake.route("GET", "/api/v1/apps/app_1", {Reply{200, record}});
    // PATCH is routed only when asked, so diff tests can prove they never write.
    if (patchable) {
      s.fake.route("PATCH", "/api/v1/apps/app_1", {Reply{200, "{}"}});
    }
  }
  // Bodies of the PATCHes sent to app_1, in the order they were sent.
  std::vector<std::string> patches() {
    std::vector<std::string> bodies;
    for (const auto& r : s.fake.requestsTo("PATCH", "/api/v1/apps/app_1")) {
      bodies.push_back(r.body);
    }
    return bodies;
  }
};

TEST_F(EnvFile, ImportSendsOneWholeMapAndShowsNamesOnly) {
  app(true);
  // A goes from 1 to 2 (changed), NEW is added and given twice so "x" wins, SECRET matches
  // (unchanged), and KEEP exists only on the app and is kept without -prune.
  s.sb.work.write(".env", "# from the team\nexport A=2\nNEW=\"a b\"\nSECRET=hunter2\nNEW=x\n");
  RunResult r = s.sb.run({"env", "import", ".env"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out,
            "1 added, 1 changed, 1 unchanged, 1 only on the app\n"
            "  added:   NEW\n"
            "  changed: A\n"
            "  only on the app (kept; -prune removes them): KEEP\n"
            "  given more than once, the last value counts: NEW\n"
            "Run `vorlik redeploy` to roll the change out.\n");
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2")));
  // Import sends the whole merged map in one PATCH, with KEEP carried over from the app and keys
  // sorted.
  EXPECT_EQ(patches(), std::vector<std::string>{
                           R"({"env":{"A":"2","KEEP":"k","NEW":"x","SECRET":"hunter2"}})"});

  // The same from standard input, with -json: nothing differs any more on the app's side.
  s.fake.clearRequests();
  // "-" reads the dotenv text from standard input; this global -json comes before the command.
  r = s.sb.run({"-json", "env", "import", "-"}, {.input = "A=1\nKEEP=k\nSECRET=hunter2\n"});
  ASSERT_EQ(r.exitCode, 0) << r;
  // JSON keys are sorted and indented by two; sent is false because nothing differs.
  EXPECT_EQ(r.out,
            "{\n  \"added\": [],\n  \"changed\": [],\n  \"only_on_app\": [],\n  \"pruned\": false,"
            "\n  \"repeated\": [],\n  \"sent\": false,\n  \"unchanged\": [\n    \"A\",\n    "
            "\"KEEP\",\n    \"SECRET\"\n  ]\n}\n");
  // Nothing to change sends nothing.
  EXPECT_THAT(patches(), IsEmpty()) << "nothing to change sends nothing";
}

TEST_F(EnvFile, ABadFileSendsNothingAndNamesTheLine) {
  struct Case {
    // Raw file bytes; the NUL case is built with an explicit length of 5 so the embedded NUL and
    // newline survive.
    std::string text;
    const char* error;
  } cases[] = {
      {"A=1\nB C=2\n", ".env: line 2: expected KEY=value"},
      {"A=1\nB=\"open\n", ".env: line 2: a double quote that is never closed"},
      {std::string("A=1\0\n", 5), ".env: line 1: holds a NUL byte"},
      {"A=\xff\n", ".env: line 1: the value of A is not valid UTF-8"},
  };
  // Any parse error stops import before a request, naming the 1-based line and saying nothing was
  // sent.
  for (const Case& c : cases) {
    s.fake.clearRequests();
    s.sb.work.write(".env", c.text);
    RunResult r = s.sb.run({"env", "import", ".env"});
    EXPECT_EQ(r.exitCode, 1) << r;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, HasSubstr("nothing was sent"));
    EXPECT_THAT(s.fake.requests(), IsEmpty()) << c.error;
  }
  // Usage errors, unknown flags and a missing file all fail locally, and none of them reaches the
  // control plane.
  RunResult usage = s.sb.run({"env", "import"});
  EXPECT_EQ(usage.exitCode, 1);
  EXPECT_EQ(usage.err, "usage: vorlik env import FILE|- [-prune]\n");
  RunResult flag = s.sb.run({"env", "pull", "-force"});
  EXPECT_EQ(flag.err, "env pull: unknown flag \"-force\"\n");
  RunResult missing = s.sb.run({"env", "diff", "nowhere.env"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_THAT(missing.err, HasSubstr("nowhere.env"));
  EXPECT_THAT(s.fake.requests(), IsEmpty());
}

// Without -y, -prune prints what would be removed, exits 1 and sends nothing.
TEST_F(EnvFile, PruneRemovesOnlyWhenConfirmed) {
  app(true);
  s.sb.work.write(".env", "A=1\n");
  RunResult refused = s.sb.run({"env", "import", ".env", "-prune"});
  EXPECT_EQ(refused.exitCode, 1) << refused;
  EXPECT_THAT(refused.out, HasSubstr("only on the app (removed): KEEP, SECRET"));
  EXPECT_THAT(patches(), IsEmpty());

  // With -y and -prune placed before the file, the sent map holds only the file's keys, dropping
  // KEEP and SECRET.
  RunResult r = s.sb.run({"-y", "env", "import", "-prune", ".env"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(patches(), std::vector<std::string>{R"({"env":{"A":"1"}})"});
}

// Pull writes sorted keys, double-quoting values that contain spaces, "#", quotes or newlines and
// escaping quotes and newlines with backslashes, while C=1 stays bare; the file gets mode 0600.
TEST_F(EnvFile, PullWritesAFileImportReadsBackPrivately) {
  s.fake.route(
      "GET", "/api/v1/apps/app_1",
      {Reply{200, R"({"id":"app_1","env":{"B":"x y # z","A":"it's \"q\"\nline","C":"1"}})"}});
  RunResult r = s.sb.run({"env", "pull"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.out, "Wrote 3 variable(s) to .env\n");
  EXPECT_EQ(s.sb.work.read(".env"), "A=\"it's \\\"q\\\"\\nline\"\nB=\"x y # z\"\nC=1\n");
  EXPECT_EQ(s.sb.work.mode(".env"), 0600);

  // The file as written gives the same map back.
  RunResult same = s.sb.run({"env", "diff", ".env"});
  // Diffing the freshly pulled file gives all 3 unchanged, so pull and import round-trip the map.
  EXPECT_EQ(same.exitCode, 0) << same;
  EXPECT_EQ(same.out, "0 added, 0 changed, 3 unchanged, 0 only on the app\n");

  // An existing file is kept without -y, and closed to others when replaced.
  s.sb.work.write("team.env", "OLD=1\n", 0644);
  RunResult kept = s.sb.run({"env", "pull", "team.env"});
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_EQ(kept.err, "team.env exists: pass -y to replace it\n");
  EXPECT_EQ(s.sb.work.read("team.env"), "OLD=1\n");
  RunResult replaced = s.sb.run({"-y", "env", "pull", "team.env"});
  ASSERT_EQ(replaced.exitCode, 0) << replaced;
  EXPECT_EQ(s.sb.work.read("team.env"), s.sb.work.read(".env"));
  EXPECT_EQ(s.sb.work.mode("team.env"), 0600);
  EXPECT_THAT(s.fake.requestsTo("PATCH", "/api/v1/apps/app_1"), IsEmpty());
}

// diff exits 1 whenever the maps differ and names changed keys without showing their values.
TEST_F(EnvFile, DiffEndsOneWhenTheyDiffer) {
  app(false);
  s.sb.work.write("ci.env", "A=1\nKEEP=other\nSECRET=hunter2\n");
  RunResult r = s.sb.run({"env", "diff", "ci.env"});
  EXPECT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.out, "0 added, 1 changed, 2 unchanged, 0 only on the app\n  changed: KEEP\n");
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, Not(HasSubstr("other")));

  // Only A comes from stdin, so KEEP and SECRET are only on the app and same is false.
  RunResult json = s.sb.run({"-json", "env", "diff", "-"}, {.input = "A=1\n"});
  EXPECT_EQ(json.exitCode, 1) << json;
  EXPECT_THAT(json.out, HasSubstr("\"only_on_app\": [\n    \"KEEP\",\n    \"SECRET\"\n  ]"));
  EXPECT_THAT(json.out, HasSubstr("\"same\": false"));
  // diff never sends a PATCH; requests are recorded even though no PATCH route exists.
  EXPECT_THAT(patches(), IsEmpty());
}

}  // namespace
}  // namespace vorlik::test
