/*
 * Exercises the deploy preflight against a fake environment and a temporary project directory.
 * Whole runs go through runDoctorIn and are judged by the printed report or the JSON document it
 * produces. Single steps (checkAccount, checkPreviousBuild, checkBuildContext, checkPort,
 * checkEnv) are driven through a Stepper whose entries, step number and title are inspected.
 * Signed sets up the configuration and identity answer every case starts from; further HTTP
 * replies and typed input are registered on its FakeEnv before the code under test runs. A
 * directory linked by .vorlik/config.json adds a Last deploy step, so those runs number eleven
 * steps instead of ten.
 */
#include "deploy/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/exit_codes.h"
#include "support/fake_env.h"
#include "support/run_vorlik.h"

namespace vorlik::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// With a package-lock.json and a .dockerignore beside it, the first test expects this file to
// reach "Ready." with no failing finding.
const char* kHealthyNodeDockerfile =
    "FROM node:20-slim\nWORKDIR /app\nCOPY package*.json ./\nRUN npm ci\nCOPY . .\n"
    "EXPOSE 3000\nCMD [\"npm\", \"start\"]\n";

// A FakeEnv signed in to cp.test, with `me` as the identity answer.
struct Signed {
  // Built as FakeEnv(false, stdinTTY); only the cases that pass true feed answers through f.input,
  // and with false nobody can answer an offer.
  FakeEnv f;
  // meStatus and me become the reply to GET /api/v1/auth/me: 401 or 403 for a rejected token, 500
  // for a server error, or "{}" for an identity with no email.
  explicit Signed(bool stdinTTY = false, int meStatus = 200,
                  std::string me = R"({"email":"ada@example.com"})")
      : f(false, stdinTTY) {
    f.env.configInForce = GlobalConfig{"http://cp.test", "tok", "proj_1"};
    f.env.resolvedProject = "proj_1";
    f.http.reply("GET", "/api/v1/auth/me", meStatus, std::move(me));
  }
};

// The step titles as numbered in the printed report, in order.
std::vector<std::string> stepHeaders(const std::string& out) {
  std::vector<std::string> got;
  size_t at = 0;
  // Matching on the newline before "[" takes only brackets that open a line, so a prompt such as
  // "[Y/n]" in mid-line is skipped. For "\n[1/10] Account\n      ✓ ..." the substring skips that
  // newline and stops before the next, giving "[1/10] Account". A header with no newline after it
  // runs to the end of the string; at then becomes npos and the loop ends.
  while ((at = out.find("\n[", at)) != std::string::npos) {
    size_t end = out.find('\n', at + 1);
    got.push_back(out.substr(at + 1, end - at - 1));
    at = end;
  }
  return got;
}

// The same directory runs twice. Unlinked, the headers count to ten. Once linked to app_1, Last
// deploy is inserted second and every later step shifts, with eleven as the total. In both runs
// the printed headers stop at Environment.
TEST(Preflight, StepsNumberedForTenOrElevenAndReadyWhenClean) {
  TempDir dir;
  dir.write("Dockerfile", kHealthyNodeDockerfile);
  dir.write("package-lock.json", "{}");
  dir.write(".dockerignore", "node_modules\n");
  {
    Signed s;
    // An empty Status means the run ended without an error.
    ASSERT_FALSE(runDoctorIn(s.f.env, dir.path()));
    std::string out = s.f.out.str();
    EXPECT_THAT(stepHeaders(out),
                ElementsAre("[1/10] Account", "[2/10] Build context", "[3/10] Upload size",
                            "[4/10] Port", "[5/10] Dockerfile", "[6/10] Environment"));
    // The directory's own name, since the link names none.
    EXPECT_EQ(out.substr(0, out.find("\n[")), "\nDeploying " +
                                                  dir.path().substr(dir.path().rfind('/') + 1) +
                                                  " from " + dir.path() + "\n");
    EXPECT_THAT(out, HasSubstr("      ✓ signed in as ada@example.com\n"));
    // "Ready." is printed only when no finding is at level fail, as the next test checks.
    EXPECT_THAT(out, HasSubstr("\nReady. Run `vorlik deploy` to ship it.\n\n"));
  }
  // The link makes the run ask GET /api/v1/apps/app_1 (answered below) and name the app "web" in
  // the opening line instead of the directory.
  dir.write(".vorlik/config.json", R"({"project_id":"proj_1","app_id":"app_1","name":"web"})");
  {
    Signed s;
    s.f.http.reply("GET", "/api/v1/apps/app_1", 200,
                   R"({"id":"app_1","port":3000,"image_url":"reg/web:1",)"
                   R"("last_build_status":"success"})");
    ASSERT_FALSE(runDoctorIn(s.f.env, dir.path()));
    std::string out = s.f.out.str();
    EXPECT_THAT(stepHeaders(out),
                ElementsAre("[1/11] Account", "[2/11] Last deploy", "[3/11] Build context",
                            "[4/11] Upload size", "[5/11] Port", "[6/11] Dockerfile",
                            "[7/11] Environment"));
    EXPECT_THAT(out, HasSubstr("\nDeploying web from "));
    // The image comes from image_url when last_build_status is "success"; the port line uses the
    // app's port 3000.
    EXPECT_THAT(out, HasSubstr("      ✓ running reg/web:1\n"));
    EXPECT_THAT(out, HasSubstr("      ✓ traffic goes to 3000\n"));
  }
}

