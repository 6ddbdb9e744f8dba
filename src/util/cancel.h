#pragma once

#include <chrono>
#include <memory>

namespace vorlik {

// The cancellation of one run, shared by every copy: cheap to copy and to ask. A default token
// is never cancelled. Cancelling is safe from any thread, and for the interrupt token (see
// util/interrupt.h) from a signal handler.
class CancelToken {
 public:
  // A token that nothing can cancel.
  CancelToken() = default;
  // A new token of its own, not yet cancelled; once cancelled it stays so.
  static CancelToken create();

  // False for the default token, which never fires.
  explicit operator bool() const { return state_ != nullptr; }
  // Marks the run cancelled and wakes every wait on it.
  void cancel() const;
  // True once cancelled.
  bool cancelled() const;
  // True when cancelled; an interrupt token is cleared by it (a later Ctrl+C is a new one), any
  // other token stays cancelled.
  bool take() const;
  // Waits for `d`; false when cancelled before or meanwhile.
  bool sleepFor(std::chrono::milliseconds d) const;
  // A descriptor that is readable once the token is cancelled, for poll; -1 when there is none.
  int waitFd() const;
  // True for copies of one token.
  friend bool operator==(const CancelToken& a, const CancelToken& b) = default;

  // Shared by the token and its copies.
  struct State;

 private:
  friend CancelToken interruptToken();
  explicit CancelToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vorlik
