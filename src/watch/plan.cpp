/*
 * Fixes one shared deadline for a whole watch and bounds each phase's own limit by it.
 */
#include "watch/plan.h"

namespace vorlik {

WatchPlan WatchPlan::startingAt(std::chrono::system_clock::time_point now) const {
  WatchPlan p = *this;
  // A deadline already set is kept, so every later phase ends with the first one. Without a
  // timeout, no deadline is set.
  if (!p.deadline && p.timeout) {
    p.deadline = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(*p.timeout);
  }
  return p;
}

std::chrono::system_clock::time_point WatchPlan::until(std::chrono::system_clock::time_point now,
                                                       std::chrono::nanoseconds limit) const {
  auto end = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(limit);
  return deadline && *deadline < end ? *deadline : end;
}

}  // namespace vorlik