// A finding at level "fail" is not "Ready.": the run ends with code 6 and the count.
TEST(Preflight, FailingCheckIsNotReadyWithoutJson) {
  TempDir dir;
  // A bare `npm ci` with no package-lock.json beside it is the only failing finding. Stdin is not
  // a terminal, so the rewrite offer goes unanswered and the note says the file is left as is.
  dir.write("Dockerfile", "FROM node:20\nRUN npm ci\nEXPOSE 3000\n");
  Signed s;
  Status err = runDoctorIn(s.f.env, dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "not ready — 1 check failed");
  // The failure count goes into the error text, and exit code 6 marks "not ready".
  EXPECT_EQ(exitCodeFor(*err), 6);
  EXPECT_THAT(s.f.out.str(), HasSubstr("      ✗ `npm ci` with no package-lock.json"));
  EXPECT_THAT(s.f.out.str(), HasSubstr("· left as is — expect the build to fail here"));
  EXPECT_THAT(s.f.out.str(), Not(HasSubstr("Ready.")));
  // Nobody could answer, so the file is untouched.
  EXPECT_EQ(dir.read("Dockerfile"), "FROM node:20\nRUN npm ci\nEXPOSE 3000\n");
}

// The Dockerfile is the failing one from the text case, but with jsonOutput on. The context size
// of 36 B is the Dockerfile's 13 + 11 + 12 bytes plus the empty .dockerignore, which is present so
// Upload size reports it.
TEST(Preflight, JsonDocumentOfFinishedRun) {
  TempDir dir;
  dir.write("Dockerfile", "FROM node:20\nRUN npm ci\nEXPOSE 3000\n");
  dir.write(".dockerignore", "");
  Signed s;
  s.f.env.options.jsonOutput = true;
  // With jsonOutput the failing finding is carried by "failures" and "ok": false in the document,
  // and the returned Status stays empty.
  ASSERT_FALSE(runDoctorIn(s.f.env, dir.path()));
  EXPECT_EQ(s.f.out.str(), R"({
  "failures": 1,
  "findings": [
    {
      "step": "Account",
      "level": "ok",
      "text": "signed in as ada@example.com"
    },
    {
      "step": "Build context",
      "level": "ok",
      "text": "Dockerfile found, EXPOSE 3000"
    },
    {
      "step": "Upload size",
      "level": "ok",
      "text": ".dockerignore present — context is 36 B"
    },
    {
      "step": "Port",
      "level": "ok",
      "text": "traffic will go to 3000"
    },
    {
      "step": "Dockerfile",
      "level": "fail",
      "text": "`npm ci` with no package-lock.json in this directory",
      "detail": "npm ci exits immediately when there is no lockfile. The build will fail on that line."
    },
    {
      "step": "Dockerfile",
      "level": "note",
      "text": "left as is — expect the build to fail here"
    },
    {
      "step": "Environment",
      "level": "ok",
      "text": "nothing to set"
    }
  ],
  "ok": false
}
)");
}

