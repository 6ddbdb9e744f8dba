#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/json.h"

namespace vorlik {

// Paces the progress notifications of each call: at most one per interval, each higher than the
// last one sent. A report that comes too soon is kept and goes out once the interval has passed
// (a newer one replaces it meanwhile), so what the client shows is never older than that; the
// end of a run (progress reaching its total) goes out at once.
class ProgressPacer {
 public:
  // Where one call's reports go; opened per call, closed when its answer is about to go out.
  struct Channel;

  // The pacer's time: the steady clock, unless a test moves its own by hand.
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // At most one notification per `interval` on each channel, by the time `now` gives.
  explicit ProgressPacer(
      std::chrono::milliseconds interval,
      Now now = [] { return std::chrono::steady_clock::now(); });
  // Stops the timer; kept reports are dropped.
  ~ProgressPacer();
  ProgressPacer(const ProgressPacer&) = delete;
  ProgressPacer& operator=(const ProgressPacer&) = delete;

  // A channel whose notifications `send` puts out; `send` gets the notification's params, one
  // call at a time.
  std::shared_ptr<Channel> open(std::function<void(const Json& params)> send);
  // Reports `progress` of `total` (0: unknown) with `params`, now, later or not at all.
  void report(const std::shared_ptr<Channel>& channel, double progress, double total, Json params);
  // Nothing more goes out on `channel` once this returns; a kept report is dropped.
  void close(const std::shared_ptr<Channel>& channel);
  // Sends every kept report whose turn has come by now. The pacer's own timer calls it; a test
  // that moves the time by hand calls it after each move.
  void sendDue();

 private:
  void sendLocked(Channel& c, Json params, double progress);
  // sendDue under the lock: when the next kept report is due, if one is left.
  std::optional<std::chrono::steady_clock::time_point> sendDueLocked();
  void timer();

  std::chrono::milliseconds interval_;
  Now now_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Channel>> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorlik
