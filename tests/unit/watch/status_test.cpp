/*
 * Tests the status command. fetchStatusData requests status, deployments, build log and events to
 * fill a StatusData, and only the status request can fail the call. renderFullStatus and
 * renderStatusSummary turn that data into text. runStatusLoopIn reads the folder's link, prints
 * one full view, then on each refresh a summary line plus any new build-log lines, until Ctrl+C or
 * a failed status ends it. The clock moves only by what is slept, so timestamps and sleep lists
 * are exact.
 */
#include "watch/status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_vorlik.h"
#include "util/json.h"
#include "watch_harness.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;

const std::string kStatus = "GET /api/v1/apps/app_1/status";
const std::string kDeployments = "GET /api/v1/apps/app_1/deployments";
const std::string kBuildLog = "GET /api/v1/apps/app_1/build-log";
const std::string kEvents = "GET /api/v1/apps/app_1/events";

// Builds an events body of n Normal events, R1..Rn with messages m1..mn, each with timestamp "t".
std::string eventsAnswer(int n) {
  Json events = Json::array();
  for (int i = 1; i <= n; ++i) {
    events.push_back({{"type", "Normal"},
                      {"reason", "R" + std::to_string(i)},
                      {"message", "m" + std::to_string(i)},
                      {"timestamp", "t"}});
  }
  return encodeJson(Json{{"events", events}});
}

// A 500 from the build log leaves BuildStatus and BuildLog empty despite the values in its body.
// The first deployment listed, dpl_2, is the one reported.
TEST(FetchStatusData, FillsWhatAnswered) {
  WatchEnv w;
  w.http.script(kStatus,
                {{200, R"({"status":"running","ready_replicas":2,"desired_replicas":3})"}});
  w.http.script(kDeployments,
                {{200, R"({"deployments":[{"id":"dpl_2","status":"active"},{"id":"dpl_1"}]})"}});
  w.http.script(kBuildLog, {{500, R"({"log":"hidden","status":"x"})"}});
  w.http.script(kEvents, {{200, eventsAnswer(2)}});
  auto s = fetchStatusData(w.env, w.link);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->Status, "running");
  EXPECT_EQ(s->ReadyReplicas, 2);
  EXPECT_EQ(s->DesiredReplicas, 3);
  EXPECT_EQ(s->DepID, "dpl_2");
  EXPECT_EQ(s->DepStatus, "active");
  EXPECT_EQ(s->BuildStatus, "");
  EXPECT_EQ(s->BuildLog, "");
  ASSERT_EQ(s->Events.size(), 2u);
  EXPECT_EQ(s->Events[1].Reason, "R2");
  EXPECT_EQ(s->Events[1].Timestamp, "t");
}

// The error is "status failed: " plus the body, trimmed, with each line break and the blanks
// around it folded into one space. Blanks within a line stay, as in "Payload  Too Big". A
// transport failure keeps its own text with no prefix.
TEST(FetchStatusData, StatusRequestDecides) {
  struct Case {
    FakeHttp::Answer status;
    std::string error;
  } cases[] = {
      {{404, "  app not found \n"}, "status failed: app not found"},
      {{500, ""}, "status failed: "},
      {{502, "<h1>Bad\n   Gateway</h1>\r\n<p>nginx</p>\n"},
       "status failed: <h1>Bad Gateway</h1> <p>nginx</p>"},
      {{413, "Payload  Too Big"}, "status failed: Payload  Too Big"},
      {{0, ""}, "connection refused"},
  };
  for (const Case& c : cases) {
    WatchEnv w;
    w.http.script(kStatus, {c.status});
    auto s = fetchStatusData(w.env, w.link);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.error);
    // Nothing else is asked once the status request failed.
    EXPECT_EQ(w.http.requests.size(), 1u);
  }
}

