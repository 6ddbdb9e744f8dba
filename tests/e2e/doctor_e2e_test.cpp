// `vorlik doctor` end to end against the fake control plane on small projects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Signed in, with an account the control plane knows.
struct SignedIn : test::SignedIn {
  // Forwards url to the base and answers the account lookup with 200 and an email, so the Account
  // step passes; AccountFailuresEndTheRun uses the base test::SignedIn directly so it can route
  // its own failing reply.
  explicit SignedIn(const std::string& url = "") : test::SignedIn(url) {
    fake.route("GET", "/api/v1/auth/me", {Reply{200, R"({"email":"ada@example.com"})"}});
  }
  // Writes the link file that makes doctor treat the directory as linked to appID, which adds a
  // step (the "[2/11]" and "[7/11]" headers instead of "/10"); it routes nothing, so callers must
  // also route GET /api/v1/apps/<appID>.
  void link(const std::string& appID) {
    sb.work.write(".vorlik/config.json",
                  R"({"project_id":"proj_1","app_id":")" + appID + R"(","name":"web"})");
  }
};

// Port 3000 and image reg/web:4 give the "running" and "traffic goes to 3000" lines; KEEP is
// already set here, so a pushed environment keeps this value instead of the local one.
const char* kLinkedApp = R"({"id":"app_1","name":"web","port":3000,"image_url":"reg/web:4",)"
                         R"("last_build_status":"success","env":{"KEEP":"on-app"}})";

// Every case runs without a terminal, so any offer doctor makes is declined and nothing may change
// on the control plane.
TEST(Doctor, FixtureProjects) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    // When true, the case writes the link file and routes kLinkedApp for app_1.
    bool linked;
    // Expected exit status; 6 marks the one case with a failed check, whose stderr is checked
    // further.
    int exitCode;
    std::vector<std::string> want;     // substrings of standard output
    std::vector<std::string> written;  // files the run must have created
  } cases[] = {
      {"node",
       {{"package.json", "{}"}},
       false,
       0,
       {"[1/10] Account", "! no Dockerfile here — detected a node project",
        "→ wrote a Dockerfile for node (listens on 3000)", "✓ context is ",
        "✓ traffic will go to 3000", "✓ nothing obviously wrong", "[6/10] Environment",
        "✓ nothing to set", "wrote Dockerfile — review and commit them",
        "\nReady. Run `vorlik deploy` to ship it.\n\n"},
       {"Dockerfile"}},
      {"next with heavy folders",
       {{"next.config.js", ""},
        {"package.json", "{}"},
        {"node_modules/x/index.js", "x"},
        {".next/cache", "c"}},
       false,
       0,
       {"detected a next project", "→ wrote .dockerignore (node_modules, .next) — context ",
        "wrote Dockerfile, .dockerignore — review and commit them", "Ready."},
       {"Dockerfile", ".dockerignore"}},
      {"go", {{"go.mod", "module x\n"}}, false, 0, {"(listens on 8080)", "Ready."}, {}},
      {"python",
       {{"requirements.txt", "flask\n"}},
       false,
       0,
       {"detected a python project", "traffic will go to 8000"},
       {}},
      {"static", {{"public/index.html", "<h1>hi</h1>"}}, false, 0, {"(listens on 80)"}, {}},
      {"own Dockerfile without EXPOSE",
       {{"Dockerfile", "FROM scratch\n"}},
       false,
       0,
       {"✓ Dockerfile found\n", "! it has no EXPOSE line, so the port has to be guessed",
        "✓ traffic will go to 8080"},
       {}},
      {"own Dockerfile with unguarded npm ci",
       {{"Dockerfile",
         "FROM node:20\nCOPY dist ./dist\nRUN npm ci --omit=dev && npm start\n"
         "EXPOSE 3000\n"},
        {".dockerignore", "dist\n"}},
       false,
       6,
       {"✓ Dockerfile found, EXPOSE 3000", "✗ `npm ci` with no package-lock.json",
        "· left as is — expect the build to fail here",
        "! COPY dist, but .dockerignore excludes it"},
       {}},
      {"unlinked with .env",
       {{"Dockerfile", "FROM scratch\nEXPOSE 80\n"}, {".env", "SECRET=hunter2\nB=2\n"}},
       false,
       0,
       {"! found .env with 2 variable(s); the app does not exist yet"},
       {}},
      {"linked, nothing to offer",
       {{"Dockerfile", "FROM scratch\nEXPOSE 3000\n"}, {".env", "KEEP=other-value\n"}},
       true,
       0,
       {"\nDeploying web from ", "[2/11] Last deploy", "✓ running reg/web:4",
        "✓ traffic goes to 3000", "[7/11] Environment",
        "✓ all 1 local variable(s) already set on the app"},
       {}},
      {"linked, offers declined without a terminal",
       {{"Dockerfile", "FROM scratch\nEXPOSE 80\n"}, {".env", "NEW=secret-value\n"}},
       true,
       0,
       {"! app is set to port 3000, but the image listens on 80", "· left at 3000",
        "! 1 variable(s) in .env are not set on the app: NEW",
        "· skipped — the app keeps its current environment"},
       {}},
  };
  // A fresh SignedIn per case keeps routes, recorded requests and files from carrying over between
  // cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn s;
    for (const auto& [path, text] : c.files) {
      s.sb.work.write(path, text);
    }
    // Linking needs both the config file and the app route; the link alone would leave the app
    // lookup unanswered.
    if (c.linked) {
      s.link("app_1");
      s.fake.route("GET", "/api/v1/apps/app_1", {Reply{200, kLinkedApp}});
    }
    RunResult r = s.sb.run({"doctor"});
    // ASSERT stops this case so substring checks do not run on the output of a wrong exit.
    ASSERT_EQ(r.exitCode, c.exitCode) << r;
    for (const std::string& w : c.want) {
      EXPECT_THAT(r.out, HasSubstr(w)) << r;
    }
    for (const std::string& f : c.written) {
      // Generated files must be created with mode 0644; only cases that list files in written
      // check this.
      EXPECT_EQ(s.sb.work.mode(f), 0644u) << f;
    }
    // The failing npm ci case must not claim readiness and must report exactly one failed check
    // with the next command on stderr.
    if (c.exitCode == 6) {
      EXPECT_THAT(r.out, Not(HasSubstr("Ready.")));
      EXPECT_THAT(r.err, HasSubstr("not ready — 1 check failed\n\nnext: run `vorlik doctor`"));
    }
    // No offer could be answered, so nothing was changed on the control plane, and
    // no .env value reached the output.
    EXPECT_TRUE(s.fake.requestsTo("PATCH", "/api/v1/apps/app_1").empty());
    // These are values from the fixtures' .env files and from kLinkedApp's env; doctor may print
    // variable names and counts but never a value, on either stream.
    for (const char* secret : {"hunter2", "secret-value", "other-value", "on-app"}) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(secret)));
    }
  }
}

