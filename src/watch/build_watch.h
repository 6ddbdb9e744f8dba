#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/env.h"
#include "core/terminal.h"
#include "util/errors.h"
#include "watch/log_print.h"
#include "watch/plan.h"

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
