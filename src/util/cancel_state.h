#pragma once

#include <atomic>
#include <mutex>

#include "util/cancel.h"

namespace vorlik {

// The flag and the descriptor pair that wakes polls. The pipe is made on first wait; cancel()
// only loads, stores and writes, so a signal handler may call markCancelled().
struct CancelToken::State {
  explicit State(bool clearedByTake) : clearedByTake(clearedByTake) {}
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Sets the flag and wakes the pipe's readers; async-signal-safe.
  void markCancelled();
  // The read end, made on first use; -1 when the system gave none.
  int readFd();
  // Empties the pipe (a cleared token must not wake polls).
  void drain();

  const bool clearedByTake;
  std::atomic<bool> cancelled{false};
  std::atomic<int> writeEnd{-1};
  std::mutex pipeMu;
  int readEnd = -1;
};

}  // namespace vorlik
