#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/env.h"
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

}  // namespace vorlik
