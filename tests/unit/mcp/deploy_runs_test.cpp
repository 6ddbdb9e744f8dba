// Runs an agent started without waiting: the build lines after a cursor, the phase of an app's
// snapshot, what a run's record tells deploy_status, and the server's runs by handle.
#include "mcp/deploy_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mcp/tool_kit.h"
#include "util/machine.h"

namespace vorlik::test {
namespace {

using Lines = std::vector<std::string>;

TEST(McpDeployRuns, LinesSinceACursorComeOnceAndTheCursorCarriesOn) {
  const Lines log = {"a", "b", "c", "d", "e"};
  struct Case {
    const char* name;
    int64_t first;
    int64_t cursor;
    size_t max;
    Lines want;
    int64_t next;
  } cases[] = {
      {"from the start", 0, 0, 200, {"a", "b", "c", "d", "e"}, 5},
      {"after two read", 0, 2, 200, {"c", "d", "e"}, 5},
      {"all read", 0, 5, 200, {}, 5},
      {"at most max, the cursor where it stopped", 0, 1, 2, {"b", "c"}, 3},
      // A cursor past the end was given for a longer, earlier log: this one is read anew.
      {"past the end", 0, 9, 200, {"a", "b", "c", "d", "e"}, 5},
      // Lines 0 to 99 were let go: the kept ones are lines 100 to 104.
      {"inside the kept lines", 100, 103, 200, {"d", "e"}, 105},
      {"before the kept lines", 100, 40, 200, {"a", "b", "c", "d", "e"}, 105},
      {"negative", 0, -3, 1, {"a"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cursor is absolute: with first=100, a cursor of 103 skips three kept lines and returns d
    // and e with cursor 105 (100 + 5). A cursor before the kept lines or past their end rereads
    // from the first kept line, and a negative one reads from the start, e.g. -3 with max 1 gives
    // "a" and cursor 1.
    LinesRead got = linesSince(log, c.first, c.cursor, c.max);
    EXPECT_EQ(got.lines, c.want);
    EXPECT_EQ(got.cursor, c.next);
  }
  // An empty log with first 0 leaves the cursor at 0.
  EXPECT_EQ(linesSince({}, 0, 0, 200).cursor, 0);
}

TEST(McpDeployRuns, AnAppsSnapshotDecidesOnlyWhatItShows) {
  struct Case {
    const char* build;
    const char* status;
    int64_t ready;
    const char* deployment;
    std::optional<Outcome> outcome;
    std::string title;
    bool probe;
  } cases[] = {
      {"failed", "running", 1, "running", Outcome::BuildFailed, "Build", false},
      {"building", "running", 1, "running", std::nullopt, "Build", false},
      {"queued", "", 0, "", std::nullopt, "Build", false},
      {"success", "CrashLoopBackOff", 0, "running", Outcome::Crashed, "Rollout", false},
      {"success", "Unhealthy", 0, "running", Outcome::Crashed, "Rollout", false},
      // A ready replica wins over an unhealthy status, as in the rollout wait.
      {"success", "unhealthy", 1, "running", std::nullopt, "Live", true},
      {"success", "deploying", 0, "deploying", std::nullopt, "Rollout", false},
      {"success", "running", 1, "deploying", std::nullopt, "Rollout", false},
      {"success", "running", 1, "running", std::nullopt, "Live", true},
      // No build known (an app from an image): the rollout decides.
      {"", "running", 2, "running", std::nullopt, "Live", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.build) + "/" + c.status + "/" + c.deployment);
    // Arguments are build status, app status, ready replicas and deployment status. A failed build
    // decides first. CrashLoopBackOff or Unhealthy with no ready replica is a crash. A deployment
    // still "deploying" keeps the phase at Rollout even with a ready replica. Only a Live phase
    // asks for the URL to be probed.
    AppPhase got = appPhase(c.build, c.status, c.ready, c.deployment);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.title, c.title);
    EXPECT_EQ(got.probe, c.probe);
  }
  // Status 0 maps to NoAnswer; 200 to 499, 404 included, count as live because the app answered;
  // 500 and 502 are a URL error.
  EXPECT_EQ(probedOutcome(0), Outcome::NoAnswer);
  EXPECT_EQ(probedOutcome(200), Outcome::Live);
  EXPECT_EQ(probedOutcome(404), Outcome::Live);
  EXPECT_EQ(probedOutcome(499), Outcome::Live);
  EXPECT_EQ(probedOutcome(500), Outcome::UrlError);
  EXPECT_EQ(probedOutcome(502), Outcome::UrlError);
}

// Plays a deploy's reports into `o`: steps 1 to 7 with the upload accepted in step 7, then the
// build with two lines.
void playDeployToBuild(const RunObserver& o) {
  // A check text and a build line carry terminal escape codes, so the tests below can see them
  // removed.
  o.onStepStart(1, 10, "Account");
  o.onCheck(1, "ok", "signed in as \x1b[1mada\x1b[0m", "");
  o.onStepStart(7, 10, "Upload");
  o.onCheck(7, "ok", "created app app_1", "");
  o.onAccepted("app_1", "shop", "build_1");
  o.onStepStart(8, 10, "Build");
  o.onBuildLog("Step 1/2 : FROM nginx");
  o.onBuildLog("\x1b[31mred\x1b[0m line");
}

TEST(McpDeployRuns, ARecordTellsWhereTheRunIsAndTheBuildsStatus) {
  RunRecord r(RunKind::Deploy, "/work/shop");
  // A fresh record has no step and no outcome, and its build status is empty.
  Json s = r.statusJson(0);
  EXPECT_EQ(s["outcome"], nullptr);
  EXPECT_EQ(s["step"], nullptr);
  EXPECT_EQ(s["build_status"], "");

  playDeployToBuild(*r.observer());
  s = r.statusJson(0);
  EXPECT_EQ(s["step"], 8);
  EXPECT_EQ(s["of"], 10);
  EXPECT_EQ(s["title"], "Build");
  // Accepted with a build id and now in step 8, the build reads as building; the log lines have
  // their escape codes removed, and the cursor counts them.
  EXPECT_EQ(s["build_status"], "building");
  EXPECT_EQ(s["log_lines"], Json::array({"Step 1/2 : FROM nginx", "red line"}));
  EXPECT_EQ(s["cursor"], 2);
  EXPECT_EQ(s["app_id"], "app_1");
  EXPECT_EQ(s["name"], "shop");
  // Reading from cursor 2 gives nothing new.
  EXPECT_EQ(r.statusJson(2)["log_lines"], Json::array());

  r.observer()->onStepStart(9, 10, "Rollout");
  // Moving on to the rollout step turns the build status into success.
  EXPECT_EQ(r.statusJson(2)["build_status"], "success");
  r.observer()->onLiveURL("https://shop.example.test");
  r.finish(Outcome::Live, Json{{"ok", true}, {"name", "shop"}});
  s = r.statusJson(2);
  EXPECT_EQ(s["outcome"], "live");
  EXPECT_EQ(s["url"], "https://shop.example.test");
  EXPECT_EQ(s["result"], (Json{{"ok", true}, {"name", "shop"}}));
  // Findings keep each check's step title, level and text, escape codes removed, in the order they
  // were heard.
  EXPECT_EQ(r.findings(), Json::parse(R"([{"step":"Account","level":"ok","text":"signed in as ada"},
                                          {"step":"Upload","level":"ok","text":"created app app_1"}])"));
}

TEST(McpDeployRuns, AFailedBuildAndARedeployTellTheirBuildStatus) {
  RunRecord failed(RunKind::Deploy, "/work/shop");
  playDeployToBuild(*failed.observer());
  failed.finish(Outcome::BuildFailed, Json::object());
  // Finishing with BuildFailed turns the building status into failed.
  EXPECT_EQ(failed.statusJson(0)["build_status"], "failed");

  // Nothing accepted yet: no build to speak of, even inside later steps.
  RunRecord early(RunKind::Deploy, "/work/shop");
  early.observer()->onStepStart(3, 10, "Build context");
  early.observer()->onStepStart(4, 10, "Upload size");
  EXPECT_EQ(early.statusJson(0)["build_status"], "");

  RunRecord redeploy(RunKind::Redeploy, "/work/shop");
  redeploy.observer()->onAccepted("app_1", "", "");
  redeploy.observer()->onStepStart(1, 2, "Rollout");
  redeploy.observer()->onStepStart(2, 2, "Live");
  // A redeploy accepted without a build id reports no build status, while its title follows the
  // latest step.
  EXPECT_EQ(redeploy.statusJson(0)["build_status"], "");
  EXPECT_EQ(redeploy.statusJson(0)["title"], "Live");
}

TEST(McpDeployRuns, ARecordPassesWhatItHearsOn) {
  std::vector<std::string> heard;
  RunObserver outer;
  outer.onStep = [&](int, int, std::string_view m) { heard.push_back("step " + std::string(m)); };
  outer.onBuildLog = [&](std::string_view l) { heard.push_back("build " + std::string(l)); };
  outer.onAccepted = [&](std::string_view app, std::string_view, std::string_view build) {
    heard.push_back("accepted " + std::string(app) + " " + std::string(build));
  };
  // Given an outer observer, the record forwards each report to it in the order heard.
  RunRecord r(RunKind::Deploy, "/work/shop", &outer);
  r.observer()->onStep(1, 10, "Account");
  r.observer()->onAccepted("app_1", "shop", "build_1");
  r.observer()->onBuildLog("line");
  EXPECT_EQ(heard,
            (std::vector<std::string>{"step Account", "accepted app_1 build_1", "build line"}));
}

TEST(McpDeployRuns, WaitingForTheStartEndsByAcceptanceByTheEndOrByCancelling) {
  RunRecord accepted(RunKind::Deploy, "/f");
  // Acceptance comes from another thread while awaitStart blocks, so the wait must wake on that
  // report.
  std::thread t([&] { accepted.observer()->onAccepted("app_1", "shop", ""); });
  EXPECT_EQ(accepted.awaitStart(CancelToken::create()), RunStart::Accepted);
  t.join();

  RunRecord ended(RunKind::Deploy, "/f");
  ended.finish(Outcome::Failed, Json{{"error", "not signed in"}});
  // A run that ended before any acceptance returns Ended rather than waiting.
  EXPECT_EQ(ended.awaitStart(CancelToken::create()), RunStart::Ended);

  RunRecord waiting(RunKind::Deploy, "/f");
  CancelToken cancel = CancelToken::create();
  // A token cancelled before the call gives Cancelled.
  cancel.cancel();
  EXPECT_EQ(waiting.awaitStart(cancel), RunStart::Cancelled);
}

TEST(McpDeployRuns, RunsAreFoundByHandleAppOrFolderAndStoppingCancelsAndJoinsThem) {
  DeployRuns runs;
  std::atomic<int> cancelledSeen = 0;
  // A run body that sleeps in 5 ms steps until its token is cancelled, counts the cancel, then
  // finishes its record as interrupted.
  auto waitForCancel = [&](RunRecord& r, const CancelToken& cancel) {
    while (cancel.sleepFor(std::chrono::milliseconds(5))) {
    }
    ++cancelledSeen;
    r.finish(Outcome::Interrupted, Json::object());
  };
  auto shop = std::make_shared<RunRecord>(RunKind::Deploy, "/work/shop");
  auto blog = std::make_shared<RunRecord>(RunKind::Deploy, "/work/blog");
  auto shopAgain = std::make_shared<RunRecord>(RunKind::Redeploy, "/work/shop");
  ASSERT_TRUE(runs.start("run_a", shop, waitForCancel));
  ASSERT_TRUE(runs.start("run_b", blog, waitForCancel));
  ASSERT_TRUE(runs.start("run_c", shopAgain, waitForCancel));
  // Both shop runs are accepted for app_shop; the blog run is never accepted, so only its folder
  // can find it.
  shop->observer()->onAccepted("app_shop", "shop", "");
  shopAgain->observer()->onAccepted("app_shop", "shop", "");

  EXPECT_EQ(runs.find("run_b"), blog);
  EXPECT_EQ(runs.find("run_z"), nullptr);
  // The latest of an app's runs, or of a folder's (whose app may not be known yet).
  EXPECT_EQ(runs.latest("app_shop", "")->first, "run_c");
  EXPECT_EQ(runs.latest("", "/work/blog")->first, "run_b");
  // An app id no run has matches nothing, so the folder finds the blog run.
  EXPECT_EQ(runs.latest("app_blog", "/work/blog")->first, "run_b");
  EXPECT_FALSE(runs.latest("app_other", "/work/other"));

  runs.cancel("run_b");
  // The run finishes on its own thread, so the test polls until it has ended.
  while (!blog->ended()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(shop->ended());

  // stop cancels the two runs still going and waits for them, so by its return all three bodies
  // have counted a cancel; afterwards start refuses a new run.
  runs.stop();
  EXPECT_EQ(cancelledSeen, 3);
  EXPECT_TRUE(shop->ended());
  EXPECT_TRUE(shopAgain->ended());
  EXPECT_FALSE(
      runs.start("run_d", std::make_shared<RunRecord>(RunKind::Deploy, "/f"), waitForCancel));
}

TEST(McpDeployRuns, RunHandlesAreFreshAndTheRandomSourcesFailureIsAnError) {
  auto a = newRunHandle(systemRandomBytes);
  auto b = newRunHandle(systemRandomBytes);
  ASSERT_TRUE(a && b);
  // Two draws from the system source must differ, and each is a 36-character handle prefixed
  // "run_".
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 36u);
  EXPECT_TRUE(a->starts_with("run_"));
  auto broken =
      newRunHandle([](std::span<unsigned char>) -> Status { return Error("no entropy"); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "no entropy");
}

TEST(McpRunResults, TheOutcomeDecidesIsErrorAndAnUnconfirmedOneWithoutErrorGetsOne) {
  struct Case {
    const char* outcome;
    bool isError;
  } cases[] = {{"live", false},     {"detached", false}, {"not_ready", true},
               {"url_error", true}, {"failed", true},    {"no such outcome", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // isError follows the outcome: live and detached are successes; not_ready, url_error, failed
    // and any unknown outcome are errors.
    Json r = markedByOutcome(toolResult(Json{{"outcome", c.outcome}}));
    EXPECT_EQ(r["isError"], c.isError);
  }
  // A failure without structured content stays as it is.
  Json failed = toolFailure("boom", 1, "");
  // Without structured content there is no outcome to read, so the failure is returned unchanged.
  EXPECT_EQ(markedByOutcome(failed), failed);

  int code = 0;
  std::string error, next;
  // An unconfirmed outcome with no error yet gets exit status 7, an error naming the reason and
  // the outcome tag, and a remedy that names the CLI.
  failUnconfirmed(Outcome::UrlError, "the URL answered HTTP 502 six times", code, error, next);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(error, "not live: the URL answered HTTP 502 six times (url_error)");
  EXPECT_NE(next.find("vorlik status"), std::string::npos);
  // Told to an agent, the remedy names tools; no error, nothing to tell.
  inAgentWords(code, error, next);
  EXPECT_EQ(error, "not live: the URL answered HTTP 502 six times (url_error)");
  EXPECT_EQ(next.find("vorlik"), std::string::npos) << next;
  EXPECT_NE(next.find("call status"), std::string::npos) << next;
  std::string none, noNext = "kept";
  inAgentWords(0, none, noNext);
  EXPECT_EQ(noNext, "kept");

  // A failure's own error, and a live outcome, are left alone.
  code = 4;
  error = "build failed";
  next = "see the build log";
  // A code and error already set stay as they are; a live outcome sets neither.
  failUnconfirmed(Outcome::BuildFailed, "", code, error, next);
  EXPECT_EQ(code, 4);
  EXPECT_EQ(error, "build failed");
  code = 0;
  error.clear();
  next.clear();
  failUnconfirmed(Outcome::Live, "", code, error, next);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(error, "");

  // waits is true unless "wait" is false, so an empty argument object waits.
  EXPECT_TRUE(waits(Json::object()));
  EXPECT_TRUE(waits(Json{{"wait", true}}));
  EXPECT_FALSE(waits(Json{{"wait", false}}));
}

}  // namespace
}  // namespace vorlik::test
