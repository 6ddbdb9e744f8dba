#pragma once

#include "core/env.h"
#include "util/errors.h"
#include "util/interrupt.h"

namespace vorlik {

// Stands for a request that Ctrl+C abandoned while a watch caught it.
extern const Sentinel errWatchInterrupted;

// While alive: Ctrl+C is caught into the one-slot flag, requests sent through the Env are
// abandoned as soon as it arrives, and on leaving, an interrupt still pending is dropped.
class InterruptCatch {
 public:
  explicit InterruptCatch(Env& env);
  ~InterruptCatch();
  InterruptCatch(const InterruptCatch&) = delete;
  InterruptCatch& operator=(const InterruptCatch&) = delete;

 private:
  InterruptScope scope_;
  Env& env_;
  bool saved_;
};

// `err` unchanged, or errWatchInterrupted when an interrupt is pending: a failed request
// under a catch is read as abandoned first.
Error abandonedOr(Error err);

}  // namespace vorlik
