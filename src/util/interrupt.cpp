#include "util/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace vorlik {
namespace {

std::atomic<bool> pending{false};
int pipeFds[2] = {-1, -1};
std::once_flag pipeOnce;

void onInterrupt(int) {
  pending.store(true);
  if (pipeFds[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto n = ::write(pipeFds[1], &b, 1);
  }
}

void ensurePipe() {
  std::call_once(pipeOnce, [] {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
      pipeFds[0] = pipeFds[1] = -1;
    }
  });
}

void drainPipe() {
  if (pipeFds[0] < 0) {
    return;
  }
  char buf[64];
  while (::read(pipeFds[0], buf, sizeof buf) > 0) {
  }
}

}  // namespace

InterruptScope::InterruptScope() {
  ensurePipe();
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

bool interruptPending() {
  return pending.load();
}

bool takeInterrupt() {
  drainPipe();
  return pending.exchange(false);
}

int interruptFd() {
  ensurePipe();
  return pipeFds[0];
}

}  // namespace vorlik
