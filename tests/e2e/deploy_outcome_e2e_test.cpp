// How a deploy ends, end to end against the fake control plane: one named outcome for each way
// it can end, what -strict makes of it, and the -events stream that carries it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"
#include "util/json.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Prefix of every per-app route. The create reply always names app_new.
const std::string kApp = "/api/v1/apps/app_new";

std::string buildLog(const std::string& status, const std::string& log) {
  return encodeJson(Json{{"status", status}, {"log", log}});
}

// How the control plane answers after the upload; each field is one stage's answer.
struct Answers {
  // The defaults give a live deploy. Each outcome case below changes only the fields its ending
  // needs.
  Reply build{200, buildLog("success", "Step 1/1 : FROM nginx\n")};
  Reply status{200, R"({"status":"running","ready_replicas":1,"desired_replicas":1})"};
  // Empty: the URL on the fake itself.
  std::optional<Reply> ingress{};
  Reply live = Reply::text(200, "hello");
};

// A signed-in folder with a static site whose first deploy the fake takes up to the upload, then
// answers as `a` says. Routes a given outcome never reaches are allowed to go unasked.
struct Plane : SignedIn {
  // Every route is optional, so an outcome that stops early does not fail for routes it never
  // reached.
  explicit Plane(const Answers& a = {}) {
    sb.work.write("index.html", "<p>hi</p>\n");
    fake.route("GET", "/api/v1/auth/me", {Reply{200, R"({"email":"ada@example.com"})"}},
               Asked::Maybe);
    fake.route("POST", "/api/v1/apps", {Reply{201, R"({"id":"app_new"})"}}, Asked::Maybe);
    fake.route("POST", kApp + "/build", {Reply{200, R"({"id":"bld_1","status":"queued"})"}},
               Asked::Maybe);
    // One reply per route, and that reply answers every request. The url_error cases depend on
    // this, since they expect six probes against a single scripted reply.
    fake.route("GET", kApp + "/build-log", {a.build}, Asked::Maybe);
    fake.route("GET", kApp + "/status", {a.status}, Asked::Maybe);
    // The EADDRINUSE line gives a crash a known cause, which KnownCausesAreNamedInTheResult
    // expects to find named in the result.
    fake.route("GET", kApp + "/logs",
               {Reply{200, R"({"logs":"Error: listen EADDRINUSE: address already in use\n"})"}},
               Asked::Maybe);
    // A case without an ingress override gets the fake's own /live, which `live` then answers.
    fake.route("GET", kApp + "/ingress-url",
               {a.ingress.value_or(Reply{200, R"({"url":")" + fake.url() + R"(/live"})"})},
               Asked::Maybe);
    fake.route("GET", "/live", {a.live}, Asked::Maybe);
  }
  // The output with what differs from sandbox to sandbox (the fake's address, the folder and the
  // app name taken from it) taken out.
  std::string plain(std::string text) const {
    // The name is the folder's last path component: "/tmp/s/work" gives "work".
    std::string folder = sb.work.path();
    std::string name = folder.substr(folder.rfind('/') + 1);
    // Order matters. The fake URL and the whole folder are replaced before the bare name, so a
    // path becomes FOLDER and not one cut up by NAME.
    for (const auto& [from, to] :
         {std::pair{fake.url(), std::string("URL")}, std::pair{folder, std::string("FOLDER")},
          std::pair{name, std::string("NAME")}}) {
      // Searches from the start after every replacement until no occurrence is left.
      for (size_t at; (at = text.find(from)) != std::string::npos;) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  }
};

// The events a run printed: every line parsed (a line that does not parse fails the test).
std::vector<Json> eventsOf(const RunResult& r) {
  std::vector<Json> out;
  std::string_view rest = r.out;
  // The stream must end in a newline, so the last event is a complete line.
  EXPECT_TRUE(rest.empty() || rest.ends_with('\n')) << r.out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a newline takes the rest of the text.
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    auto ev = parseJson(line);
    // Every line must be a JSON object carrying both a type and a time.
    EXPECT_TRUE(ev && ev->is_object() && ev->contains("type") && ev->contains("time"))
        << "not an event: " << line;
    // A line that failed to parse has already failed the expectation and is left out of the
    // result.
    if (ev) {
      out.push_back(*ev);
    }
  }
  return out;
}

