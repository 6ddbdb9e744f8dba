// `vorlik status` end to end: the full view, the refreshes and the ways it ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "support/fake_control_plane.h"
#include "support/run_vorlik.h"
#include "support/signed_in.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Signed in and linked to app_1. The deployments and events are asked for after the status
// request, so they are scripted only when it answers.
struct Linked : SignedIn {
  // Passing false leaves the deployments and events unscripted, because a run whose status request
  // never answers would never ask for them and the fake would report their replies as unused.
  explicit Linked(bool statusAnswers = true) {
    sb.work.write(".vorlik/config.json",
                  R"({"project_id":"proj_1","app_id":"app_1","name":"web"})");
    if (!statusAnswers) {
      return;
    }
    fake.route("GET", "/api/v1/apps/app_1/deployments",
               {Reply{200, R"({"deployments":[{"id":"dpl_7","status":"active"}]})"}});
    fake.route(
        "GET", "/api/v1/apps/app_1/events",
        {Reply{200, R"({"events":[{"type":"Normal","reason":"Pulled","message":"image ok"}]})"}});
  }
};

TEST(StatusE2E, FullViewThenSummariesUntilTheAppIsGone) {
  Linked s;
  // Three status replies: two running answers and then a 404, so the run draws two views and ends
  // on the third request.
  s.fake.route("GET", "/api/v1/apps/app_1/status",
               {Reply{200, R"({"status":"running","ready_replicas":1,"desired_replicas":1})"},
                Reply{200, R"({"status":"running","ready_replicas":1,"desired_replicas":1})"},
                Reply::text(404, "app app_1 not found\n")});
  // The second build-log reply repeats the first two lines and adds "three"; the expected output
  // below shows only "three" on the second refresh, so lines already shown are not printed again.
  s.fake.route("GET", "/api/v1/apps/app_1/build-log",
               {Reply{200, R"({"status":"building","log":"one\ntwo\n"})"},
                Reply{200, R"({"status":"success","log":"one\ntwo\nthree\n"})"}});
  RunResult r = s.sb.run({"status"});
  // The 404 body text becomes the error message and the exit code is 1, not the 0 that Ctrl+C
  // gives.
  ASSERT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, "status failed: app app_1 not found\n");
  // Matches a clock time such as "14:05:09"; one stamp appears before each status request,
  // including the third, whose 404 ends the run.
  std::string stamp = "\n--- [0-2][0-9]:[0-5][0-9]:[0-5][0-9] ---\n";
  // The first view is the full one, with replica counts, deployment, build, the log tail and
  // events; the second is the one-line summary followed by new log lines.
  EXPECT_THAT(r.out, MatchesRegex("Watching status \\(Ctrl\\+C to stop\\)\\.\n" + stamp +
                                  "Status: running \\(1/1 replicas ready\\)\n"
                                  "Deployment: dpl_7  status=active\n"
                                  "Build:   building\n"
                                  "Build log \\(last 10 lines\\):\n  one\n  two\n"
                                  "Events:\n  \\[Normal\\] Pulled: image ok\n" +
                                  stamp +
                                  "Status: running \\(1/1\\)  Deployment: dpl_7 status=active  "
                                  "Build: success\n  three\n" +
                                  stamp));
  // Every request names the linked app's project.
  for (const auto& req : s.fake.requests()) {
    // Holds for the deployments, events and build-log requests too, not only the status ones.
    EXPECT_EQ(req.header("x-project-id"), "proj_1") << req.target;
  }
}

TEST(StatusE2E, CtrlCStops) {
  Linked s;
  // A single reply is repeated for every later request, so each refresh sees "pending" until the
  // interrupt.
  s.fake.route("GET", "/api/v1/apps/app_1/status", {Reply{200, R"({"status":"pending"})"}});
  // The step waits for the events line, which is printed only after a full view, and then sends
  // SIGINT instead of typing.
  RunResult r = s.sb.runPty(
      {"status"}, {.steps = {Step{.waitFor = "[Normal] Pulled: image ok\n", .signal = SIGINT}},
                   .timeout = std::chrono::seconds(30)});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(r.terminal.ends_with("\nStopped.\n")) << r;
}

TEST(StatusE2E, CtrlCDuringARequestThatNeverAnswers) {
  Linked s(/*statusAnswers=*/false);
  // Five minutes is far beyond the 30-second run limit, so only the interrupt can end this run in
  // time.
  s.fake.route("GET", "/api/v1/apps/app_1/status",
               {Reply::delayed(std::chrono::minutes(5), Reply{200, R"({"status":"pending"})"})});
  // The until check looks for a recorded status request, which ties the interrupt to the moment
  // that request is still outstanding.
  RunResult r = s.sb.runPty(
      {"status"},
      {.steps = {Step{
           .waitFor = "Watching status",
           .signal = SIGINT,
           .until =
               [&] { return !s.fake.requestsTo("GET", "/api/v1/apps/app_1/status").empty(); }}},
       .timeout = std::chrono::seconds(30)});
  ASSERT_EQ(r.exitCode, 0) << r;
  EXPECT_TRUE(r.terminal.ends_with("\nStopped.\n")) << r;
}

TEST(StatusE2E, UnlinkedFolderFailsEvenWithApp) {
  SignedIn s;
  // The -app flag does not stand in for the linked folder: the run fails before any request
  // reaches the fake.
  RunResult r = s.sb.run({"status", "-app", "app_1"});
  ASSERT_EQ(r.exitCode, 1) << r;
  EXPECT_EQ(r.err, "no .vorlik/config.json in this directory; run 'vorlik deploy' first\n");
  EXPECT_TRUE(s.fake.requests().empty());
}

}  // namespace
}  // namespace vorlik::test
