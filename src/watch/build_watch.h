#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/env.h"
#include "core/outcome.h"
#include "core/terminal.h"
#include "util/errors.h"

namespace vorlik {

// The build-log answer: the build's status and its whole output so far.
struct BuildState {
  std::string Status;
  std::string Log;
};

// How long the watcher follows one build before leaving it running.
inline constexpr std::chrono::minutes kBuildWatchLimit{20};
// Pause between the end of one build-log poll and the start of the next.
inline constexpr std::chrono::seconds kBuildPollInterval{2};
// Every this many polls without a line, the watcher says it is still waiting.
inline constexpr int kQuietPollsPerNote = 5;

// What a deploy asks of its watch: one deadline for the build, the rollout and the URL probe
// together (-timeout; none keeps the fixed limits), and a path the probe asks instead of the
// URL itself (-health), which then needs a status below 400.
struct WatchPlan {
  // -timeout: counted from the start of the watch.
  std::optional<std::chrono::nanoseconds> timeout{};
  std::string healthPath{};
  // The end of the whole watch, fixed by the first part of it that runs.
  std::optional<std::chrono::system_clock::time_point> deadline{};

  // This plan with its deadline fixed from `now` when it is not yet.
  WatchPlan startingAt(std::chrono::system_clock::time_point now) const;
  // `now + limit`, or the plan's deadline when that is sooner.
  std::chrono::system_clock::time_point until(std::chrono::system_clock::time_point now,
                                              std::chrono::nanoseconds limit) const;
};

// How a watch ended, decided where it ends: the outcome, why it is not live (empty when it is)
// and the title of the known cause it matched.
struct WatchEnd {
  Outcome outcome = Outcome::Failed;
  std::string why{};
  std::string cause{};
};

// The lines of a log: trailing line feeds dropped, then split at each line feed. An empty log
// gives one empty line; callers that mean "no output" check for that first.
std::vector<std::string_view> logLines(std::string_view log);

// Prints `lines` straight to standard output, indented by eight spaces and dimmed.
void printLogLines(Env& env, std::span<const std::string_view> lines);

// GET /api/v1/apps/{app}/build-log. Any status but 200 fails with "build log: " and the
// status line; an undecodable body and transport failures are returned as they are.
Result<BuildState> fetchBuildLog(Env& env, const ProjectConfig& link);

// Prints the lines of `log` from position `shown` on; returns how many it printed. A blank log,
// or one not longer than `shown`, prints nothing.
int printNewLines(Env& env, std::string_view log, int shown);

// Follows the build of link's app, printing its log as it grows, then hands a successful build
// to the rollout checks. Leaves the build running without failing after the time limit or on
// Ctrl+C; a failed build gives exit code 4.
Status watchBuild(Env& env, Stepper& steps, const ProjectConfig& link);
// watchBuild under `plan`, telling in `end` how it ended (an error that is no outcome of the watch,
// such as a failed request, leaves it failed).
Status watchBuild(Env& env, Stepper& steps, const ProjectConfig& link, const WatchPlan& plan,
                  WatchEnd& end);

}  // namespace vorlik