// Answers three prompts in order under a pseudo-terminal: a bare Enter accepts the port change
// (default Y), "y" accepts the lockfile guard, and "y" accepts pushing .env (default N).
TEST(Doctor, AcceptedOffersPatchTheApp) {
  SignedIn s;
  s.fake.route("GET", "/api/v1/apps/app_1", {Reply{200, kLinkedApp}});
  s.fake.route("PATCH", "/api/v1/apps/app_1", {Reply{200, "{}"}});
  s.link("app_1");
  s.sb.work.write("Dockerfile", "FROM node:20\nRUN npm ci --omit=dev && npm start\nEXPOSE 8080\n");
  s.sb.work.write(".env", "B=2\nA=1\nKEEP=local\n");
  // Each step waits for its prompt text before typing the answer.
  RunResult r = s.sb.runPty({"check"}, {.steps = {{"Change the app to port 8080? [Y/n] ", "\n"},
                                                  {"lockfile is missing? [Y/n] ", "y\n"},
                                                  {"Push them now? [y/N] ", "y\n"}}});
  // The npm ci finding keeps its "fail" line, but the fix that follows it in the same step
  // makes the run ready.
  ASSERT_EQ(r.exitCode, 0) << r;
  auto sent = s.fake.requestsTo("PATCH", "/api/v1/apps/app_1");
  // One PATCH per accepted app change: port first, then environment.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"port":8080})");
  // A and B are missing on the app and get added; KEEP already exists there and keeps the app's
  // value, not the local one; keys come out sorted.
  EXPECT_EQ(sent[1].body, R"({"env":{"A":"1","B":"2","KEEP":"on-app"}})");
  // The PATCH carries the sandbox's signed-in token as a bearer token.
  EXPECT_EQ(sent[1].header("authorization"), "Bearer tok");
  EXPECT_THAT(r.terminal, HasSubstr("app now points at 8080"));
  EXPECT_THAT(r.terminal, HasSubstr("Dockerfile updated"));
  EXPECT_THAT(r.terminal, HasSubstr("pushed A, B"));
  // The local KEEP value must not be echoed.
  EXPECT_THAT(r.terminal, Not(HasSubstr("local\n")));
  // On a terminal "Ready." is styled, so the reset escape sits between it and the rest of the
  // line.
  EXPECT_THAT(r.terminal, HasSubstr("Ready.\x1b[0m Run `vorlik deploy` to ship it.\n\n"));
  // Only the npm ci command is rewritten, into a shell guard that falls back to npm install when
  // no lockfile exists; the FROM and EXPOSE lines stay as they were.
  EXPECT_EQ(s.sb.work.read("Dockerfile"),
            "FROM node:20\nRUN if [ -f package-lock.json ]; then npm ci --omit=dev; else npm "
            "install --omit=dev --no-audit --no-fund; fi && npm start\nEXPOSE 8080\n");
}

