#include "watch/interrupt_catch.h"

namespace vorlik {

const Sentinel errWatchInterrupted{"interrupted"};

InterruptCatch::InterruptCatch(Env& env) : env_(env), saved_(env.abandonOnInterrupt) {
  env_.abandonOnInterrupt = true;
}

InterruptCatch::~InterruptCatch() {
  env_.abandonOnInterrupt = saved_;
  takeInterrupt();
}

Error abandonedOr(Error err) {
  if (interruptPending()) {
    return Error::of(errWatchInterrupted);
  }
  return err;
}

}  // namespace vorlik
