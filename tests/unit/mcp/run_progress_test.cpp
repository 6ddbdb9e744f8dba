// A run's step reports as MCP progress and log lines.
#include "mcp/run_progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_env.h"

namespace vorlik::test {
namespace {

// The rows run in order against one RunProgress, so each expectation depends on the state left by
// the rows before it. Step n of t reports n-1 as its base; later reports within the step add a
// fraction below 1, and a value not strictly above the last one sent gives nullopt. The upload
// rows trace this: 4194304 of 41943040 gives 6.5, 5000000 gives nothing, 12897485 gives 6+2/3, the
// full size gives 6.75, and repeating it gives nothing.
TEST(McpRunProgress, EachReportIsWorthMoreThanTheLastWithinItsStep) {
  RunProgress p;
  struct Case {
    std::function<std::optional<ProgressReport>()> report;
    std::optional<ProgressReport> want;
  } cases[] = {
      // A line before any step, or an upload outside one, moves nothing.
      {[&] { return p.step(0, 10, "stray"); }, std::nullopt},
      {[&] { return p.upload(10, 100); }, std::nullopt},
      {[&] { return p.buildLine(); }, std::nullopt},
      {[&] { return p.step(1, 10, "Account"); }, ProgressReport{0, 10, "[1/10] Account"}},
      {[&] {
         // The OSC title sequence and its bell terminator are removed before the line is appended
         // to the step title after an em dash, and this first detail line lifts step 1 from 0 to
         // 0.5.
         return p.step(1, 10,
                       "signed in as \x1b]0;x\x07"
                       "ada@example.com");
       },
       ProgressReport{0.5, 10, "[1/10] Account — signed in as ada@example.com"}},
      {[&] { return p.step(7, 10, "Upload"); }, ProgressReport{6, 10, "[7/10] Upload"}},
      {[&] { return p.upload(0, 41943040); }, std::nullopt},
      {[&] { return p.upload(4194304, 41943040); },
       ProgressReport{6.5, 10, "[7/10] Upload — 4.0 MB of 40.0 MB"}},
      // Still the first tenth.
      {[&] { return p.upload(5000000, 41943040); }, std::nullopt},
      {[&] { return p.upload(12897485, 41943040); },
       ProgressReport{6.0 + 2.0 / 3.0, 10, "[7/10] Upload — 12.3 MB of 40.0 MB"}},
      {[&] { return p.upload(41943040, 41943040); },
       ProgressReport{6.75, 10, "[7/10] Upload — 40.0 MB of 40.0 MB"}},
      {[&] { return p.upload(41943040, 41943040); }, std::nullopt},
      {[&] { return p.step(8, 10, "Build"); }, ProgressReport{7, 10, "[8/10] Build"}},
      {[&] { return p.buildLine(); },
       ProgressReport{7.5, 10, "[8/10] Build — 1 line of build log"}},
      {[&] { return p.buildLine(); },
       ProgressReport{7.0 + 2.0 / 3.0, 10, "[8/10] Build — 2 lines of build log"}},
      // A step that went by is not gone back to.
      {[&] { return p.step(7, 10, "Upload"); }, std::nullopt},
      {[&] { return p.step(9, 10, "\x1b[1mRollout\x1b[0m"); },
       ProgressReport{8, 10, "[9/10] Rollout"}},
      {[&] { return p.finished(); }, ProgressReport{10, 10, "[10/10] done"}},
  };
  // The rows carry no names, so SCOPED_TRACE tags each failure with the row's index instead.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(i++);
    auto got = c.report();
    // Asserting on presence first means the dereferences below never touch an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(got->progress, c.want->progress);
      EXPECT_EQ(got->total, c.want->total);
      EXPECT_EQ(got->message, c.want->message);
    }
  }
}