// Every way a deploy can end that a scripted control plane can bring about.
struct OutcomeCase {
  // The outcome name expected both in the result event and in the parentheses of the strict error.
  const char* outcome;
  Answers answers;
  std::vector<std::string> flags;
  // Exit status and error line without -strict (as always) and with it.
  int plainExit;
  std::string plainErr;
  int strictExit;
  std::string strictErr;
  // A line of the report that tells this ending apart.
  std::string report;
};

std::vector<OutcomeCase> outcomeCases() {
  Answers building;
  building.build = Reply{200, buildLog("building", "compiling\n")};
  Answers failedBuild;
  failedBuild.build = Reply{200, buildLog("failed", "Step 1/1 : RUN make\nmake: Error 2\n")};
  Answers crashing;
  crashing.status = Reply{200, R"({"status":"CrashLoopBackOff","desired_replicas":1})"};
  Answers pending;
  pending.status = Reply{200, R"({"status":"pending","ready_replicas":0,"desired_replicas":1})"};
  Answers serverError;
  serverError.live = Reply::text(502, "bad gateway");
  Answers silent;
  // The ingress points at a port the fake reports as unused, so the probe finds no listener and
  // ends in no_answer.
  silent.ingress = Reply{200, R"({"url":"http://127.0.0.1:)" +
                                  std::to_string(FakeControlPlane::unusedPort()) + R"(/"})"};
  Answers nowhere;
  // Neither a URL nor an internal endpoint gives no_url.
  nowhere.ingress = Reply{200, R"({"url":"","internal_endpoint":""})"};
  Answers internal;
  // An empty URL with an internal endpoint still counts as live, and is reported as internal only.
  internal.ingress = Reply{200, R"({"url":"","internal_endpoint":"web.internal:8080"})"};
  Answers unhealthy;
  unhealthy.live = Reply::text(404, "no such page");

  // build_failed and crashed keep exit statuses 4 and 5 with or without -strict. Every other
  // ending short of live is 0 plainly and 7 under -strict.
  return {
      {"live", {}, {}, 0, "", 0, "", "→ HTTP 200\n"},
      {"live", internal, {}, 0, "", 0, "", "✓ internal only: web.internal:8080\n"},
      {"build_failed",
       failedBuild,
       {},
       4,
       "build failed\n",
       4,
       "not live: build failed (build_failed)\n",
       "✗ build failed\n"},
      {"crashed",
       crashing,
       {},
       5,
       "app is not staying up\n",
       5,
       "not live: app is not staying up (crashed)\n",
       "✗ the container starts and then exits\n"},
      {"not_ready",
       pending,
       {"-timeout", "1s"},
       0,
       "",
       7,
       "not live: no ready replica after ",
       "! not ready yet\n"},
      {"url_error",
       serverError,
       {},
       0,
       "",
       7,
       "not live: the URL answered HTTP 502 six times (url_error)\n",
       "/live → HTTP 502\n"},
      {"url_error",
       unhealthy,
       {"-health", "/healthz"},
       0,
       "",
       7,
       "not live: the URL answered HTTP 404 six times (url_error)\n",
       "! URL/live/healthz → HTTP 404\n"},
      {"no_answer",
       silent,
       {},
       0,
       "",
       7,
       "not live: the URL did not answer (no_answer)\n",
       " did not answer\n"},
      {"no_url",
       nowhere,
       {},
       0,
       "",
       7,
       "not live: no public URL yet (no_url)\n",
       "! no public URL yet\n"},
      {"still_building",
       building,
       {"-timeout", "1s"},
       0,
       "",
       7,
       "not live: still building after 1s (still_building)\n",
       "! still building after 1s — leaving it running\n"},
  };
}

