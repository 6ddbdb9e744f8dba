#include "util/interrupt.h"

#include <signal.h>

#include "util/cancel_state.h"

namespace vorlik {
namespace {

// Never freed: the signal handler may run until the very end of the process.
CancelToken::State* interruptState() {
  static auto* state = new CancelToken::State(true);
  return state;
}

void onInterrupt(int) {
  interruptState()->markCancelled();
}

}  // namespace

CancelToken interruptToken() {
  // Shares the process's state without ever owning it.
  static const std::shared_ptr<CancelToken::State> shared(interruptState(),
                                                          [](CancelToken::State*) {});
  return CancelToken(shared);
}

InterruptScope::InterruptScope() {
  // The pipe exists before the handler can write to it.
  (void)interruptState()->readFd();
  struct sigaction sa = {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

InterruptScope::~InterruptScope() {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

}  // namespace vorlik
