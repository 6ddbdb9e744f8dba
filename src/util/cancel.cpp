#include "util/cancel.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "util/cancel_state.h"

namespace vorlik {

CancelToken::State::~State() {
  if (readEnd >= 0) {
    ::close(readEnd);
  }
  if (int w = writeEnd.load(); w >= 0) {
    ::close(w);
  }
}

void CancelToken::State::markCancelled() {
  // The flag before the descriptor: a waiter that makes the pipe after this load reads the flag
  // after making it, so one of the two always sees the other.
  cancelled.store(true);
  if (int w = writeEnd.load(); w >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(w, &b, 1);
  }
}

int CancelToken::State::readFd() {
  std::lock_guard lock(pipeMu);
  if (readEnd < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      return -1;
    }
    readEnd = fds[0];
    writeEnd.store(fds[1]);
    if (cancelled.load()) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(fds[1], &b, 1);
    }
  }
  return readEnd;
}

void CancelToken::State::drain() {
  std::lock_guard lock(pipeMu);
  if (readEnd < 0) {
    return;
  }
  char buf[64];
  while (::read(readEnd, buf, sizeof buf) > 0) {
  }
}

CancelToken CancelToken::create() {
  return CancelToken(std::make_shared<State>(false));
}

void CancelToken::cancel() const {
  if (state_) {
    state_->markCancelled();
  }
}

bool CancelToken::cancelled() const {
  return state_ && state_->cancelled.load();
}

bool CancelToken::take() const {
  if (!state_) {
    return false;
  }
  if (!state_->clearedByTake) {
    return state_->cancelled.load();
  }
  // Cleared first: a Ctrl+C arriving meanwhile leaves the flag set, which every wait reads
  // before it polls.
  bool was = state_->cancelled.exchange(false);
  state_->drain();
  return was;
}

int CancelToken::waitFd() const {
  return state_ ? state_->readFd() : -1;
}

bool CancelToken::sleepFor(std::chrono::milliseconds d) const {
  if (cancelled()) {
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + d;
  int fd = waitFd();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return !cancelled();
    }
    if (fd < 0) {
      std::this_thread::sleep_for(left);
      continue;
    }
    struct pollfd p = {fd, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left.count()));
    if (cancelled()) {
      return false;
    }
  }
}

}  // namespace vorlik
