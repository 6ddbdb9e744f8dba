#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/outcome.h"

namespace vorlik {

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

}  // namespace vorlik
