/*
 * Tests the stage after a build. waitForApp polls the app status until it counts as running or
 * crashing, or until five minutes pass; once running, it goes on to read the ingress URL and probe
 * it, which checkURL does on its own here. explainCrash prints the container's last log lines and
 * the cause they match. Each case uses a fresh WatchEnv with HTTP answers scripted per "METHOD
 * /path" and a clock that only records sleeps, so request counts and pauses are checked exactly.
 */
#include "watch/rollout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/exit_codes.h"
#include "util/json.h"
#include "watch_harness.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kStatus = "GET /api/v1/apps/app_1/status";
const std::string kIngress = "GET /api/v1/apps/app_1/ingress-url";
const std::string kLogs = "GET /api/v1/apps/app_1/logs";
const std::string kProbe = "GET /shop";
const char* kPortDetail =
    "        The container is running but the proxy cannot reach it. That is\n";

std::string statusAnswer(const std::string& status, int ready, int desired = 1) {
  return encodeJson(
      Json{{"status", status}, {"ready_replicas", ready}, {"desired_replicas", desired}});
}

// The other three parts of a snapshot are missing; only the status counts here.
void scriptQuietParts(WatchEnv& w) {
  for (const char* part : {"deployments", "build-log", "events"}) {
    w.http.script(std::string("GET /api/v1/apps/app_1/") + part, {{404, ""}});
  }
}

std::string logsAnswer(int lines, const std::string& first) {
  std::string logs = first + "\n";
  for (int i = 2; i <= lines; ++i) {
    logs += "log line " + std::to_string(i) + "\n";
  }
  return encodeJson(Json{{"logs", logs}});
}

