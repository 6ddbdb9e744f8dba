/*
 * Follows a remote build until it ends: watchBuild polls fetchBuildLog at a scaled interval,
 * prints through printNewLines only the log lines not yet shown, and stops on cancellation, a
 * passed deadline, a failed build, or success, after which waitForApp takes over. The outcome and
 * its reason go into the caller's WatchEnd, while the returned Status carries only errors and the
 * build-failed exit code.
 */
#include "watch/build_watch.h"

#include <algorithm>
#include <ostream>

#include "core/client.h"
#include "core/exit_codes.h"
#include "core/settings.h"
#include "core/terminal.h"
#include "util/json.h"
#include "util/text.h"
#include "watch/interrupt_catch.h"
#include "watch/rollout.h"

namespace vorlik {
namespace {

// Ends the current output line before the note and returns no error, so an interrupt counts as a
// normal end of watching.
Status stoppedWatching(Env& env, Stepper& steps) {
  env.term.out << "\n";
  steps.note("stopped watching — the build carries on. `vorlik status` picks it back up.");
  return std::nullopt;
}

}  // namespace

Result<BuildState> fetchBuildLog(Env& env, const ProjectConfig& link) {
  auto path = appPath(link.AppID, "/build-log");
  if (!path) {
    return std::unexpected(path.error());
  }
  auto resp = apiRequest(env, link, "GET", *path, std::nullopt);
  if (!resp) {
    return std::unexpected(resp.error());
  }
  if (resp->status != 200) {
    return errorf("build log: " + std::to_string(resp->status) + " " + resp->reason);
  }
  auto obj = decodeJsonObject(resp->body);
  if (!obj) {
    return std::unexpected(obj.error());
  }
  BuildState state;
  if (auto err = readStringField(*obj, "status", state.Status)) {
    return std::unexpected(*err);
  }
  if (auto err = readStringField(*obj, "log", state.Log)) {
    return std::unexpected(*err);
  }
  return state;
}

// The log arrives whole on each poll and `shown` is how many lines were printed before, so only
// lines past it go to the observer, one by one, and to the screen: 5 lines with shown=3 prints 2
// and returns 2; a blank or shorter log returns 0.
int printNewLines(Env& env, std::string_view log, int shown) {
  if (trimSpaceView(log).empty()) {
    return 0;
  }
  std::vector<std::string_view> lines = splitLogLines(log);
  if (lines.size() <= static_cast<size_t>(shown)) {
    return 0;
  }
  auto fresh = std::span<const std::string_view>(lines).subspan(static_cast<size_t>(shown));
  if (env.observer != nullptr && env.observer->onBuildLog) {
    for (std::string_view line : fresh) {
      env.observer->onBuildLog(line);
    }
  }
  printLogLines(env, fresh);
  return static_cast<int>(fresh.size());
}

namespace {

// The pause before the next poll. Under -timeout the last pause ends at the deadline, so a
// short one is kept to the second.
std::chrono::milliseconds pauseBefore(Env& env, const WatchPlan& planned,
                                      std::chrono::system_clock::time_point deadline) {
  auto pause = scaledWait(env, kBuildPollInterval);
  if (planned.deadline) {
    // The extra millisecond puts the wake just past the deadline, so the loop's strict `now >
    // deadline` test fires: with 300 ms left the pause is 301 ms, and it never drops below 1 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - env.clock.now()) +
                std::chrono::milliseconds(1);
    pause = std::max(std::min(pause, left), std::chrono::milliseconds(1));
  }
  return pause;
}

}  // namespace

Status watchBuild(Env& env, Stepper& steps, const ProjectConfig& link) {
  WatchEnd end;
  return watchBuild(env, steps, link, WatchPlan{}, end);
}

Status watchBuild(Env& env, Stepper& steps, const ProjectConfig& link, const WatchPlan& plan,
                  WatchEnd& end) {
  steps.step("Build");
  InterruptCatch catching(env);
  const WatchPlan planned = plan.startingAt(env.clock.now());
  // A -timeout shorter than the fixed limit takes its place, and is what the warning names.
  std::chrono::nanoseconds limit = kBuildWatchLimit;
  if (plan.timeout && *plan.timeout < limit) {
    limit = *plan.timeout;
  }
  auto deadline = planned.until(env.clock.now(), kBuildWatchLimit);
  int shown = 0;
  int quietPolls = 0;
  auto stopped = [&] {
    end.outcome = Outcome::Interrupted;
    end.why = "stopped watching, the build carries on";
    return stoppedWatching(env, steps);
  };
  for (;;) {
    // What is on screen is the state of the watch while the next request or pause runs.
    env.term.out << std::flush;
    // Cancellation is checked before each request, so an interrupt during a pause ends the watch
    // on the next turn.
    if (env.cancel.cancelled()) {
      return stopped();
    }
    if (env.clock.now() > deadline) {
      steps.warn("still building after " + formatDuration(limit) + " — leaving it running",
                 "Run `vorlik status` to pick it back up.");
      end.outcome = Outcome::StillBuilding;
      end.why = "still building after " + formatDuration(limit);
      return std::nullopt;
    }
    auto state = fetchBuildLog(env, link);
    if (!state) {
      // A failed request while cancellation is set reads as stopped watching rather than as an
      // error.
      if (env.cancel.cancelled()) {
        return stopped();
      }
      return state.error();
    }
    // New lines are printed before the status is judged, so the last lines of a failed or finished
    // build appear before the verdict.
    int printed = printNewLines(env, state->Log, shown);
    if (state->Status == "failed") {
      steps.bad("build failed");
      end.cause = reportFailure(env, steps, state->Log);
      end.outcome = Outcome::BuildFailed;
      end.why = "build failed";
      return fail(ExitCode::BuildFailed, Error("build failed"));
    }
    if (state->Status == "success") {
      steps.ok("built");
      Status rollout = waitForApp(env, steps, link, planned, end);
      if (rollout && rollout->is(errWatchInterrupted)) {
        return stopped();
      }
      return rollout;
    }
    shown += printed;
    // Thanks to the short-circuit, `quietPolls` counts only while nothing has been printed; once
    // any line shows, the note never comes again.
    if (shown == 0 && ++quietPolls % kQuietPollsPerNote == 0) {
      steps.note("waiting for the builder…");
    }
    env.clock.sleep(pauseBefore(env, planned, deadline));
  }
}

}  // namespace vorlik
