/*
 * A scoped guard: it makes the Env's requests abandon on cancel, catches Ctrl+C only when the run
 * holds the interrupt token, and on exit restores the flag and drops a pending interrupt.
 */
#include "watch/interrupt_catch.h"

namespace vorlik {

const Sentinel errWatchInterrupted{"interrupted"};

InterruptCatch::InterruptCatch(Env& env) : env_(env), saved_(env.abandonOnInterrupt) {
  if (env.cancel == interruptToken()) {
    scope_.emplace();
  }
  env_.abandonOnInterrupt = true;
}

InterruptCatch::~InterruptCatch() {
  env_.abandonOnInterrupt = saved_;
  env_.cancel.take();
}

Error abandonedOr(const Env& env, Error err) {
  if (env.cancel.cancelled()) {
    return Error::of(errWatchInterrupted);
  }
  return err;
}

}  // namespace vorlik