TEST(RenderFullStatus, Views) {
  struct Case {
    const char* name;
    StatusData s;
    std::string want;
  } cases[] = {
      {"no deployment: build skipped even with a log",
       {.Status = "pending", .DesiredReplicas = 1, .BuildStatus = "building", .BuildLog = "a\n"},
       "Status: pending (0/1 replicas ready)\n"},
      {"deployment, build and a log ending in a line feed",
       {.Status = "running",
        .ReadyReplicas = 1,
        .DesiredReplicas = 1,
        .DepID = "dpl_1",
        .DepStatus = "active",
        .BuildStatus = "success",
        .BuildLog = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n"},
       "Status: running (1/1 replicas ready)\n"
       "Deployment: dpl_1  status=active\n"
       "Build:   success\n"
       "Build log (last 10 lines):\n"
       "  3\n  4\n  5\n  6\n  7\n  8\n  9\n  10\n  11\n  12\n"},
      {"deployment without build status or log",
       {.Status = "running", .DepID = "dpl_1"},
       "Status: running (0/0 replicas ready)\nDeployment: dpl_1  status=\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEnv w;
    EXPECT_EQ(renderFullStatus(w.env, c.s), c.want);
  }
}

// Of seven events, only the last five, R3 to R7, are shown, oldest first.
TEST(RenderFullStatus, LastFiveEventsInOrderReceived) {
  WatchEnv w;
  StatusData s{.Status = "running"};
  for (int i = 1; i <= 7; ++i) {
    s.Events.push_back({"Warning", "R" + std::to_string(i), "m" + std::to_string(i), "t"});
  }
  EXPECT_EQ(renderFullStatus(w.env, s),
            "Status: running (0/0 replicas ready)\nEvents:\n"
            "  [Warning] R3: m3\n  [Warning] R4: m4\n  [Warning] R5: m5\n"
            "  [Warning] R6: m6\n  [Warning] R7: m7\n");
}

// With colour on, each value sits inside an escape sequence and every log line is dimmed. The log
// is shown even without a build status, and an empty StatusData still prints every summary label.
TEST(RenderFullStatus, PaintsValuesAndDimsLogLines) {
  WatchEnv w(true);
  StatusData s{.Status = "running", .DepID = "dpl_1", .DepStatus = "failed", .BuildLog = "x"};
  EXPECT_EQ(renderFullStatus(w.env, s),
            "Status: \x1b[32mrunning\x1b[0m (0/0 replicas ready)\n"
            "Deployment: \x1b[36mdpl_1\x1b[0m  status=\x1b[31mfailed\x1b[0m\n"
            "Build log (last 10 lines):\n  \x1b[2mx\x1b[0m\n");
  EXPECT_EQ(renderStatusSummary(w.env, StatusData{}),
            "Status:  (0/0)  Deployment:  status=  Build: \n");
}

// The status loop in a linked folder, from the first refresh to its end.
struct StatusLoop : ::testing::Test {
  // The link file lets runStatusLoopIn find app_1. Deployments and events give the same answer on
  // every refresh.
  void SetUp() override {
    dir.write(".vorlik/config.json", R"({"project_id":"proj_1","app_id":"app_1","name":"web"})");
    w.http.script(kDeployments, {{200, R"({"deployments":[{"id":"dpl_1","status":"active"}]})"}});
    w.http.script(kEvents, {{200, eventsAnswer(1)}});
  }
  TempDir dir;
  WatchEnv w;
};

TEST_F(StatusLoop, NewLinesOnceThenStoppedOnCtrlC) {
  w.http.script(kStatus, {{200, R"({"status":"pending","desired_replicas":1})"}});
  w.http.script(kBuildLog, {{200, R"({"status":"building","log":"a\nb\n"})"},
                            {200, R"({"status":"building","log":"a\nb\nc\n"})"},
                            {200, R"({"status":"building","log":"a\nb\nc\n"})"},
                            {200, R"({"status":"success","log":"x\n"})"}});
  // The fourth sleep raises Ctrl+C, so it never advances the clock and the loop ends after four
  // refreshes.
  w.clock.interruptAtSleep = 4;
  ASSERT_FALSE(runStatusLoopIn(w.env, dir.path()));
  std::string out = w.out();
  // Local time of day; the clock only moves by the three seconds slept between refreshes.
  auto stamp = [&](int refresh) {
    // Three completed sleeps put refresh k 3*(3-k) seconds before the final clock; refresh 0 is 9
    // s back.
    time_t secs = std::chrono::system_clock::to_time_t(w.clock.t) - time_t{3} * (3 - refresh);
    struct tm local = {};
    localtime_r(&secs, &local);
    char buf[32];
    strftime(buf, sizeof buf, "\n--- %H:%M:%S ---\n", &local);
    return std::string(buf);
  };
  // Each later refresh prints only log lines past those already shown: "c" once, then nothing
  // while the log is unchanged or replaced by a shorter one.
  EXPECT_EQ(out, "Watching status (Ctrl+C to stop).\n" + stamp(0) +
                     "Status: pending (0/1 replicas ready)\n"
                     "Deployment: dpl_1  status=active\n"
                     "Build:   building\n"
                     "Build log (last 10 lines):\n  a\n  b\n"
                     "Events:\n  [Normal] R1: m1\n" +
                     stamp(1) +
                     "Status: pending (0/1)  Deployment: dpl_1 status=active  Build: building\n"
                     "  c\n" +
                     stamp(2) +
                     "Status: pending (0/1)  Deployment: dpl_1 status=active  Build: building\n" +
                     stamp(3) +
                     "Status: pending (0/1)  Deployment: dpl_1 status=active  Build: success\n"
                     "\nStopped.\n");
  EXPECT_EQ(w.clock.slept, std::vector<std::chrono::milliseconds>(4, std::chrono::seconds(3)));
  // No interrupt is left pending once the loop has stopped.
  EXPECT_FALSE(interruptToken().cancelled());
}

TEST_F(StatusLoop, FailedStatusEndsTheLoop) {
  w.http.script(kStatus, {{200, R"({"status":"running"})"}, {404, R"({"error":"gone"})"}});
  w.http.script(kBuildLog, {{404, ""}});
  Status err = runStatusLoopIn(w.env, dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), R"(status failed: {"error":"gone"})");
  EXPECT_THAT(w.out(), HasSubstr("Status: running (0/0 replicas ready)\n"));
  EXPECT_EQ(w.http.sentTo(kStatus).size(), 2u);
}

TEST_F(StatusLoop, CtrlCDuringARequestStops) {
  w.http.script(kStatus, {{200, R"({"status":"running"})"}});
  w.http.script(kBuildLog, {{404, ""}});
  // Ctrl+C arrives during the second refresh's deployments request, so that refresh stops before
  // events: two status requests but one events request.
  w.http.interruptOn(kDeployments, 2);
  ASSERT_FALSE(runStatusLoopIn(w.env, dir.path()));
  EXPECT_THAT(w.out(), ::testing::EndsWith("\nStopped.\n"));
  EXPECT_EQ(w.http.sentTo(kStatus).size(), 2u);
  EXPECT_EQ(w.http.sentTo(kEvents).size(), 1u);
}

// Each refresh takes 1.2 ms and the clock starts 0.7 ms into a second: every sleep to the next
// tick has a fraction of a millisecond, and the loop still refreshes once per tick.
TEST_F(StatusLoop, OneRefreshPerTickWhenTheSleepHasAFractionOfAMillisecond) {
  using namespace std::chrono_literals;
  w.clock.t += 700us;
  const auto start = w.clock.t;
  w.http.answer = [&](const HttpRequest& r) -> Result<HttpResponse> {
    w.clock.t += 300us;
    std::string key = requestKey(r);
    if (key == kStatus) {
      return HttpResponse{200, "OK", R"({"status":"running","desired_replicas":1})"};
    }
    if (key == kBuildLog) {
      return HttpResponse{200, "OK", R"({"status":"success","log":""})"};
    }
    if (key == kDeployments) {
      return HttpResponse{200, "OK", R"({"deployments":[]})"};
    }
    return HttpResponse{200, "OK", R"({"events":[]})"};
  };
  w.clock.interruptAtSleep = 4;
  ASSERT_FALSE(runStatusLoopIn(w.env, dir.path()));
  // Each refresh sends four requests of 0.3 ms, 1.2 ms in all, so the first ends at 1.9 ms. The
  // wait to the tick at 3000.7 ms is 2998.8 ms, rounded up to 2999 ms, and each later tick works
  // out the same way. In total, 3 × 2999 ms plus 4 × 1.2 ms gives 9001.8 ms.
  EXPECT_EQ(w.clock.slept, std::vector<std::chrono::milliseconds>(4, 2999ms));
  EXPECT_EQ(w.http.sentTo(kStatus).size(), 4u);
  std::string out = w.out();
  size_t summaries = 0;
  for (size_t at = out.find("Status: running (0/1)  "); at != std::string::npos;
       at = out.find("Status: running (0/1)  ", at + 1)) {
    ++summaries;
  }
  // The first refresh prints the full view, so only the three later refreshes print a summary
  // line.
  EXPECT_EQ(summaries, 3u);
  // Three whole sleeps and four refreshes: each refresh starts just after its tick.
  EXPECT_EQ(w.clock.t - start, std::chrono::microseconds(9'001'800));
}

TEST(StatusLoopLink, UnlinkedFolderFailsEvenWithApp) {
  TempDir dir;
  WatchEnv w;
  // An app override does not stand in for a missing link: the call fails before sending any
  // request.
  w.env.options.appOverride = "app_9";
  Status err = runStatusLoopIn(w.env, dir.path());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "no .vorlik/config.json in this directory; run 'vorlik deploy' first");
  EXPECT_TRUE(w.http.requests.empty());
}

}  // namespace
}  // namespace vorlik::test