// With -json, doctor writes one JSON document to stdout and nothing to stderr.
TEST(Doctor, JsonDocument) {
  SignedIn s;
  s.sb.work.write("Dockerfile", "FROM scratch\nEXPOSE 80\n");
  s.sb.work.write(".dockerignore", "");
  RunResult r = s.sb.run({"doctor", "-json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_EQ(r.err, "");
  auto doc = parseOrderedJson(r.out);
  ASSERT_TRUE(doc) << r;
  EXPECT_EQ((*doc)["ok"], true);
  EXPECT_EQ((*doc)["failures"], 0);
  // This unlinked project yields six findings; changing the fixture changes the count.
  ASSERT_EQ((*doc)["findings"].size(), 6u);
  // Each finding carries step, level and text; the first is the Account step.
  EXPECT_EQ((*doc)["findings"][0],
            OrderedJson::parse(
                R"({"step":"Account","level":"ok","text":"signed in as ada@example.com"})"));
  EXPECT_TRUE(r.out.ends_with("}\n"));

  // A failed check shows only as ok false and failures 1; in JSON mode the exit status stays 0.
  s.sb.work.write("Dockerfile", "FROM node\nRUN npm ci\nEXPOSE 80\n");
  r = s.sb.run({"doctor", "-json"});
  ASSERT_EQ(r.exitCode, 0) << r;
  doc = parseOrderedJson(r.out);
  ASSERT_TRUE(doc) << r;
  EXPECT_EQ((*doc)["ok"], false);
  EXPECT_EQ((*doc)["failures"], 1);
}

// A failing Account step ends doctor before step 2 and before any file is written; text mode exits
// 2 or 3, while JSON mode exits 0 and puts the code in exit_code.
TEST(Doctor, AccountFailuresEndTheRun) {
  // A port nothing listens on, so the connection itself fails rather than getting an HTTP answer.
  const int deadPort = FakeControlPlane::unusedPort();
  const std::string deadURL = "http://127.0.0.1:" + std::to_string(deadPort);
  struct Case {
    const char* name;
    bool unreachable;
    int code;
    std::string error;
    std::string next;
  } cases[] = {
      {"token refused", false, 2, "not signed in — run `vorlik login`", "next: run `vorlik login`"},
      {"unreachable", true, 3, "control plane unreachable at " + deadURL,
       "next: check the api_url in ~/.vorlik/config"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed in with a token the control plane refuses, or to an address nothing answers.
    test::SignedIn s(c.unreachable ? deadURL : "");
    if (!c.unreachable) {
      // A 401 from auth/me counts as not signed in, exit code 2.
      s.fake.route("GET", "/api/v1/auth/me", {Reply{401, R"({"error":"bad token"})"}});
    }
    // package.json would make doctor write a Dockerfile had it reached that step, so its absence
    // proves the early stop.
    s.sb.work.write("package.json", "{}");

    RunResult r = s.sb.run({"doctor"});
    ASSERT_EQ(r.exitCode, c.code) << r;
    // stderr holds the error, a blank line, then the next hint.
    EXPECT_THAT(r.err, HasSubstr(c.error + "\n\n" + c.next));
    EXPECT_THAT(r.out, HasSubstr(c.unreachable ? "✗ cannot reach " + deadURL
                                               : "✗ not signed in to " + s.fake.url()));
    EXPECT_THAT(r.out, Not(HasSubstr("[2/10]")));
    EXPECT_FALSE(s.sb.work.exists("Dockerfile"));

    r = s.sb.run({"doctor", "-json"});
    ASSERT_EQ(r.exitCode, 0) << r;
    auto doc = parseOrderedJson(r.out);
    ASSERT_TRUE(doc) << r;
    EXPECT_EQ((*doc)["error"], c.error);
    EXPECT_EQ((*doc)["exit_code"], c.code);
    EXPECT_EQ((*doc)["ok"], false);
    // substr(6) drops "next: ", since the JSON next field holds only the hint itself.
    EXPECT_THAT((*doc)["next"].get<std::string>(), HasSubstr(c.next.substr(6)));
  }
}

// A 404 for the linked app is a warning: the run still exits 0, continues through the later steps
// and leaves .vorlik/config.json byte for byte unchanged.
TEST(Doctor, DeletedLinkedAppLeavesTheLinkFile) {
  SignedIn s;
  s.fake.route("GET", "/api/v1/apps/app_gone", {Reply{404, R"({"error":"not found"})"}});
  s.link("app_gone");
  const std::string before = s.sb.work.read(".vorlik/config.json");
  s.sb.work.write("Dockerfile", "FROM scratch\nEXPOSE 80\n");
  RunResult r = s.sb.run({"doctor"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr("[2/11] Last deploy\n      ! this directory is linked to "
                               "app_gone, which the API does not know about\n"));
  EXPECT_THAT(r.out, HasSubstr("[7/11] Environment"));
  // With no app record, the port comes from the Dockerfile's EXPOSE 80, worded as "will go to"
  // like an unlinked run.
  EXPECT_THAT(r.out, HasSubstr("✓ traffic will go to 80"));
  EXPECT_EQ(s.sb.work.read(".vorlik/config.json"), before);
}

}  // namespace
}  // namespace vorlik::test
