#pragma once

namespace vorlik {

// While alive, Ctrl+C (SIGINT) is caught into a one-slot flag instead of
// ending the program; leaving the scope restores the default action.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

// True once an interrupt arrived inside a scope (until taken).
bool interruptPending();
// Clears and returns the flag.
bool takeInterrupt();
// A descriptor that becomes readable when an interrupt arrives (for poll).
int interruptFd();

}  // namespace vorlik
