/*
 * Tests the build-watch step against a WatchEnv, whose fake HTTP gives scripted answers per
 * request key and whose fake clock records sleeps instead of waiting. watchBuild polls the build
 * log every two seconds and prints only the lines it has not printed yet. During a silence it adds
 * a waiting note, and on failure it prints a verdict with an optional tail and a known-cause hint.
 * On success it hands over to the rollout and live-URL checks, numbered by the Stepper. Timeouts,
 * request errors and Ctrl+C each end the watch in their own way, and the tests check output text,
 * request counts, sleeps and exit codes.
 */
#include "watch/build_watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/exit_codes.h"
#include "util/json.h"
#include "util/text.h"
#include "watch/rollout.h"
#include "watch_harness.h"

namespace vorlik::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Method plus path, the key under which the fake HTTP scripts answers and records sent requests.
const std::string kBuildLog = "GET /api/v1/apps/app_1/build-log";
const std::string kStatus = "GET /api/v1/apps/app_1/status";
const std::string kIngress = "GET /api/v1/apps/app_1/ingress-url";
const std::string kLogs = "GET /api/v1/apps/app_1/logs";

// A body in the build-log endpoint's shape: a status word and the whole log so far.
std::string buildAnswer(const std::string& status, const std::string& log) {
  return encodeJson(Json{{"status", status}, {"log", log}});
}