// These runs stop at the account step. With jsonOutput the document holds only error, exit_code,
// next and ok, with no findings, and runDoctorIn still returns no error.
TEST(Preflight, JsonDocumentOfFailedRun) {
  const char* signIn =
      "run `vorlik login` (opens a browser; needs a human), or set VORLIK_API_URL and "
      "VORLIK_API_TOKEN for a headless run";
  struct Case {
    const char* name;
    int status;  // of the identity call; 0: no answer at all
    const char* error;
    int code;
    const char* next;
  } cases[] = {
      {"refused", 401, "not signed in — run `vorlik login`", 2, signIn},
      {"forbidden", 403, "not signed in — run `vorlik login`", 2, signIn},
      {"unreachable", 0, "control plane unreachable at http://cp.test", 3,
       "check the api_url in ~/.vorlik/config and that the control plane is up: `vorlik api GET "
       "/health`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Status 0 stands for no answer at all. A 200 reply is registered only so Signed can be built,
    // and failAll then makes requests fail with "connection refused".
    Signed s(false, c.status == 0 ? 200 : c.status, "{}");
    if (c.status == 0) {
      s.f.http.failAll("connection refused");
    }
    s.f.env.options.jsonOutput = true;
    ASSERT_FALSE(runDoctorIn(s.f.env, dir.path()));
    auto doc = parseOrderedJson(s.f.out.str());
    ASSERT_TRUE(doc) << s.f.out.str();
    OrderedJson want = {{"error", c.error}, {"exit_code", c.code}, {"next", c.next}, {"ok", false}};
    EXPECT_EQ(*doc, want);
    // The document ends with its closing brace and a single newline.
    EXPECT_TRUE(s.f.out.str().ends_with("}\n"));
    // Nothing past the account step ran.
    EXPECT_FALSE(dir.exists("Dockerfile"));
  }
}

// checkAccount runs alone on a ten-step Stepper. A 401 ends with exit code 2 and a three-line
// report, and no answer ends with code 3. A 500 is only a warning, and a 200 without an email
// gives a bare "signed in".
TEST(Preflight, AccountOutcomes) {
  {
    Signed s(false, 401, "{}");
    Stepper steps(s.f.env, 10);
    Status err = checkAccount(s.f.env, steps);
    ASSERT_TRUE(err);
    EXPECT_EQ(exitCodeFor(*err), 2);
    EXPECT_EQ(s.f.out.str(),
              "\n[1/10] Account\n      ✗ not signed in to http://cp.test\n"
              "        Your token is missing or no longer valid. Signing in opens a\n"
              "        browser and writes a fresh token to ~/.vorlik/config.\n");
  }
  {
    Signed s;
    s.f.http.failAll("connection refused");
    // The variable names the same URL as the configuration, and the detail names that URL in its
    // `vorlik login -api` suggestion.
    s.f.vars["VORLIK_API_URL"] = "http://cp.test";
    Stepper steps(s.f.env, 10);
    Status err = checkAccount(s.f.env, steps);
    ASSERT_TRUE(err);
    EXPECT_EQ(exitCodeFor(*err), 3);
    EXPECT_EQ(err->text(), "control plane unreachable at http://cp.test");
    ASSERT_EQ(steps.entries.size(), 1u);
    EXPECT_EQ(steps.entries[0].Detail,
              "The control plane did not answer. If that URL is wrong, fix it in "
              "~/.vorlik/config, or run `vorlik login -api http://cp.test`.");
  }
  {
    Signed s(false, 500, R"({"error":"database down"})");
    Stepper steps(s.f.env, 10);
    // A server error on the identity call is not fatal. The step records a warning whose detail
    // carries the reply's "error" field, and the Status stays empty.
    EXPECT_FALSE(checkAccount(s.f.env, steps));
    ASSERT_EQ(steps.entries.size(), 1u);
    EXPECT_EQ(steps.entries[0].Level, StepLevel::Warn);
    EXPECT_EQ(steps.entries[0].Text, "could not confirm who you are signed in as");
    EXPECT_THAT(steps.entries[0].Detail, HasSubstr("Carrying on: database down"));
  }
  {
    Signed s(false, 200, "{}");
    Stepper steps(s.f.env, 10);
    EXPECT_FALSE(checkAccount(s.f.env, steps));
    EXPECT_EQ(steps.entries[0].Text, "signed in");
  }
}

// checkPreviousBuild turns the app's last build status into findings as step 1, "Last deploy".
// "failed" gives a fail followed by a "replaces it" note, and an ERESOLVE log adds npm advice as
// the fail's detail. "success" is ok with the image, an empty status is "never deployed", and
// "building" warns. "queued" and "Failed" record nothing, so "Failed" is not matched as "failed".
TEST(Preflight, LastDeployByBuildStatus) {
  const std::string eresolve = "npm ERR! code ERESOLVE\nnpm ERR! unable to resolve dependency tree";
  const std::string eresolveAdvice =
      "npm refuses the tree rather than guessing. The generated Dockerfile retries with "
      "--legacy-peer-deps; if you wrote your own, add that flag to the install line, or move the "
      "offending package to a version that accepts your React.";
  const std::string replaces =
      "note: this deploy replaces it — the app will be built from this directory";
  struct Case {
    std::string status, log, image;
    std::vector<std::string> want;  // "level: text", then " | detail" when one is attached
  } cases[] = {
      {"failed", eresolve, "", {"fail: last build failed | " + eresolveAdvice, replaces}},
      {"failed", "something odd", "", {"fail: last build failed", replaces}},
      {"success", "", "reg/web:7", {"ok: running reg/web:7"}},
      {"", "", "", {"note: never deployed"}},
      {"building",
       "",
       "",
       {"warn: a build is already running for this app | Deploying now queues another one "
        "behind it."}},
      {"queued", "", "", {}},
      {"Failed", "", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status + "/" + c.log);
    FakeEnv f;
    ProjectConfig cfg{"", "app_1", ""};
    Preflight p{.root = "/nowhere", .cfg = cfg};
    p.app = RemoteApp{};
    p.app->LastBuildStatus = c.status;
    p.app->LastBuildLog = c.log;
    p.app->ImageURL = c.image;
    Stepper steps(f.env, 11);
    EXPECT_FALSE(checkPreviousBuild(f.env, steps, p));
    EXPECT_EQ(steps.n, 1);
    EXPECT_EQ(steps.title, "Last deploy");
    std::vector<std::string> got;
    for (const Entry& e : steps.entries) {
      got.push_back(std::string(levelName(e.Level)) + ": " + e.Text +
                    (e.Detail.empty() ? "" : " | " + e.Detail));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Preflight, UnknownLinkedAppIsReportedAndUnlinkedInMemory) {
  TempDir dir;
  const std::string link = R"({"project_id":"proj_1","app_id":"app_gone","name":"web"})";
  dir.write(".vorlik/config.json", link);
  dir.write("index.html", "<h1>hi</h1>");
  Signed s;
  s.f.http.reply("GET", "/api/v1/apps/app_gone", 404, R"({"error":"app not found"})");
  s.f.env.options.jsonOutput = true;
  ProjectConfig cfg{"proj_1", "app_gone", "web"};
  Preflight p{.root = dir.path(), .cfg = cfg};
  // The total is taken from the link: AppID is set in cfg, so there are eleven steps.
  Stepper steps = newPreflightStepper(s.f.env, p);
  EXPECT_EQ(steps.total, 11);
  ASSERT_FALSE(runPreflight(s.f.env, steps, p, "web"));
  // p holds cfg by reference, so clearing the AppID shows in cfg itself. The file on disk keeps
  // the link.
  EXPECT_EQ(cfg.AppID, "");
  EXPECT_FALSE(p.app);
  ASSERT_GE(steps.entries.size(), 2u);
  EXPECT_EQ(steps.entries[1].Step, "Last deploy");
  EXPECT_EQ(steps.entries[1].Text,
            "this directory is linked to app_gone, which the API does not know about");
  // The step numbering stays that of a linked run, and the file on disk is untouched.
  EXPECT_EQ(steps.n, 7);
  EXPECT_EQ(dir.read(".vorlik/config.json"), link);
  // A static project gets the nginx template.
  EXPECT_THAT(p.wrote, ElementsAre("Dockerfile"));
  // The directory holds only index.html, so the static stack is detected, the nginx template
  // written and its port 80 taken.
  EXPECT_EQ(p.port, 80);
}

// Both offers are accepted, and each sends one PATCH carrying only the field it changes. The env
// body merges the app's KEEP=on-app with A and B taken from .env. Keys come sorted, and the local
// KEEP value does not replace the app's.
TEST(Preflight, OffersAcceptedSendCompletePatches) {
  TempDir dir;
  dir.write("Dockerfile", "FROM nginx\nEXPOSE 80\n");
  dir.write(".dockerignore", "");
  dir.write(".env", "B=2\nA=local-a\nKEEP=changed-locally\n");
  Signed s(true);
  s.f.input("\ny\n");  // the port offer defaults to yes; the push offer needs a "y"
  s.f.http.reply("PATCH", "/api/v1/apps/app_1", 200, "{}");
  ProjectConfig cfg{"proj_1", "app_1", "web"};
  Preflight p{.root = dir.path(), .cfg = cfg};
  p.app = RemoteApp{};
  p.app->ID = "app_1";
  // App port 3000 against EXPOSE 80 triggers the port offer, and accepting it updates p.app->Port
  // to 80.
  p.app->Port = 3000;
  p.app->Env = {{"KEEP", "on-app"}};
  Stepper steps(s.f.env, 11);
  ASSERT_FALSE(checkBuildContext(s.f.env, steps, p));
  ASSERT_FALSE(checkPort(s.f.env, steps, p));
  // checkEnv reads .env under p.root and offers only names the app lacks, so KEEP is neither
  // listed nor pushed.
  ASSERT_FALSE(checkEnv(s.f.env, steps, p));
  std::vector<std::string> bodies;
  for (const HttpRequest& r : s.f.http.requests) {
    if (r.method == "PATCH") {
      bodies.push_back(r.body.value_or(""));
    }
  }
  EXPECT_THAT(bodies,
              ElementsAre(R"({"port":80})", R"({"env":{"A":"local-a","B":"2","KEEP":"on-app"}})"));
  EXPECT_EQ(p.app->Port, 80);
  std::string out = s.f.out.str();
  EXPECT_THAT(out, HasSubstr("      ! app is set to port 3000, but the image listens on 80\n"));
  EXPECT_THAT(out, HasSubstr("Change the app to port 80? [Y/n] "));
  EXPECT_THAT(out, HasSubstr("      → app now points at 80\n"));
  EXPECT_THAT(out, HasSubstr("      ! 2 variable(s) in .env are not set on the app: A, B\n"));
  EXPECT_THAT(out, HasSubstr("Push them now? [y/N] "));
  EXPECT_THAT(out, HasSubstr("      → pushed A, B\n"));
  // Values never reach the screen.
  EXPECT_THAT(out, Not(HasSubstr("local-a")));
  EXPECT_THAT(out, Not(HasSubstr("changed-locally")));
}

// A PATCH answered 500 ends checkEnv with an error prefixed "set env: " that carries the server's
// error text. p.app->Env stays empty, so the in-memory app changes only after a PATCH succeeds.
TEST(Preflight, FailedPatchEndsTheRunWithItsContext) {
  TempDir dir;
  dir.write(".env", "A=1\n");
  Signed s(true);
  s.f.input("y\n");
  s.f.http.reply("PATCH", "/api/v1/apps/app_1", 500, R"({"error":"locked"})");
  ProjectConfig cfg{"proj_1", "app_1", "web"};
  Preflight p{.root = dir.path(), .cfg = cfg};
  p.app = RemoteApp{};
  p.app->ID = "app_1";
  Stepper steps(s.f.env, 11);
  Status err = checkEnv(s.f.env, steps, p);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->text().starts_with("set env: ")) << err->text();
  EXPECT_THAT(err->text(), HasSubstr("locked"));
  EXPECT_TRUE(p.app->Env.empty());
}

}  // namespace
}  // namespace vorlik::test
