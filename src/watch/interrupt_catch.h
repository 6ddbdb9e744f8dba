#pragma once

#include <optional>

#include "core/env.h"
#include "util/errors.h"
#include "util/interrupt.h"

namespace vorlik {

// Stands for a request that Ctrl+C abandoned while a watch caught it.
extern const Sentinel errWatchInterrupted;

// While alive: requests sent through the Env are abandoned as soon as the run is cancelled and,
// for a run that holds the interrupt token, Ctrl+C is caught into it; on leaving, an interrupt
// still pending is dropped (a server call's own cancellation stays).
class InterruptCatch {
 public:
  explicit InterruptCatch(Env& env);
  ~InterruptCatch();
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

 private:
  // Only a run that holds the interrupt token changes what Ctrl+C does to the process.
  std::optional<InterruptScope> scope_;
  Env& env_;
  bool saved_;
};

// `err` unchanged, or errWatchInterrupted when the run is cancelled: a failed request under a
// catch is read as abandoned first.
Error abandonedOr(const Env& env, Error err);

}  // namespace vorlik