TEST(WaitForApp, RolloutVerdicts) {
  // Any ready replica counts as running, whatever the status word. "RUNNING" in capitals counts
  // even with none ready. CrashLoopBackOff or Unhealthy with none ready fails with exit code 5.
  struct Case {
    const char* name;
    std::vector<FakeHttp::Answer> statuses;
    int exitCode;  // -1: success
    size_t polls;
    std::vector<std::string> want;
  } cases[] = {
      {"ready at once",
       {{200, statusAnswer("pending", 1, 2)}},
       -1,
       1,
       {"      ✓ running (1/2)\n", "[2/3] Live"}},
      {"running in capitals with no ready replica",
       {{200, statusAnswer("pending", 0)}, {200, statusAnswer("RUNNING", 0)}},
       -1,
       2,
       {"      ✓ running (0/1)\n"}},
      {"a ready replica wins over unhealthy",
       {{200, statusAnswer("unhealthy", 1)}},
       -1,
       1,
       {"✓ running (1/1)"}},
      {"crash loop",
       {{200, statusAnswer("pending", 0)}, {200, statusAnswer("CrashLoopBackOff", 0)}},
       5,
       2,
       {"      ✗ the container starts and then exits\n",
        "      · last lines from the container:\n"}},
      {"unhealthy", {{200, statusAnswer("Unhealthy", 0)}}, 5, 1, {"starts and then exits"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEnv w;
    scriptQuietParts(w);
    w.http.script(kStatus, c.statuses);
    // Ingress, probe and logs are scripted so a success can go on through the probe and a failure
    // can print the container's lines.
    w.http.script(kIngress, {{200, R"({"url":"http://web.test/shop"})"}});
    w.http.script(kProbe, {{200, ""}});
    w.http.script(kLogs, {{200, logsAnswer(3, "booting")}});
    Stepper steps(w.env, 3);
    Status err = waitForApp(w.env, steps, w.link);
    if (c.exitCode < 0) {
      EXPECT_FALSE(err) << err->text();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(exitCodeFor(*err), c.exitCode);
      EXPECT_EQ(err->text(), "app is not staying up");
    }
    // Each poll sends one status request and polls are three seconds apart, so n polls mean n-1
    // sleeps; the crash-loop case polls twice and sleeps once.
    EXPECT_EQ(w.http.sentTo(kStatus).size(), c.polls);
    EXPECT_EQ(w.clock.slept,
              std::vector<std::chrono::milliseconds>(c.polls - 1, std::chrono::seconds(3)));
    for (const std::string& want : c.want) {
      EXPECT_THAT(w.out(), HasSubstr(want));
    }
  }
}

TEST(WaitForApp, NotReadyWithinFiveMinutesIsAWarning) {
  WatchEnv w;
  scriptQuietParts(w);
  // This single answer serves every poll, so the app stays pending until the deadline.
  w.http.script(kStatus, {{200, statusAnswer("pending", 0)}});
  // A body of only whitespace counts as no container output.
  w.http.script(kLogs, {{200, R"({"logs":" \n\t"})"}});
  Stepper steps(w.env, 3);
  auto start = w.clock.now();
  ASSERT_FALSE(waitForApp(w.env, steps, w.link));
  // Polls at 0, 3, …, 297 seconds; at 300 the deadline has come.
  EXPECT_EQ(w.http.sentTo(kStatus).size(), 100u);
  // Five minutes is 100 sleeps of 3 s, one more than the 99 gaps between 100 polls: after the poll
  // at 297 s the loop sleeps once more before the deadline ends it.
  EXPECT_EQ(w.clock.now() - start, std::chrono::minutes(5));
  EXPECT_THAT(w.out(), HasSubstr("      ! not ready yet\n"
                                 "      · no container output yet — `vorlik logs` once it has "
                                 "run\n"));
  EXPECT_THAT(w.out(), Not(HasSubstr("✗")));
  // The ingress URL is never requested while the app is not ready.
  EXPECT_TRUE(w.http.sentTo(kIngress).empty());
}

TEST(WaitForApp, StatusRequestFailureIsReturned) {
  WatchEnv w;
  scriptQuietParts(w);
  // The second poll's 404 ends the wait with exit code 1, not the crash code 5, and the body loses
  // its trailing line feed.
  w.http.script(kStatus, {{200, statusAnswer("pending", 0)}, {404, "no such app\n"}});
  Stepper steps(w.env, 3);
  Status err = waitForApp(w.env, steps, w.link);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "status failed: no such app");
  EXPECT_EQ(exitCodeFor(*err), 1);
}

// Any answer below 500, including 404 and 301, counts as live. 5xx answers and transport failures
// (status 0) are retried, up to six attempts with 5 s pauses. Six 5xx answers leave five pauses,
// but six unanswered probes leave six, so a transport failure pauses even after the last attempt.
TEST(CheckURL, ProbeSchedule) {
  struct Case {
    const char* name;
    std::vector<FakeHttp::Answer> probes;
    size_t attempts;
    size_t pauses;
    std::string want;
  } cases[] = {
      {"answers at once",
       {{200, ""}},
       1,
       0,
       "      ✓ http://web.test/shop → HTTP 200\n\n  http://web.test/shop\n\n"},
      {"a 404 is live", {{404, ""}}, 1, 0, "      ✓ http://web.test/shop → HTTP 404\n"},
      {"5xx then 200",
       {{502, ""}, {503, ""}, {200, ""}},
       3,
       2,
       "      ✓ http://web.test/shop → HTTP 200\n"},
      {"transport failures then 200",
       {{0, ""}, {0, ""}, {301, ""}},
       3,
       2,
       "      ✓ http://web.test/shop → HTTP 301\n"},
      {"5xx six times",
       {{500, ""}},
       6,
       5,
       "      ! http://web.test/shop → HTTP 500\n" + std::string(kPortDetail)},
      {"never answers", {{0, ""}}, 6, 6, "      ! http://web.test/shop did not answer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEnv w;
    // The public url is probed even though an internal endpoint is also given.
    w.http.script(kIngress, {{200, R"({"url":"http://web.test/shop","internal_endpoint":"x"})"}});
    w.http.script(kProbe, c.probes);
    w.http.script(kLogs, {{200, logsAnswer(2, "listening on 127.0.0.1:3000")}});
    Stepper steps(w.env, 1);
    ASSERT_FALSE(checkURL(w.env, steps, w.link));
    EXPECT_THAT(w.out(), HasSubstr(c.want));
    auto probes = w.http.sentTo(kProbe);
    ASSERT_EQ(probes.size(), c.attempts);
    EXPECT_EQ(w.clock.slept,
              std::vector<std::chrono::milliseconds>(c.pauses, std::chrono::seconds(5)));
    for (const HttpRequest& p : probes) {
      // A plain request with its own limit: no control-plane credentials go to the app.
      EXPECT_EQ(p.timeout, std::chrono::seconds(15));
      EXPECT_TRUE(p.headers.empty());
    }
    bool failed = c.want.find("✓") == std::string::npos;
    // A failed probe explains the crash: the container's lines and their cause.
    EXPECT_EQ(w.http.sentTo(kLogs).size(), failed ? 1u : 0u);
    if (failed) {
      EXPECT_THAT(w.out(), HasSubstr("      ✗ the app is listening on 127.0.0.1\n"));
    }
  }
}

TEST(Rollout, WaitScaleShortensThePollsThePausesAndTheProbeLimit) {
  struct Case {
    const char* scale;
    std::chrono::milliseconds poll, probePause, probeLimit;
  } cases[] = {
      {"0.01", std::chrono::milliseconds(30), std::chrono::milliseconds(50),
       std::chrono::seconds(1)},
      {"0.5", std::chrono::milliseconds(1500), std::chrono::milliseconds(2500),
       std::chrono::milliseconds(7500)},
      {"2", std::chrono::seconds(3), std::chrono::seconds(5), std::chrono::seconds(15)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    WatchEnv w;
    w.f.vars["VORLIK_WAIT_SCALE"] = c.scale;
    scriptQuietParts(w);
    // Two status answers plus a 502 before a 200 probe give exactly one poll sleep followed by one
    // probe pause.
    w.http.script(kStatus, {{200, statusAnswer("pending", 0)}, {200, statusAnswer("running", 1)}});
    w.http.script(kIngress, {{200, R"({"url":"http://web.test/shop"})"}});
    w.http.script(kProbe, {{502, ""}, {200, ""}});
    Stepper steps(w.env, 3);
    EXPECT_FALSE(waitForApp(w.env, steps, w.link));
    EXPECT_EQ(w.clock.slept, (std::vector<std::chrono::milliseconds>{c.poll, c.probePause}));
    for (const HttpRequest& p : w.http.sentTo(kProbe)) {
      EXPECT_EQ(p.timeout, c.probeLimit);
    }
  }
}

// Without a usable url, nothing is probed and no logs are read. An empty url with an internal
// endpoint reports that endpoint, a missing or non-string url reports no URL yet, and a 500 shows
// the request and the body's error field.
TEST(CheckURL, WithoutAPublicURL) {
  struct Case {
    const char* name;
    FakeHttp::Answer ingress;
    std::string want;
  } cases[] = {
      {"internal only",
       {200, R"({"url":"","internal_endpoint":"web.svc:3000"})"},
       "      ✓ internal only: web.svc:3000\n"},
      {"nothing yet", {200, R"({})"}, "      ! no public URL yet\n"},
      {"undecodable", {200, R"({"url":7,"internal_endpoint":"x"})"}, "      ! no public URL yet\n"},
      {"refused",
       {500, R"({"error":"ingress down"})"},
       "      ! could not read the app URL: GET /api/v1/apps/app_1/ingress-url: ingress down\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEnv w;
    w.http.script(kIngress, {c.ingress});
    Stepper steps(w.env, 1);
    ASSERT_FALSE(checkURL(w.env, steps, w.link));
    EXPECT_EQ(w.out(), "\n[1/1] Live\n" + c.want);
    EXPECT_EQ(w.http.requests.size(), 1u);
  }
}

// A failed log request prints nothing and still returns no error.
TEST(ExplainCrash, TailAndCause) {
  struct Case {
    const char* name;
    FakeHttp::Answer logs;
    std::string want;
  } cases[] = {
      // The cause sits in the first of twenty lines, above the fifteen shown.
      {"cause above the tail",
       {200, logsAnswer(20, "Error: listen EADDRINUSE :::3000")},
       "      · last lines from the container:\n        log line 6\n"},
      {"blank logs",
       {200, R"({"logs":"  \n"})"},
       "      · no container output yet — `vorlik logs` once it has run\n"},
      {"undecodable", {200, "not json"}, "      · no container output yet"},
      {"unreadable", {500, ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEnv w;
    w.http.script(kLogs, {c.logs});
    Stepper steps(w.env, 1);
    ASSERT_FALSE(explainCrash(w.env, steps, w.link));
    if (c.want.empty()) {
      EXPECT_EQ(w.out(), "");
      continue;
    }
    EXPECT_THAT(w.out(), HasSubstr(c.want));
  }
  WatchEnv w;
  w.http.script(kLogs, {{200, logsAnswer(20, "Error: listen EADDRINUSE :::3000")}});
  Stepper steps(w.env, 1);
  ASSERT_FALSE(explainCrash(w.env, steps, w.link));
  std::string out = w.out();
  EXPECT_THAT(out, Not(HasSubstr("log line 5\n")));
  EXPECT_THAT(out, Not(HasSubstr("EADDRINUSE :::3000")));
  EXPECT_THAT(out, HasSubstr("        log line 20\n"
                             "      ✗ the port is already taken inside the container\n"
                             "        Two processes are binding the same port. Start only the "
                             "server.\n"));
}

}  // namespace
}  // namespace vorlik::test