// A rollout that is ready at once and a URL that answers.
void scriptHealthyRollout(WatchEnv& w) {
  // Deployments and events answer 404 here, yet the rollout still reports running. The GET /
  // answer gives the "→ HTTP 200" live line.
  w.http.script(kStatus,
                {{200, R"({"status":"running","ready_replicas":1,"desired_replicas":1})"}});
  w.http.script("GET /api/v1/apps/app_1/deployments", {{404, ""}});
  w.http.script("GET /api/v1/apps/app_1/events", {{404, ""}});
  w.http.script(kIngress, {{200, R"({"url":"https://web.example.test/"})"}});
  w.http.script("GET /", {{200, "hello"}});
}

// printNewLines prints log lines from index `shown` on, each indented eight spaces, and returns
// how many it printed. Trailing line feeds are dropped, an all-blank log counts as no lines, and
// an inner empty line counts. A log shorter than `shown` prints nothing. For example, "a\nb\nc\n"
// with shown 2 prints "c" and returns 1.
TEST(PrintNewLines, PrintsOnlyWhatIsNew) {
  struct Case {
    const char* name;
    std::string log;
    int shown;
    int want;
    std::string out;
  } cases[] = {
      {"empty", "", 0, 0, ""},
      {"blank", " \n\t\n\n", 0, 0, ""},
      {"trailing line feeds dropped", "a\nb\n\n\n", 0, 2, "        a\n        b\n"},
      {"inner empty line kept", "a\n\nb", 0, 3, "        a\n        \n        b\n"},
      {"from the count on", "a\nb\nc\n", 2, 1, "        c\n"},
      {"nothing new", "a\nb\n", 2, 0, ""},
      {"shorter log", "x\n", 3, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEnv w;
    EXPECT_EQ(printNewLines(w.env, c.log, c.shown), c.want);
    EXPECT_EQ(w.out(), c.out);
  }
}

// With colour on, the dim and reset codes go inside the eight-space indent, around the text of
// each line.
TEST(PrintNewLines, DimsEachLineWhenColourIsOn) {
  WatchEnv w(true);
  EXPECT_EQ(printNewLines(w.env, "one\ntwo", 0), 2);
  EXPECT_EQ(w.out(), "        \x1b[2mone\x1b[0m\n        \x1b[2mtwo\x1b[0m\n");
}

// Scripted answers are used up one per call. A non-2xx status becomes "build log: <code>
// <reason>", and a body that is not the expected object fails in JSON decoding.
TEST(FetchBuildLog, StatusLineOnRefusal) {
  WatchEnv w;
  w.http.script(kBuildLog, {{404, R"({"error":"no build"})"}, {503, ""}, {200, "[1]"}});
  for (const char* want : {"build log: 404 Not Found", "build log: 503 Service Unavailable",
                           "json: cannot unmarshal"}) {
    auto r = fetchBuildLog(w.env, w.link);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(want));
  }
  // The link's project goes out as the project header.
  const HttpRequest sent = w.http.sentTo(kBuildLog).front();
  bool hasProject = false;
  for (const auto& [k, v] : sent.headers) {
    hasProject = hasProject || (k == "X-Project-ID" && v == "proj_1");
  }
  EXPECT_TRUE(hasProject);
}

// With n set to 7, the steps that follow are numbered 8, 9 and 10 of 10. Success on the first poll
// means the clock never sleeps.
TEST(WatchBuild, SuccessOnFirstPollGoesStraightToRollout) {
  WatchEnv w;
  w.http.script(kBuildLog, {{200, buildAnswer("success", "step 1\nstep 2\n")}});
  scriptHealthyRollout(w);
  Stepper steps(w.env, 10);
  steps.n = 7;
  ASSERT_FALSE(watchBuild(w.env, steps, w.link));
  EXPECT_EQ(w.out(),
            "\n[8/10] Build\n"
            "        step 1\n        step 2\n"
            "      ✓ built\n"
            "\n[9/10] Rollout\n"
            "      ✓ running (1/1)\n"
            "\n[10/10] Live\n"
            "      ✓ https://web.example.test/ → HTTP 200\n"
            "\n  https://web.example.test/\n\n");
  EXPECT_TRUE(w.clock.slept.empty());
}

// Status words are matched exactly. "queued" counts as still building, and so do "Success" and
// "FAILED": all twelve answers are polled before "failed" ends it. A blank log line (" \n") counts
// as quiet. Once any line has appeared, the note never comes back.
TEST(WatchBuild, QuietPollsAndGrowingLog) {
  struct Case {
    const char* name;
    std::vector<FakeHttp::Answer> answers;
    int notes;
    std::string out;  // what the log lines add up to
  } cases[] = {
      {"quiet for eleven polls",
       {{200, buildAnswer("building", "")},
        {200, buildAnswer("building", "")},
        {200, buildAnswer("building", "")},
        {200, buildAnswer("building", " \n")},
        {200, buildAnswer("queued", "")},
        {200, buildAnswer("building", "")},
        {200, buildAnswer("building", "")},
        {200, buildAnswer("building", "")},
        {200, buildAnswer("building", "")},
        {200, buildAnswer("building", "")},
        {200, buildAnswer("building", "")},
        {200, buildAnswer("failed", "boom")}},
       2,
       "        boom\n"},
      {"one line stops the note for good",
       {{200, buildAnswer("building", "")},
        {200, buildAnswer("building", "a\n")},
        {200, buildAnswer("building", "a\n")},
        {200, buildAnswer("building", "a\n")},
        {200, buildAnswer("building", "a\n")},
        {200, buildAnswer("building", "a\n")},
        {200, buildAnswer("building", "a\n")},
        {200, buildAnswer("building", "a\n")},
        {200, buildAnswer("building", "a\n")},
        {200, buildAnswer("Success", "a\nb\n")},
        {200, buildAnswer("FAILED", "a\nb\n")},
        {200, buildAnswer("failed", "a\nb\nc\n")}},
       0,
       "        a\n        b\n        c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEnv w;
    w.http.script(kBuildLog, c.answers);
    Stepper steps(w.env, 10);
    Status err = watchBuild(w.env, steps, w.link);
    ASSERT_TRUE(err);
    EXPECT_EQ(exitCodeFor(*err), 4);
    EXPECT_EQ(err->text(), "build failed");
    std::string out = w.out();
    // Counts how often the waiting note appears in the printed output.
    int notes = 0;
    for (size_t at = out.find("waiting for the builder…"); at != std::string::npos;
         at = out.find("waiting for the builder…", at + 1)) {
      ++notes;
    }
    EXPECT_EQ(notes, c.notes) << out;
    std::string logText;
    for (const std::string& line : split(out, '\n')) {
      // Log lines carry exactly eight leading spaces. Steps, notes and verdicts use other indents,
      // so this filter keeps log lines only.
      if (line.starts_with("        ") && !line.starts_with("         ")) {
        logText += line + "\n";
      }
    }
    EXPECT_EQ(logText, c.out) << out;
    EXPECT_EQ(w.http.sentTo(kBuildLog).size(), c.answers.size());
    // Two seconds between polls, none after the last.
    EXPECT_EQ(w.clock.slept, std::vector<std::chrono::milliseconds>(c.answers.size() - 1,
                                                                    std::chrono::seconds(2)));
  }
}

// Fifteen quiet polls give a note after every fifth one, read here from the Stepper's entries
// rather than the text.
TEST(WatchBuild, QuietNoteOnEveryFifthQuietPoll) {
  WatchEnv w;
  std::vector<FakeHttp::Answer> answers(15, {200, buildAnswer("building", "")});
  answers.push_back({200, buildAnswer("failed", "")});
  w.http.script(kBuildLog, answers);
  Stepper steps(w.env, 10);
  ASSERT_TRUE(watchBuild(w.env, steps, w.link));
  int notes = 0;
  for (const Entry& e : steps.entries) {
    notes += e.Text == "waiting for the builder…" ? 1 : 0;
  }
  EXPECT_EQ(w.http.sentTo(kBuildLog).size(), 16u);
  EXPECT_EQ(notes, 3);  // polls 5, 10 and 15
}

// A 25-line log has already been shown in full, so no tail follows the verdict. A 30-line log
// repeats its last 25 lines, 6 to 30. A recognised line in the log gives a specific cause and fix.
// Otherwise a generic note points back to the log.
TEST(WatchBuild, FailedBuildTailAndCause) {
  struct Case {
    const char* name;
    int lines;
    std::string lastLine;
    bool tail;
    std::string verdict;
  } cases[] = {
      {"short log, known cause", 25, "npm ERR! `npm ci` can only install with a package-lock",
       false,
       "      ✗ `npm ci` needs a lockfile this project does not have\n"
       "        Commit package-lock.json, or change that line to `npm install`.\n"},
      {"long log, no known cause", 30, "exit status 1", true,
       "      · no known cause for this one — the last lines above are the build's own words.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEnv w;
    std::string log;
    // Builds lines-1 numbered lines and then the last line, for `lines` lines in all. The extra
    // blank line after it is dropped as trailing.
    for (int i = 1; i < c.lines; ++i) {
      log += "line " + std::to_string(i) + "\n";
    }
    log += c.lastLine + "\n\n";
    w.http.script(kBuildLog, {{200, buildAnswer("failed", log)}});
    Stepper steps(w.env, 10);
    Status err = watchBuild(w.env, steps, w.link);
    ASSERT_TRUE(err);
    EXPECT_EQ(exitCodeFor(*err), 4);
    std::string out = w.out();
    size_t verdict = out.find("      ✗ build failed\n");
    ASSERT_NE(verdict, std::string::npos) << out;
    std::string after = out.substr(verdict);
    if (c.tail) {
      // The last 25 of 30 lines: line 5 is left out, line 6 opens the tail.
      EXPECT_THAT(after, HasSubstr("      · last 25 lines of the build:\n        line 6\n"));
      EXPECT_THAT(after, Not(HasSubstr("line 5\n")));
      EXPECT_THAT(after, HasSubstr("        " + c.lastLine + "\n\n" + c.verdict));
    } else {
      EXPECT_EQ(after.find("last 25 lines"), std::string::npos);
      EXPECT_THAT(after, HasSubstr("✗ build failed\n\n" + c.verdict));
    }
  }
}

// The single scripted answer keeps repeating. Polls run at 0, 2, …, 1200 seconds, 601 in all, and
// the sleep after the last reaches 1202 s, past the deadline. Giving up this way is not an error.
TEST(WatchBuild, GivesUpAfterTwentyMinutes) {
  WatchEnv w;
  w.http.script(kBuildLog, {{200, buildAnswer("building", "")}});
  Stepper steps(w.env, 10);
  auto start = w.clock.now();
  ASSERT_FALSE(watchBuild(w.env, steps, w.link));
  // Polls at 0, 2, …, 1200 seconds; the first look past the deadline ends the watch.
  EXPECT_EQ(w.http.sentTo(kBuildLog).size(), 601u);
  EXPECT_EQ(w.clock.now() - start, std::chrono::seconds(1202));
  EXPECT_THAT(w.out(), HasSubstr("      ! still building after 20m0s — leaving it running\n"
                                 "        Run `vorlik status` to pick it back up.\n"));
}

// The second answer makes the fake request fail with "connection refused". That ends the watch
// with exit code 1, unlike the code 4 for a failed build.
TEST(WatchBuild, RequestErrorsEndTheWatch) {
  WatchEnv w;
  w.http.script(kBuildLog, {{200, buildAnswer("building", "a\n")}, {0, ""}});
  Stepper steps(w.env, 10);
  Status err = watchBuild(w.env, steps, w.link);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text(), "connection refused");
  EXPECT_EQ(exitCodeFor(*err), 1);
}

// Ctrl+C during the third request, or during the second sleep, stops the watch without an error.
// Afterwards the interrupt token must be clear again and abandonOnInterrupt reset.
TEST(WatchBuild, CtrlCStopsWatchingAndSucceeds) {
  struct Case {
    const char* name;
    int interruptOnPoll;   // Ctrl+C while this build-log request is in flight (0: none)
    int interruptAtSleep;  // or during this sleep (0: none)
    size_t polls;
  } cases[] = {
      {"request in flight", 3, 0, 3},
      {"between polls", 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchEnv w;
    w.http.script(kBuildLog, {{200, buildAnswer("building", "a\n")}});
    if (c.interruptOnPoll > 0) {
      w.http.interruptOn(kBuildLog, c.interruptOnPoll);
    }
    w.clock.interruptAtSleep = c.interruptAtSleep;
    Stepper steps(w.env, 10);
    ASSERT_FALSE(watchBuild(w.env, steps, w.link));
    EXPECT_EQ(w.http.sentTo(kBuildLog).size(), c.polls);
    EXPECT_THAT(w.out(), HasSubstr("        a\n\n      · stopped watching — the build carries on. "
                                   "`vorlik status` picks it back up.\n"));
    // The catch is over and nothing is left pending.
    EXPECT_FALSE(interruptToken().cancelled());
    EXPECT_FALSE(w.env.abandonOnInterrupt);
  }
}

// The Stepper starts at 0, so Build is 1/10 and Rollout is 2/10. The pending status keeps the
// rollout polling until the interrupt on its second status request.
TEST(WatchBuild, CtrlCDuringRolloutRequestEndsLikeCtrlC) {
  WatchEnv w;
  w.http.script(kBuildLog, {{200, buildAnswer("success", "")}});
  scriptHealthyRollout(w);
  w.http.script(kStatus, {{200, R"({"status":"pending"})"}});
  w.http.interruptOn(kStatus, 2);
  Stepper steps(w.env, 10);
  ASSERT_FALSE(watchBuild(w.env, steps, w.link));
  EXPECT_EQ(w.http.sentTo(kStatus).size(), 2u);
  EXPECT_THAT(w.out(), HasSubstr("[2/10] Rollout\n\n      · stopped watching"));
  EXPECT_FALSE(interruptToken().cancelled());
}

// Requests made during the watch carry env.cancel. A direct fetchBuildLog call afterwards carries
// no cancel handle.
TEST(WatchBuild, RequestsOutsideTheWatchAreNotAbandoned) {
  WatchEnv w;
  w.http.script(kBuildLog, {{200, buildAnswer("failed", "")}});
  Stepper steps(w.env, 10);
  ASSERT_TRUE(watchBuild(w.env, steps, w.link));
  for (const HttpRequest& r : w.http.requests) {
    EXPECT_EQ(r.cancel, w.env.cancel) << r.url;
  }
  w.http.requests.clear();
  (void)fetchBuildLog(w.env, w.link);
  ASSERT_EQ(w.http.requests.size(), 1u);
  EXPECT_FALSE(w.http.requests[0].cancel);
}

}  // namespace
}  // namespace vorlik::test