TEST(DeployOutcomeE2E, StrictEndsWithTheOutcomesStatusAndChangesNothingElse) {
  // Each case runs twice in fresh sandboxes, once plain and once with -strict, so the two reports
  // can be compared.
  for (const OutcomeCase& c : outcomeCases()) {
    // The first flag tells apart the cases that share an outcome, such as the two live and the two
    // url_error cases.
    SCOPED_TRACE(std::string(c.outcome) + (c.flags.empty() ? "" : " " + c.flags[0]));
    std::vector<std::string> plainArgs = {"deploy"};
    plainArgs.insert(plainArgs.end(), c.flags.begin(), c.flags.end());
    std::vector<std::string> strictArgs = plainArgs;
    strictArgs.push_back("-strict");

    Plane plain(c.answers);
    RunResult p = plain.sb.run(plainArgs);
    EXPECT_EQ(p.exitCode, c.plainExit) << p;
    EXPECT_THAT(plain.plain(p.out), HasSubstr(c.report)) << p;
    if (c.plainErr.empty()) {
      EXPECT_EQ(p.err, "") << p;
    } else {
      // Only the start is fixed. The rest of the error carries the next-step hint.
      EXPECT_THAT(p.err, ::testing::StartsWith(c.plainErr)) << p;
    }

    Plane strict(c.answers);
    RunResult s = strict.sb.run(strictArgs);
    EXPECT_EQ(s.exitCode, c.strictExit) << s;
    if (c.strictErr.empty()) {
      EXPECT_EQ(s.err, "") << s;
    } else {
      EXPECT_THAT(s.err, ::testing::StartsWith(c.strictErr)) << s;
      EXPECT_THAT(s.err, HasSubstr(std::string("(") + c.outcome + ")")) << s;
    }
    // Every strict 7 points both to `vorlik status` and to `vorlik logs`.
    if (c.strictExit == 7) {
      EXPECT_THAT(s.err, HasSubstr("\n\nnext: run `vorlik status`")) << s;
      EXPECT_THAT(s.err, HasSubstr("`vorlik logs`")) << s;
    }
    // -strict changes the ending alone: the report is the same, line for line.
    EXPECT_EQ(strict.plain(s.out), plain.plain(p.out));
  }
}

TEST(DeployOutcomeE2E, EventsEndWithTheSameOutcome) {
  for (const OutcomeCase& c : outcomeCases()) {
    SCOPED_TRACE(std::string(c.outcome) + (c.flags.empty() ? "" : " " + c.flags[0]));
    // -strict makes the result's exit_code the same as the strictExit of each case.
    std::vector<std::string> args = {"deploy", "-events", "-strict"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Plane plane(c.answers);
    RunResult r = plane.sb.run(args);
    EXPECT_EQ(r.exitCode, c.strictExit) << r;
    std::vector<Json> events = eventsOf(r);
    ASSERT_FALSE(events.empty()) << r;
    // The result event must come last, and the loop below checks that no earlier event is a
    // result.
    const Json& result = events.back();
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["outcome"], c.outcome);
    EXPECT_EQ(result["exit_code"], c.strictExit);
    // ok is true exactly when the strict exit status is 0.
    EXPECT_EQ(result["ok"], c.strictExit == 0);
    EXPECT_EQ(result["app_id"], "app_new");
    // The report went to standard error instead.
    EXPECT_THAT(plane.plain(r.err), HasSubstr(c.report));
    for (size_t i = 0; i + 1 < events.size(); ++i) {
      EXPECT_NE(events[i]["type"], "result") << events[i];
    }
  }
}

TEST(DeployOutcomeE2E, KnownCausesAreNamedInTheResult) {
  Answers crashing;
  crashing.status = Reply{200, R"({"status":"CrashLoopBackOff","desired_replicas":1})"};
  Plane plane(crashing);
  // Without -strict a crash still exits with status 5.
  RunResult r = plane.sb.run({"deploy", "-events"});
  ASSERT_EQ(r.exitCode, 5) << r;
  std::vector<Json> events = eventsOf(r);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["outcome"], "crashed");
  // The cause is read from the EADDRINUSE line that the Plane's logs route returns.
  EXPECT_EQ(events.back()["cause"], "the port is already taken inside the container") << r.err;
  bool sawAppLog = false;
  for (const Json& ev : events) {
    if (ev["type"] == "app_log") {
      sawAppLog = true;
      // An app_log event carries one container line without its newline.
      EXPECT_EQ(ev["line"], "Error: listen EADDRINUSE: address already in use");
    }
  }
  EXPECT_TRUE(sawAppLog) << r.out;
}

TEST(DeployOutcomeE2E, DetachPrintsTheAppAndTheBuildAndDoesNotWatch) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "plain");
    Plane plane;
    // -json comes before the command as a global flag.
    std::vector<std::string> args = {"-json", "deploy", "-detach"};
    if (strict) {
      args.push_back("-strict");
    }
    RunResult r = plane.sb.run(args);
    ASSERT_EQ(r.exitCode, 0) << r;
    // With -detach, stdout holds just the app id and the build id, one per line, and no build log
    // is polled.
    EXPECT_EQ(r.out, "app_new\nbld_1\n");
    EXPECT_TRUE(plane.fake.requestsTo("GET", kApp + "/build-log").empty());
    EXPECT_EQ(plane.fake.requestsTo("POST", kApp + "/build").size(), 1u);
  }
}