// After 100000 build lines in step 2 of 3, every report is still strictly above the previous one
// yet below 2, the next step's base. The in-step fraction therefore approaches 1 without ever
// reaching it, and the next step still starts at exactly 2.
TEST(McpRunProgress, AStepOfManyLinesStaysBelowTheNext) {
  RunProgress p;
  ASSERT_TRUE(p.step(2, 3, "Build"));
  // 1 is step 2's base (2 - 1), so even the first build line must land above it.
  double last = 1;
  for (int i = 0; i < 100000; ++i) {
    auto r = p.buildLine();
    ASSERT_TRUE(r);
    ASSERT_GT(r->progress, last) << i;
    last = r->progress;
  }
  EXPECT_LT(last, 2);
  EXPECT_EQ(p.step(3, 3, "Rollout")->progress, 2);
  // Nothing to finish before a step was seen.
  EXPECT_FALSE(RunProgress().finished());
}

// FollowedRun installs its own observer in env for its lifetime and restores the outer one when
// destroyed. Build and app log lines go out through call.log under the names build and app, with
// colour codes, OSC titles, screen clears and the trailing carriage return removed. A log line is
// sent before the progress report it causes, and an upload of 1 of 2 bytes raises 0.5 to 0.666667.
TEST(McpRunProgress, AFollowedRunSendsProgressAndCleanLogLinesAndPutsTheObserverBack) {
  FakeEnv f;
  RunObserver outer;
  f.env.observer = &outer;
  ToolCall call;
  std::vector<std::string> sent;
  call.progress = [&](double progress, double total, const std::string& message) {
    sent.push_back(std::to_string(progress) + "/" + std::to_string(total) + " " + message);
  };
  call.log = [&](std::string_view logger, std::string_view line) {
    sent.push_back(std::string(logger) + ": " + std::string(line));
  };
  {
    FollowedRun run(f.env, call);
    ASSERT_NE(f.env.observer, &outer);
    ASSERT_NE(f.env.observer, nullptr);
    const RunObserver& o = *f.env.observer;
    o.onStep(1, 2, "Build");
    o.onBuildLog("\x1b[32mStep 1/2\x1b[0m : FROM \x1b]0;t\x07node\r");
    o.onUpload(1, 2);
    o.onStep(2, 2, "Live");
    o.onAppLog("\x1b[31mError:\x1b[0m listen EADDRINUSE\x1b[2J");
    // finished reports total out of total with the message done.
    run.finished();
  }
  EXPECT_EQ(f.env.observer, &outer);
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "0.000000/2.000000 [1/2] Build",
                      "build: Step 1/2 : FROM node",
                      "0.500000/2.000000 [1/2] Build — 1 line of build log",
                      "0.666667/2.000000 [1/2] Build — 1 B of 2 B",
                      "1.000000/2.000000 [2/2] Live",
                      "app: Error: listen EADDRINUSE",
                      "2.000000/2.000000 [2/2] done",
                  }));
}

// Only a run whose folder has a link with a non-empty AppID calls call.changed, once per build
// line, with that app's build-log resource key. An empty AppID, or no link at all, sends nothing.
TEST(McpRunProgress, EachBuildLineOfALinkedAppChangesItsBuildLogResource) {
  struct Case {
    std::string name;
    std::optional<std::string> appId;  // nullopt: the run's folder has no link
    std::vector<std::string> changed;
  } cases[] = {
      {"linked", "app_7", {"vorlik://apps/app_7/build-log", "vorlik://apps/app_7/build-log"}},
      {"link without app yet", "", {}},
      {"no link", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv f;
    if (c.appId) {
      ProjectConfig link;
      link.AppID = *c.appId;
      f.env.project = ProjectContext{.root = "/p", .link = link};
    } else {
      f.env.project = ProjectContext{.root = "/p", .link = std::nullopt};
    }
    ToolCall call;
    std::vector<std::string> changed;
    call.changed = [&](const std::string& key) { changed.push_back(key); };
    FollowedRun run(f.env, call);
    f.env.observer->onStep(1, 1, "Build");
    f.env.observer->onBuildLog("Step 1/2");
    f.env.observer->onBuildLog("Step 2/2");
    EXPECT_EQ(changed, c.changed);
  }
}

}  // namespace
}  // namespace vorlik::test
