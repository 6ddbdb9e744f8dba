#pragma once

#include "util/cancel.h"

namespace vorlik {

// While alive, Ctrl+C (SIGINT) cancels the interrupt token instead of ending the program;
// leaving the scope restores the default action.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// The process's token, the one Ctrl+C sets inside a scope: a run on the command line holds it.
// take() clears it, so each Ctrl+C is caught once.
CancelToken interruptToken();

}  // namespace vorlik