TEST(DeployOutcomeE2E, CtrlCWhileWatchingIsInterrupted) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {{{"deploy"}, 0}, {{"deploy", "-strict"}, 130}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    Answers building;
    building.build = Reply{200, buildLog("building", "compiling\n")};
    Plane plane(building);
    RunResult r =
        plane.sb.runPty(c.args, {.steps = {Step{.waitFor = "compiling", .signal = SIGINT}},
                                 .env = {{"NO_COLOR", "1"}},
                                 .timeout = std::chrono::seconds(30)});
    ASSERT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_THAT(r.terminal, HasSubstr("· stopped watching — the build carries on."));
    if (c.exitCode == 130) {
      // The message is looked for in the terminal and in stderr together.
      EXPECT_THAT(r.terminal + r.err,
                  HasSubstr("not live: stopped watching, the build carries on (interrupted)\n"));
    }
  }
}

TEST(DeployOutcomeE2E, MalformedFlagsAreUsageErrorsAndSendNothing) {
  // Rejected values: a duration with no unit or one not above zero, a health path without a
  // leading slash, and one with control characters.
  const std::vector<std::string> cases[] = {
      {"deploy", "-timeout", "soon"},     {"deploy", "-timeout", "0s"},
      {"deploy", "-timeout", "-5m"},      {"deploy", "-timeout", "10"},
      {"deploy", "-health", "healthz"},   {"deploy", "-health", "/ok\r\nX: y"},
      {"deploy", "all", "-timeout", "x"}, {"deploy", "-events", "-health", "/a\tb"},
  };
  for (const auto& args : cases) {
    // The third argument is the bad value, or "-timeout" for the `all` case.
    SCOPED_TRACE(args[2]);
    // A bare signed-in fixture has no routes, so any request at all would show up below.
    SignedIn s;
    s.sb.work.write("index.html", "<p>hi</p>\n");
    RunResult r = s.sb.run(args);
    EXPECT_EQ(r.exitCode, 2) << r;
    EXPECT_THAT(r.err, HasSubstr("invalid value ")) << r;
    EXPECT_THAT(r.err, HasSubstr("Usage of deploy")) << r;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(s.fake.requests().empty());
  }
}

TEST(DeployOutcomeE2E, FlagsAreListedByHelpAndUsageIsUnchanged) {
  Sandbox sb;
  // Help for the command is printed on stderr and exits with status 0.
  RunResult help = sb.run({"deploy", "-h"});
  ASSERT_EQ(help.exitCode, 0) << help;
  for (const char* flag :
       {"  -strict\n", "  -detach\n", "  -timeout DURATION\n", "  -health PATH\n", "  -events\n"}) {
    EXPECT_THAT(help.err, HasSubstr(flag));
  }
  // With no arguments the top-level usage goes to stdout and must not mention -strict.
  RunResult usage = sb.run({});
  EXPECT_THAT(usage.out,
              HasSubstr("  deploy [-name NAME]           Create the app on first run, build after\n"
                        "  deploy all                    Deploy every path in .vorlik-apps\n"));
  EXPECT_THAT(usage.out, Not(HasSubstr("-strict")));
}

