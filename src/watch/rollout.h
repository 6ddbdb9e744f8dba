#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/env.h"
#include "core/terminal.h"
#include "util/errors.h"
#include "watch/plan.h"

namespace vorlik {

// How long the rollout may take to report a ready replica.
inline constexpr std::chrono::minutes kRolloutLimit{5};
// Pause between two status polls of the rollout.
inline constexpr std::chrono::seconds kRolloutPollInterval{3};
// Attempts of the public-URL probe, the limit of each and the pause after a failed one.
inline constexpr int kProbeAttempts = 6;
inline constexpr std::chrono::seconds kProbeTimeout{15};
inline constexpr std::chrono::seconds kProbePause{5};
// A shortened probe limit (VORLIK_WAIT_SCALE) stays long enough for a loaded machine's answer.
inline constexpr std::chrono::seconds kProbeTimeoutFloor{1};
// Lines of the container's output and of a failed build's log shown under a verdict.
inline constexpr size_t kCrashTailLines = 15;
inline constexpr size_t kBuildTailLines = 25;

// "Rollout": waits for a ready replica, then probes the URL. A crash-looping app gives exit
// code 5; an app that is merely slow is a warning. Status request errors are returned.
Status waitForApp(Env& env, Stepper& steps, const ProjectConfig& link);
// waitForApp under `plan`, telling in `end` how it ended.
Status waitForApp(Env& env, Stepper& steps, const ProjectConfig& link, const WatchPlan& plan,
                  WatchEnd& end);

// "Live": reads the app's public URL and probes it with plain requests (no token, no project
// header). Only fails when Ctrl+C abandoned one of its requests.
Status checkURL(Env& env, Stepper& steps, const ProjectConfig& link);
// checkURL under `plan`, telling in `end` how it ended.
Status checkURL(Env& env, Stepper& steps, const ProjectConfig& link, const WatchPlan& plan,
                WatchEnd& end);

// One plain request to the app's public `url` (no token, no project header), given at most
// `limit`: the status it answered, 0 when it did not answer.
int probeOnce(Env& env, const std::string& url, std::chrono::milliseconds limit);

// Shows the container's last lines and the runtime cause they point to; an unreadable log shows
// nothing. Only fails when Ctrl+C abandoned its request.
Status explainCrash(Env& env, Stepper& steps, const ProjectConfig& link);
// explainCrash, putting the title of the cause it names (if any) in `cause`.
Status explainCrash(Env& env, Stepper& steps, const ProjectConfig& link, std::string& cause);

// Shows the tail of a failed build's log (when longer than what was already shown in full) and
// its known cause, or says there is none.
// Returns the title of the cause it named, empty when none.
std::string reportFailure(Env& env, Stepper& steps, std::string_view log);

}  // namespace vorlik
