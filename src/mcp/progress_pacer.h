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

  // At most one notification per `interval` on each channel.
  explicit ProgressPacer(std::chrono::milliseconds interval);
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

 private:
  void sendLocked(Channel& c, Json params, double progress);
  void timer();

  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<std::shared_ptr<Channel>> waiting_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vorlik