// -events when the run fails before anything is deployed: still only events, result last.
TEST(DeployEventsE2E, RefusalsEndInAFailedResult) {
  struct Case {
    const char* name;
    int exitCode;
    const char* error;
  } cases[] = {
      {"token refused", 2, "not signed in — run `vorlik login`"},
      {"upload refused", 6, "build context was rejected by the server as too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plane plane;
    // The name picks the refusal: a 401 from the token check, or a 413 on the upload.
    if (std::string(c.name) == "token refused") {
      plane.fake.route("GET", "/api/v1/auth/me", {Reply{401, R"({"error":"token expired"})"}});
    } else {
      plane.fake.route("POST", kApp + "/build", {Reply{413, "too large", "text/plain"}});
    }
    for (bool json : {false, true}) {
      SCOPED_TRACE(json ? "-json" : "no -json");
      std::vector<std::string> args = {"deploy", "-events"};
      if (json) {
        // -json is a global flag and goes before the command.
        args.insert(args.begin(), "-json");
      }
      RunResult r = plane.sb.run(args);
      ASSERT_EQ(r.exitCode, c.exitCode) << r;
      std::vector<Json> events = eventsOf(r);
      ASSERT_FALSE(events.empty()) << r;
      const Json& result = events.back();
      EXPECT_EQ(result["type"], "result");
      EXPECT_EQ(result["outcome"], "failed");
      EXPECT_EQ(result["ok"], false);
      EXPECT_EQ(result["exit_code"], c.exitCode);
      EXPECT_THAT(result["error"].get<std::string>(), HasSubstr(c.error));
      EXPECT_FALSE(result["next"].get<std::string>().empty());
      // The error itself is still told on standard error.
      EXPECT_THAT(r.err, HasSubstr(c.error));
      // stdout carries only events, so the human report goes to stderr, unless -json drops it.
      if (json) {
        EXPECT_THAT(r.err, Not(HasSubstr("[1/10] Account")));
      } else {
        EXPECT_THAT(r.err, HasSubstr("[1/10] Account"));
      }
    }
  }
}

TEST(DeployEventsE2E, ALiveDeployInOrderWithOutsideTextEscaped) {
  Answers a;
  // A log line that would move the cursor and ring the bell on a terminal, and markup.
  a.build = Reply{200, buildLog("success", "Step 1/1 : FROM nginx\n\x1b[2J<b>\x07\n")};
  Plane plane(a);
  RunResult r = plane.sb.run({"deploy", "-events"});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_THAT(r.out, HasSubstr(R"("line":"\u001b[2J\u003cb\u003e\u0007")"));
  std::vector<Json> events = eventsOf(r);
  std::vector<std::string> kinds;
  for (const Json& ev : events) {
    std::string type = ev["type"];
    // Runs of the same type collapse into one, so many build_log lines count as one kind.
    if (kinds.empty() || kinds.back() != type) {
      kinds.push_back(type);
    }
    std::string time = ev["time"];
    // 24 characters with T at index 10 and a trailing Z fit a UTC timestamp with milliseconds.
    EXPECT_TRUE(time.size() == 24 && time[10] == 'T' && time.ends_with('Z')) << time;
  }
  // The first steps, then the upload and on to the end.
  ASSERT_GE(kinds.size(), 4u);
  EXPECT_EQ(kinds.front(), "step");
  // Build, its log, "built"; Rollout, "running"; Live, the URL, its answer; the result.
  std::vector<std::string> tail(kinds.end() - 9, kinds.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"step", "build_log", "check", "step", "check", "step",
                                            "url", "check", "result"}))
      << r.out;
  EXPECT_EQ(events.back()["outcome"], "live");
  EXPECT_EQ(events.back()["url"], plane.fake.url() + "/live");
  bool sawStep7 = false;
  for (const Json& ev : events) {
    // Step 7 of 10 is the Upload.
    if (ev["type"] == "step" && ev["step"] == 7) {
      sawStep7 = true;
      EXPECT_EQ(ev["of"], 10);
      EXPECT_EQ(ev["title"], "Upload");
    }
    if (ev["type"] == "check" && ev["text"] == "built") {
      EXPECT_EQ(ev["level"], "ok");
      EXPECT_EQ(ev["step"], 8);
    }
  }
  EXPECT_TRUE(sawStep7);
  // The human report is on standard error, whole.
  EXPECT_THAT(r.err, HasSubstr("[7/10] Upload"));
  EXPECT_THAT(plane.plain(r.err), HasSubstr("\n  URL/live\n\n"));
}

// Two listed apps: web goes live, api's URL answers 502.
struct TwoApps : SignedIn {
  TwoApps() {
    sb.work.write(".vorlik-apps", "web\napi\n");
    sb.work.write("web/index.html", "<p>web</p>\n");
    sb.work.write("api/index.html", "<p>api</p>\n");
    // The id is made from the requested name, giving app_web and app_api.
    fake.handle("POST", "/api/v1/apps", [](const Received& r) {
      return Reply{201, R"({"id":"app_)" + r.jsonBody()["name"].get<std::string>() + "\"}"};
    });
    for (std::string app : {"web", "api"}) {
      std::string base = "/api/v1/apps/app_" + app;
      fake.route("POST", base + "/build", {Reply{200, R"({"id":"bld_)" + app + "\"}"}},
                 Asked::Maybe);
      fake.route("GET", base + "/build-log", {Reply{200, buildLog("success", "ok\n")}},
                 Asked::Maybe);
      fake.route("GET", base + "/status",
                 {Reply{200, R"({"status":"running","ready_replicas":1,"desired_replicas":1})"}},
                 Asked::Maybe);
      fake.route("GET", base + "/logs", {Reply{200, R"({"logs":""})"}}, Asked::Maybe);
      fake.route("GET", base + "/ingress-url",
                 {Reply{200, R"({"url":")" + fake.url() + "/" + app + R"("})"}}, Asked::Maybe);
    }
    fake.route("GET", "/web", {Reply::text(200, "web")}, Asked::Maybe);
    fake.route("GET", "/api", {Reply::text(502, "down")}, Asked::Maybe);
  }
};

TEST(DeployAllOutcomeE2E, StrictWatchesEveryAppAndEndsWithTheWorst) {
  TwoApps apps;
  // The first app fails to upload: the second is still deployed and watched.
  apps.fake.route("POST", "/api/v1/apps/app_web/build", {Reply{413, "too big", "text/plain"}});
  RunResult r = apps.sb.run({"deploy", "all", "-strict", "-events"});
  EXPECT_EQ(r.exitCode, 7) << r;
  // Under -strict both apps are deployed and watched. The summary names each app that did not go
  // live, with its outcome.
  EXPECT_THAT(r.err, HasSubstr("2 of 2 apps not confirmed live: web (failed), api (url_error)"));
  std::vector<Json> events = eventsOf(r);
  ASSERT_FALSE(events.empty());
  std::vector<std::pair<std::string, std::string>> results;
  for (const Json& ev : events) {
    if (ev["type"] == "result") {
      // Each app's result carries its name. The final overall result has none and takes the worst
      // outcome.
      results.emplace_back(ev.value("app", ""), ev["outcome"]);
    } else {
      // Every event other than a result must name the app it belongs to.
      EXPECT_TRUE(ev.contains("app")) << ev;
    }
  }
  EXPECT_EQ(results, (std::vector<std::pair<std::string, std::string>>{
                         {"web", "failed"}, {"api", "url_error"}, {"", "url_error"}}));
  EXPECT_EQ(events.back()["exit_code"], 7);
  // api's URL is probed six times before its url_error.
  EXPECT_EQ(apps.fake.requestsTo("GET", "/api").size(), 6u);
}

TEST(DeployAllOutcomeE2E, WithoutStrictTheFirstFailureStillEndsIt) {
  TwoApps apps;
  apps.fake.route("POST", "/api/v1/apps/app_web/build", {Reply{413, "too big", "text/plain"}});
  // The api build route is optional so the test can check that it was never asked.
  apps.fake.route("POST", "/api/v1/apps/app_api/build", {Reply{200, "{}"}}, Asked::Maybe);
  RunResult r = apps.sb.run({"deploy", "all"});
  // Without -strict the 413 on web ends the whole run with the same status 6 as a single deploy.
  EXPECT_EQ(r.exitCode, 6) << r;
  // The error is prefixed with the failing app's name.
  EXPECT_THAT(r.err, ::testing::StartsWith("web: "));
  EXPECT_TRUE(apps.fake.requestsTo("POST", "/api/v1/apps/app_api/build").empty());
  EXPECT_THAT(r.out, Not(HasSubstr("[2/2]")));
}

TEST(RedeployOutcomeE2E, WatchesTheRolloutOnlyWhenAsked) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    bool watched;
  } cases[] = {
      {{"redeploy"}, 0, false},
      {{"redeploy", "-strict"}, 7, true},
      {{"redeploy", "-health", "/ok"}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Answers bad;
    bad.live = Reply::text(503, "down");
    // The URL answers 503 to every probe, so a watched redeploy cannot end live.
    Plane plane(bad);
    // Links the folder to app_new so that redeploy targets it.
    plane.sb.work.write(".vorlik/config.json",
                        R"({"project_id":"proj_1","app_id":"app_new","name":"web"})");
    plane.fake.route("POST", kApp + "/deploy", {Reply{200, "{}"}});
    // -health /ok appends to the URL, so the probe asks for /live/ok.
    plane.fake.route("GET", "/live/ok", {Reply::text(503, "down")}, Asked::Maybe);
    RunResult r = plane.sb.run(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_THAT(r.out, ::testing::StartsWith("Deployed app_new\n"));
    // Only -strict or -health makes redeploy watch the rollout.
    EXPECT_EQ(plane.fake.requestsTo("GET", kApp + "/status").empty(), !c.watched) << r;
    if (c.exitCode == 7) {
      EXPECT_THAT(r.err, HasSubstr("not live: the URL answered HTTP 503 six times (url_error)"));
    }
  }
}

}  // namespace
}  // namespace vorlik::test
